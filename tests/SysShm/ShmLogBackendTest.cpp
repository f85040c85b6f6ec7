// Shared-memory log backend: the area's size, the header block, entry lines, the ring of text and
// the write position across opens, directly and through the logger.
#include "ShmFixture.h"

using namespace shmtest;

namespace {

// Opens and closes the header in both the long and the short format.
const std::string kStars = ";****************************************************************\r\n";

// Builds the header expected in the long format. Only name, filter and entry limit vary; the other
// options are fixed text that matches what NewLogger sets, so a change of those defaults has to be
// made here too.
std::string LongHeader(const std::string &name, int filter, int maxEntries)
{
    char f[64];
    snprintf(f, sizeof(f), ";\t<filter>0x%08x<filter>\r\n", filter);
    return kStars + ";<loggername>" + name + "</loggername>\r\n;<logoptions>\r\n;\t<enable>1</enable>\r\n" +
           ";\t<type>normal</type>\r\n;\t<timestamp>rtc high resolution</timestamp>\r\n" +
           ";\t<deactivatable>0</deactivatable>\r\n;\t<dump>always</dump>\r\n" + f + ";\t<maxentries>" +
           std::to_string(maxEntries) + "</maxentries>\r\n;\t<maxfiles>3</maxfiles>\r\n;\t<maxfilesize>100000</maxfilesize>\r\n" +
           ";</logoptions>\r\n;<entries>\r\n;Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText\r\n" +
           ";ClassId: LOG_INFO\t\t=1\r\n;ClassId: LOG_WARNING\t=2\r\n;ClassId: LOG_ERROR\t\t=4\r\n" +
           ";ClassId: LOG_EXCEPTION\t=8\r\n;ClassId: LOG_DEBUG\t\t=16\r\n;ClassId: LOG_PRINTF\t=32\r\n" +
           ";ClassId: LOG_COM\t\t=64\r\n;</entries>\r\n" + kStars;
}

class ShmLogTest : public ShmTest {
protected:
    // The area name must be set before a backend opens the area. The logger is not started here,
    // because some tests first write settings that it has to read at its start.
    void SetUp() override
    {
        ShmTest::SetUp();
        area_ = Name("ShmLog");
        ShmLogSetAreaName(area_.c_str());
    }

    /* The area as another process sees it. */
    std::string Area()
    {
        // Opens the object by name with its own descriptor, so the tests see what is really in
        // shared memory and not what the backend believes. A failure gives a marker text that no
        // expected content equals.
        int fd = shm_open(area_.c_str(), O_RDONLY, 0);
        if (fd < 0)
            return "<none>";
        struct stat st = {};
        fstat(fd, &st);
        std::string s((size_t)st.st_size, '\0');
        if (pread(fd, &s[0], s.size(), 0) != (ssize_t)s.size())
            s = "<short>";
        close(fd);
        return s;
    }

    /* A logger with the options that the standard logger has. */
    RTS_HANDLE NewLogger(const char *name, RTS_UI32 options = LOG_STD_OPTIONS, RTS_I32 maxEntries = 20)
    {
        LOG_OPTIONS o = {};
        strcpy(o.szName, name);
        o.bEnable = 1;
        o.uOptions = options;
        o.uFilter = 0x1002F;
        // This is the logger's own entry limit, which appears in the header. The size of the area
        // comes from the setting Logger.0.MaxEntries instead.
        o.iMaxEntries = maxEntries;
        o.iMaxFileSize = LOG_STD_MAX_FILE_SIZE;
        o.iMaxFiles = LOG_STD_MAX_FILES;
        RTS_RESULT r;
        return LogCreate(&o, &r);
    }

    static LOG_ENTRY Entry(RTS_UI32 cls, const char *text)
    {
        LOG_ENTRY e = {};
        // A fixed time and fixed ids make every formatted line predictable to the byte.
        e.tTimestamp = kRtcMs;
        e.CmpId = 0x4711;
        e.iClassId = cls;
        e.iErrorId = 3;
        e.iInfoId = 4;
        snprintf(e.szInfo, sizeof(e.szInfo), "%s", text);
        return e;
    }

    std::string area_;
};

} // namespace

TEST_F(ShmLogTest, AreaSizeHeaderAndLines)
{
    StartLogger();
    RTS_HANDLE hLog = NewLogger("Shm");
    RTS_HANDLE h = ShmLogOpen(nullptr, CLASSID_CSysShm, hLog);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    std::string a = Area();
    ASSERT_EQ(a.size(), 500u * 152u); /* the default of Logger.0.MaxEntries */
    const std::string header = LongHeader("Shm", 0x1002F, 20);
    EXPECT_EQ(a.substr(0, header.size()), header);
    // The header moves the write position along, so the first entry lands right behind it.
    EXPECT_EQ(ShmLogGetWritePosition(), header.size());
    // The second text ends in a newline of its own. The expected line still has a single line end,
    // so the backend has to drop it, and it puts the error mark in front.
    LOG_ENTRY entries[] = {Entry(LOG_INFO, "first"), Entry(LOG_ERROR, "second\n")};
    for (LOG_ENTRY &e : entries) {
        RTS_RESULT r = 99;
        EXPECT_EQ(ShmLogWrite(h, hLog, &e, &r), h);
        EXPECT_EQ(r, ERR_OK);
    }
    const std::string lines = "2024-03-05T07:04:09.005Z, 0x00004711, 1, 3, 4, first\r\n"
                              "2024-03-05T07:04:09.005Z, 0x00004711, 4, 3, 4, **** ERROR: second\r\n";
    a = Area();
    EXPECT_EQ(a.substr(header.size(), lines.size()), lines);
    EXPECT_EQ(a.find_first_not_of(' ', header.size() + lines.size()), std::string::npos); /* the rest is spaces */
    EXPECT_EQ(ShmLogClose(h), ERR_OK);
    EXPECT_EQ(Area().size(), 500u * 152u); /* closing keeps the area for readers */
}

TEST_F(ShmLogTest, SmallestAreaCutsHeaderAndLines)
{
    // A limit of 0 still gives room for one entry: the area is 152 bytes and never empty.
    Configure("[CmpLog]\nLogger.0.MaxEntries=0\n");
    StartLogger();
    RTS_HANDLE hLog = NewLogger("Tiny");
    RTS_HANDLE h = ShmLogOpen(nullptr, CLASSID_CSysShm, hLog);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    std::string a = Area();
    ASSERT_EQ(a.size(), 152u);
    /* Only the header lines that fit whole: 66 + 33 + 15 + 22 bytes; the type line would reach the end. */
    const std::string header = kStars + ";<loggername>Tiny</loggername>\r\n;<logoptions>\r\n;\t<enable>1</enable>\r\n";
    EXPECT_EQ(a.substr(0, header.size()), header);
    EXPECT_EQ(a.find_first_not_of(' ', header.size()), std::string::npos);
    // A header that does not fit whole is reported as a failure, although the open above succeeded
    // with the part that did fit.
    EXPECT_EQ(ShmLogWriteHeader(h, hLog), ERR_FAILED);
    /* A line longer than the area is cut to 151 bytes and written from the position on, wrapping. */
    ShmLogSetWritePosition(0);
    // The fields before the text take 47 bytes, so the whole line is 47+127+2=176 bytes. Cut to
    // 151, it keeps 104 of the x's and loses its line end.
    LOG_ENTRY e = Entry(LOG_INFO, std::string(127, 'x').c_str());
    RTS_RESULT r = 99;
    ShmLogWrite(h, hLog, &e, &r);
    EXPECT_EQ(r, ERR_OK);
    a = Area();
    std::string line = "2024-03-05T07:04:09.005Z, 0x00004711, 1, 3, 4, " + std::string(127, 'x') + "\r\n";
    EXPECT_EQ(a.substr(0, 151), line.substr(0, 151));
    // 151 is still inside the 152 bytes, so the position has not wrapped yet.
    EXPECT_EQ(ShmLogGetWritePosition(), 151u);
    ShmLogClose(h);
}

TEST_F(ShmLogTest, ShortFormatHeaderAndLines)
{
    StartLogger();
    RTS_HANDLE hLog = NewLogger("Short", LOG_STD_OPTIONS | LOG_OPT_CSV_SHORT);
    RTS_HANDLE h = ShmLogOpen(nullptr, CLASSID_CSysShm, hLog);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // The short format leaves out most options and the whole entries block with its column names.
    const std::string header = kStars + ";<loggername>Short</loggername>\r\n;<logoptions>\r\n" +
                               ";\t<maxfiles>3</maxfiles>\r\n;\t<maxfilesize>100000</maxfilesize>\r\n;</logoptions>\r\n" +
                               kStars;
    LOG_ENTRY e = Entry(LOG_WARNING, "careful");
    RTS_RESULT r;
    ShmLogWrite(h, hLog, &e, &r);
    // The entry line is 49 bytes long: no ids, just time, warning mark and text. The other 4 of
    // the 53 are blanks, which shows that nothing follows it.
    EXPECT_EQ(Area().substr(0, header.size() + 53),
              header + "2024-03-05T07:04:09.005Z, !!!! Warning: careful\r\n" + "    ");
    ShmLogClose(h);
}

TEST_F(ShmLogTest, LinesWrapAtTheEndAndSecondOpenWritesAtThePosition)
{
    Configure("[CmpLog]\nLogger.0.MaxEntries=2\n");
    StartLogger();
    RTS_HANDLE hLog = NewLogger("W", LOG_STD_OPTIONS | LOG_OPT_CSV_SHORT);
    RTS_HANDLE h = ShmLogOpen(nullptr, CLASSID_CSysShm, hLog);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    ASSERT_EQ(Area().size(), 304u);
    // Two entries give 304 bytes, so from 290 on only 14 are left and the next line has to wrap.
    ShmLogSetWritePosition(290);
    LOG_ENTRY e1 = Entry(LOG_INFO, "abcdefghij");
    LOG_ENTRY e2 = Entry(LOG_INFO, "next");
    RTS_RESULT r;
    ShmLogWrite(h, hLog, &e1, &r);
    EXPECT_EQ(r, ERR_OK);
    ShmLogWrite(h, hLog, &e2, &r);
    const std::string l1 = "2024-03-05T07:04:09.005Z, abcdefghij\r\n";
    const std::string l2 = "2024-03-05T07:04:09.005Z, next\r\n";
    std::string a = Area();
    // The first line is 38 bytes: 14 go to the end of the area and 24 to its start. The second, 32
    // bytes, follows there, which leaves the position at 24+32=56.
    EXPECT_EQ(a.substr(290), l1.substr(0, 14));
    EXPECT_EQ(a.substr(0, l1.size() - 14 + l2.size()), l1.substr(14) + l2);
    const RTS_SIZE pos = l1.size() - 14 + l2.size();
    EXPECT_EQ(ShmLogGetWritePosition(), pos);
    /* A second open (another logger) clears the area and writes its header from the position on. */
    RTS_HANDLE hLog2 = NewLogger("V", LOG_STD_OPTIONS | LOG_OPT_CSV_SHORT);
    RTS_HANDLE h2 = ShmLogOpen(nullptr, CLASSID_CSysShm, hLog2);
    EXPECT_EQ(h2, h); /* one area per process */
    a = Area();
    // Blanks up to byte 56 show two things: the old lines are gone, and no part of the new header
    // has wrapped to the start.
    EXPECT_EQ(a.find_first_not_of(' '), pos);
    const std::string start = kStars + ";<loggername>V</loggername>\r\n";
    EXPECT_EQ(a.substr(pos, start.size()), start);
    // Both opens returned the same handle, and each needs its own close.
    ShmLogClose(h2);
    ShmLogClose(h);
    /* Writes to no area are ignored. */
    r = 77;
    // With the invalid handle the call hands it back and leaves r alone, so a caller cannot learn
    // from r that nothing was written.
    EXPECT_EQ(ShmLogWrite(RTS_INVALID_HANDLE, hLog, &e1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, 77u);
}

TEST_F(ShmLogTest, ConfiguredBackendReceivesTheLoggersEntries)
{
    // The backend is named in the settings, so starting the logger creates it and opens the area;
    // the test itself never calls ShmLogOpen.
    Configure("[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=50\nLogger.0.Backend.0.ClassId=0x110\n");
    StartLogger();
    std::string a = Area();
    ASSERT_EQ(a.size(), 50u * 152u);
    // 34 is the length of the logger name line for PlcLog.
    EXPECT_EQ(a.substr(0, kStars.size() + 34), kStars + ";<loggername>PlcLog</loggername>\r\n");
    LogAdd(nullptr, 0x4711, LOG_INFO, 0, 0, "through the logger %d", 42);
    // A cyclic dump passes on only a few entries at a time. Twenty rounds allow for up to 80,
    // enough to get past entries logged during the start.
    for (int i = 0; i < 20; i++) /* four entries per backend and dump */
        LogDumpAll(LOG_OPT_DUMP_CYCLIC);
    a = Area();
    // The search begins after the time stamp and at no fixed position, as other entries may come
    // first.
    EXPECT_NE(a.find(", 0x00004711, 1, 0, 0, through the logger 42\r\n"), std::string::npos) << a;
    /* Leaving: the component takes its class away from every logger, which closes the area. */
    SysShm__HookFunction(CH_EXIT, 0, 0);
    // The null arguments show that the handle is checked before anything else is used.
    EXPECT_EQ(ShmLogWrite(RTS_INVALID_HANDLE, nullptr, nullptr, nullptr), RTS_INVALID_HANDLE);
}
