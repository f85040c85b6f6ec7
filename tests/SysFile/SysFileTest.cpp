// File operations on a temporary directory: the open modes and their write protection, directory
// creation, rename and copy rules, positioning, flushing, and the functions for application code.
#include <gtest/gtest.h>

#include "SysFile.h"
#include "CmpEventMgr.h"
#include "ComponentIds.h"
#include "../support/TempDir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Google Test builds a new fixture object for each test, so each test starts with its own TempDir
// and files left by one test are not met by the next. Names passed to the helpers are relative to
// that directory.
class SysFileOps : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test builds paths on an
    // empty directory name.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    std::string P(const std::string &name) const { return tmp_.Path(name); }
    void Write(const std::string &name, const std::string &text, mode_t mode = 0644) const { tmp_.Write(name, text, mode); }
    std::string Read(const std::string &name) const { return tmp_.Read(name); }
    bool Exists(const std::string &name) const { return tmp_.Exists(name); }

    TempDir tmp_{"sysfiletest"};
    // Members are initialised in the order of their declaration, and this one calls tmp_, so it
    // has to stay below it.
    std::string dir_ = tmp_.Dir();
};

TEST_F(SysFileOps, OpenModesOnExistingAndMissingFiles)
{
    // Each row gives the mode, whether the file exists beforehand, and the outcome. A missing file
    // is created by AM_WRITE, AM_WRITE_PLUS and AM_APPEND_PLUS, but not by AM_APPEND or
    // AM_READ_PLUS. The modes 6 and -1 are refused with ERR_PARAMETER whether or not the file is
    // there.
    struct {
        ACCESS_MODE am;
        bool exists;
        RTS_RESULT result;
        // Compared with the file's presence after the call, so it is also true for rows whose file
        // existed before, such as AM_READ on an existing file.
        bool createsFile;
    } cases[] = {
        {AM_READ, false, ERR_NO_OBJECT, false},     {AM_WRITE, false, ERR_OK, true},
        {AM_APPEND, false, ERR_NO_OBJECT, false},   {AM_READ_PLUS, false, ERR_NO_OBJECT, false},
        {AM_WRITE_PLUS, false, ERR_OK, true},       {AM_APPEND_PLUS, false, ERR_OK, true},
        {AM_READ, true, ERR_OK, true},              {AM_APPEND, true, ERR_OK, true},
        {AM_READ_PLUS, true, ERR_OK, true},         {6, true, ERR_PARAMETER, true},
        {-1, false, ERR_PARAMETER, false},
    };
    int n = 0;
    for (auto &c : cases) {
        // Every row gets its own name, f0 to f10, so a file created by one row cannot turn a later
        // "missing" row into an "existing" one.
        std::string name = "f" + std::to_string(n++);
        if (c.exists) Write(name, "data");
        // Set anew for each row, so that a result left over from the previous row cannot satisfy
        // the check.
        RTS_RESULT r = 99;
        RTS_HANDLE h = SysFileOpen(P(name).c_str(), c.am, &r);
        EXPECT_EQ(r, c.result) << name;
        // Handle and result have to agree: a valid handle comes with ERR_OK and with no other
        // result.
        EXPECT_EQ(h != RTS_INVALID_HANDLE, c.result == ERR_OK) << name;
        if (h != RTS_INVALID_HANDLE) {
            EXPECT_EQ(SysFileClose(h), ERR_OK);
        }
        EXPECT_EQ(Exists(name), c.createsFile) << name;
    }
    RTS_RESULT r;
    // An empty path is reported as a missing object here, whereas SysFileRename answers an empty
    // source with ERR_PARAMETER.
    EXPECT_EQ(SysFileOpen("", AM_READ, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);
}

TEST_F(SysFileOps, FileWithoutWriteBitsIsWriteProtected)
{
    // The kernel normally lets root write to a 0444 file, so only a run as root shows that SysFile
    // itself does the refusing.
    if (geteuid() != 0) GTEST_SKIP() << "the emulation applies to the superuser; others are refused by the system";
    Write("ro.txt", "keep", 0444);
    RTS_RESULT r;
    for (ACCESS_MODE am : {AM_WRITE, AM_APPEND, AM_READ_PLUS, AM_WRITE_PLUS, AM_APPEND_PLUS}) {
        EXPECT_EQ(SysFileOpen(P("ro.txt").c_str(), am, &r), RTS_INVALID_HANDLE) << am;
        EXPECT_EQ(r, ERR_OPERATION_DENIED) << am;
    }
    // The old content proves that none of the refused opens emptied the file on the way to its
    // error.
    EXPECT_EQ(Read("ro.txt"), "keep");
    // Mode 0444 still has its read bits, so the protection must not reach AM_READ.
    RTS_HANDLE h = SysFileOpen(P("ro.txt").c_str(), AM_READ, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysFileClose(h);
}

TEST_F(SysFileOps, WritingIntoMissingDirectoriesCreatesThem)
{
    RTS_RESULT r;
    // Neither "a" nor "a/b" exists yet; the open has to create both levels before it can create
    // the file.
    RTS_HANDLE h = SysFileOpen(P("a/b/c.txt").c_str(), AM_WRITE, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysFileWrite(h, "xyz", 3, &r), 3u);
    EXPECT_EQ(r, ERR_OK);
    // Closed before the content is read back by name, so that the check does not depend on data
    // still held back by the open handle.
    SysFileClose(h);
    EXPECT_EQ(Read("a/b/c.txt"), "xyz");
    // AM_APPEND needs an existing file, so the open fails, and it must not leave the directory "d"
    // behind as a side effect.
    EXPECT_EQ(SysFileOpen(P("d/e.txt").c_str(), AM_APPEND, &r), RTS_INVALID_HANDLE);
    EXPECT_FALSE(Exists("d"));
}

TEST_F(SysFileOps, HandleOperations)
{
    RTS_RESULT r;
    // AM_WRITE_PLUS creates the file and lets the same handle read back what it wrote.
    RTS_HANDLE h = SysFileOpen(P("h.bin").c_str(), AM_WRITE_PLUS, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysFileWrite(h, "0123456789", 10, &r), 10u);
    // A length of zero is treated as a wrong parameter, not as a successful write of nothing.
    EXPECT_EQ(SysFileWrite(h, "x", 0, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysFileFlush(h), ERR_OK);
    EXPECT_EQ(SysFileGetSizeByHandle(h, &r), 10u);
    RTS_UI64 pos = 0;
    EXPECT_EQ(SysFileGetPos(h, &pos), ERR_OK);
    EXPECT_EQ(pos, 10u);
    EXPECT_EQ(SysFileSetPos(h, 4), ERR_OK);
    // Zeroed because SysFileRead delivers plain bytes; the remaining zeros end the string for the
    // comparison below.
    char buf[16] = {};
    // The read asks for 16 bytes from position 4 of a 10-byte file, so only 10 - 4 = 6 arrive. A
    // short read at the end still counts as ERR_OK.
    EXPECT_EQ(SysFileRead(h, buf, sizeof(buf), &r), 6u);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_STREQ(buf, "456789");
    // ERR_OK means that the end has been reached, which the short read above brought about;
    // ERR_FAILED means that it has not.
    EXPECT_EQ(SysFileEOF(h), ERR_OK);
    // Shortens the file below the current position, leaving "012" as its content.
    EXPECT_EQ(SysFileTruncate(h, 3), ERR_OK);
    EXPECT_EQ(SysFileGetSizeByHandle(h, &r), 3u);
    EXPECT_EQ(SysFileGetStatus(h, &r), 0);
    EXPECT_EQ(SysFileGetName(h, &r), nullptr);
    EXPECT_EQ(r, ERR_NOTIMPLEMENTED);
    // The call is refused without touching the file or the handle: the close that follows
    // succeeds, and the file is opened again afterwards.
    EXPECT_EQ(SysFileDeleteByHandle(h), ERR_NOTIMPLEMENTED);
    EXPECT_EQ(SysFileClose(h), ERR_OK);

    h = SysFileOpen(P("h.bin").c_str(), AM_READ, &r);
    // The file still holds three bytes and nothing has been read, so the end is not reported yet.
    EXPECT_EQ(SysFileEOF(h), ERR_FAILED);
    SysFileClose(h);

    // Null and RTS_INVALID_HANDLE are distinct values, and each function has to refuse both.
    // SysFileGetStatus signals this by returning 1 where a good handle gives 0.
    for (RTS_HANDLE bad : {(RTS_HANDLE) nullptr, RTS_INVALID_HANDLE}) {
        EXPECT_EQ(SysFileRead(bad, buf, 1, &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(SysFileEOF(bad), ERR_PARAMETER);
        EXPECT_EQ(SysFileFlush(bad), ERR_PARAMETER);
        EXPECT_EQ(SysFileClose(bad), ERR_PARAMETER);
        EXPECT_EQ(SysFileGetStatus(bad, &r), 1);
        EXPECT_EQ(r, ERR_PARAMETER);
    }
}

TEST_F(SysFileOps, SizesTimesAndRealPaths)
{
    Write("s.txt", "12345");
    RTS_RESULT r;
    EXPECT_EQ(SysFileGetSize(P("s.txt").c_str(), &r), 5u);
    EXPECT_EQ(r, ERR_OK);
    // A directory exists but is not a file, so its size is reported like that of a missing one: 0
    // with ERR_NO_OBJECT. The result code is what tells this apart from an empty file.
    EXPECT_EQ(SysFileGetSize(dir_.c_str(), &r), 0u);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    EXPECT_EQ(SysFileGetSize(P("none").c_str(), &r), 0u);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    FILE_TIMES t = {};
    EXPECT_EQ(SysFileGetTime(P("s.txt").c_str(), &t), ERR_OK);
    EXPECT_GT(t.tLastModification, 0u);
    EXPECT_EQ(SysFileGetTime(P("none").c_str(), &t), ERR_NO_OBJECT);
    EXPECT_EQ(SysFileGetTime(P("s.txt").c_str(), nullptr), ERR_PARAMETER);

    char real[4096];
    std::string dotted = dir_ + "/./sub/../s.txt";
    // "sub" has to exist before the dotted path is resolved, because a path lookup enters "sub"
    // before ".." leaves it again.
    mkdir(P("sub").c_str(), 0755);
    EXPECT_EQ(SysFileGetRealPath_(dotted.c_str(), real, sizeof(real)), ERR_OK);
    char expected[4096];
    // The expectation is resolved by the C library rather than built from dir_, so the test also
    // holds where the temporary directory itself lies behind a symbolic link.
    ASSERT_NE(realpath(P("s.txt").c_str(), expected), nullptr);
    EXPECT_STREQ(real, expected);
    // Five bytes hold four characters and the terminator. The path is cut to that length and stays
    // a valid string although the call reports ERR_BUFFERSIZE.
    EXPECT_EQ(SysFileGetRealPath_(dotted.c_str(), real, 5), ERR_BUFFERSIZE);
    EXPECT_EQ(strlen(real), 4u);
    EXPECT_EQ(SysFileGetRealPath_(P("none").c_str(), real, sizeof(real)), ERR_NO_OBJECT);
}

TEST_F(SysFileOps, RenameNeverReplacesAnExistingFile)
{
    Write("old", "o");
    Write("taken", "t");
    // The rename() of POSIX silently replaces an existing target, so the refusal has to come from
    // SysFile. Both files are read afterwards to show that neither was touched.
    EXPECT_EQ(SysFileRename(P("old").c_str(), P("taken").c_str()), ERR_DUPLICATE);
    EXPECT_EQ(Read("old"), "o");
    EXPECT_EQ(Read("taken"), "t");
    EXPECT_EQ(SysFileRename(P("missing").c_str(), P("x").c_str()), ERR_NO_OBJECT);
    EXPECT_EQ(SysFileRename("", P("x").c_str()), ERR_PARAMETER);
    EXPECT_EQ(SysFileRename(P("old").c_str(), P("new").c_str()), ERR_OK);
    EXPECT_FALSE(Exists("old"));
    EXPECT_EQ(Read("new"), "o");
    EXPECT_EQ(SysFileDelete(P("new").c_str()), ERR_OK);
    // A second delete of the same name gives ERR_FAILED, not the ERR_NO_OBJECT that rename uses
    // for a missing source.
    EXPECT_EQ(SysFileDelete(P("new").c_str()), ERR_FAILED);
    EXPECT_EQ(SysFileDelete_(""), ERR_NO_OBJECT);
}

TEST_F(SysFileOps, CopyOverwritesCompletelyAndTakesAnyNameLiterally)
{
    Write("src", "short");
    Write("dst", "a much longer old content");
    RTS_UI64 copied = 99;
    // The destination comes first and the source second. The old destination has 25 characters and
    // the source 5, so a copy that did not shorten the file would leave a tail behind "short".
    EXPECT_EQ(SysFileCopy(P("dst").c_str(), P("src").c_str(), &copied), ERR_OK);
    EXPECT_EQ(copied, 5u);
    EXPECT_EQ(Read("dst"), "short");

    // A shell would split, expand or run these names; the copy has to take them as plain file
    // names. Each file contains its own name, so a mix-up of files would show in the content.
    for (const char *name : {"with blank", "quote'd", "dq\"x", "$HOME", "`touch pwned`", "$(touch pwned)", "-rf", ";ls"}) {
        Write(name, name);
        std::string to = std::string(name) + ".copy";
        EXPECT_EQ(SysFileCopy(P(to).c_str(), P(name).c_str(), &copied), ERR_OK) << name;
        EXPECT_EQ(Read(to), name);
    }
    EXPECT_FALSE(Exists("pwned"));
    EXPECT_FALSE(Exists("../pwned"));

    // At this point copied still holds 3 from the ";ls" file, so the 0 expected next shows that a
    // failed copy resets the count. No empty destination may be left either.
    EXPECT_EQ(SysFileCopy(P("x").c_str(), P("missing").c_str(), &copied), ERR_NO_OBJECT);
    EXPECT_EQ(copied, 0u);
    EXPECT_FALSE(Exists("x"));
    // Longer than the 255 bytes that Linux file systems commonly allow for a single name.
    std::string longName(300, 'l');
    EXPECT_EQ(SysFileCopy_(P(longName).c_str(), P("src").c_str(), &copied), ERR_PARAMETER);
}

TEST_F(SysFileOps, InvisibleNames)
{
    // A result of 0 means invisible and 1 means visible. Only the last part of the path counts:
    // "dir/.profile" is invisible, while "../x" is judged by "x". The names "." and ".." start
    // with a dot but are not treated as invisible.
    struct {
        const char *name;
        RTS_RESULT result;
    } cases[] = {{".profile", 0}, {"dir/.profile", 0}, {"..", 1}, {"../x", 1}, {"dir/file", 1}, {".", 1}, {"", 1}};
    for (auto &c : cases) EXPECT_EQ(SysFileIsInvisible(c.name), c.result) << c.name;
    EXPECT_EQ(SysFileIsInvisible(nullptr), ERR_PARAMETER);
}

TEST_F(SysFileOps, FunctionsForApplicationCode)
{
    Write("app.txt", "hello");
    RTS_RESULT r = 99;
    // Kept in a variable because the structure below stores only the pointer; the string returned
    // by P() would be gone after the statement.
    const std::string app = P("app.txt");
    // These functions take one structure that holds the arguments first and the return value last,
    // in a field named after the function.
    sysfileopen_struct o = {app.c_str(), AM_READ, &r, nullptr};
    sysfileopen(&o);
    ASSERT_NE(o.SysFileOpen, RTS_INVALID_HANDLE) << r;
    // Starts at 7 so that the 3 expected below can only come from the call.
    RTS_UI32 pos = 7;
    sysfilesetpos_struct sp = {o.SysFileOpen, 3, 99};
    sysfilesetpos(&sp);
    sysfilegetpos_struct gp = {o.SysFileOpen, &pos, 99};
    sysfilegetpos(&gp);
    EXPECT_EQ(gp.SysFileGetPos, ERR_OK);
    EXPECT_EQ(pos, 3u);
    sysfileclose_struct c = {o.SysFileOpen, 99};
    sysfileclose(&c);
    EXPECT_EQ(c.SysFileClose, ERR_OK);

    /* the configuration file is out of reach for application code, in any directory and case */
    for (const char *name : {"PelmoraControl.cfg", "sub/pelmoracontrol.CFG", "sub\\PelmoraControl.cfg_"}) {
        // Slash and backslash both separate directories, and a trailing "_" after the extension
        // does not lift the ban. This test creates none of these files, yet the result is not
        // ERR_NO_OBJECT, so the name decides before the file is looked for.
        sysfileopen_struct ro = {name, AM_READ, &r, nullptr};
        sysfileopen(&ro);
        EXPECT_EQ(ro.SysFileOpen, RTS_INVALID_HANDLE) << name;
        EXPECT_EQ(r, ERR_NO_ACCESS_RIGHTS) << name;
        // The field starts at 0 so that the refusal has to be written by the call.
        sysfiledelete_struct d = {name, 0};
        sysfiledelete(&d);
        EXPECT_EQ(d.SysFileDelete, ERR_NO_ACCESS_RIGHTS) << name;
    }
    const std::string dest = P("x.cfg");
    // A protected name as the source is enough for a refusal, although the destination is an
    // ordinary file.
    sysfilecopy_struct cp = {dest.c_str(), "PelmoraControl.cfg", nullptr, 0};
    sysfilecopy(&cp);
    EXPECT_EQ(cp.SysFileCopy, ERR_NO_ACCESS_RIGHTS);
    // An empty name is not a protected one, so the plain result of SysFileOpen comes through.
    sysfileopen_struct empty = {"", AM_READ, &r, nullptr};
    sysfileopen(&empty);
    EXPECT_EQ(r, ERR_NO_OBJECT);
}

// Collects what the callback saw. It is global because the callback is a plain function without
// access to the fixture, and the test resets it before use.
struct Seen {
    int opens = 0;
    int closes = 0;
    std::string path;
    RTS_UI32 mode = 99;
    RTS_HANDLE file = nullptr;
};
Seen g_seen;

// Serves both events and tells them apart by EventId, which also decides the type behind
// pParameter. The path is copied into a string, so the test keeps no pointer into the event's
// data.
void OnFileEvent(EVENT_PARAM *p)
{
    if (p->EventId == EVT_SysFileOpen) {
        auto *o = static_cast<SYSFILE_OPEN_EVENT_PARAM *>(p->pParameter);
        g_seen.opens++;
        g_seen.path = o->pszPath;
        g_seen.mode = o->am;
        g_seen.file = o->hFile;
    } else if (p->EventId == EVT_SysFileClose) {
        g_seen.closes++;
        // Compares with the last announced open, which works because the test has only one file
        // open at a time.
        EXPECT_EQ(static_cast<SYSFILE_CLOSE_EVENT_PARAM *>(p->pParameter)->hFile, g_seen.file);
    }
}

TEST_F(SysFileOps, OpenAndCloseAreAnnouncedOnceTheEventsExist)
{
    COMPONENT_INIT_RECORD rec = {};
    // Fills the record; the later CH_INIT2 and CH_EXIT2 calls go through its pfHookFunction, so
    // this has to come first.
    ASSERT_EQ(SysFile__Entry(&rec), ERR_OK);
    EXPECT_EQ(rec.CmpId, CMPID_SysFile);
    Write("e.txt", "x");
    g_seen = Seen();
    RTS_RESULT r;
    // Before CH_INIT2, opening and closing have to work without the events.
    RTS_HANDLE h = SysFileOpen(P("e.txt").c_str(), AM_READ, &r);
    SysFileClose(h);
    EXPECT_EQ(g_seen.opens, 0);

    ASSERT_EQ(rec.pfHookFunction(CH_INIT2, 0, 0), ERR_OK);
    RTS_HANDLE hOpen = EventOpen(EVT_SysFileOpen, CMPID_SysFile, &r);
    RTS_HANDLE hClose = EventOpen(EVT_SysFileClose, CMPID_SysFile, &r);
    ASSERT_NE(hOpen, RTS_INVALID_HANDLE);
    ASSERT_NE(hClose, RTS_INVALID_HANDLE);
    EXPECT_EQ(EventRegisterCallbackFunction(hOpen, OnFileEvent, 0), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction(hClose, OnFileEvent, 0), ERR_OK);
    // AM_APPEND does not create files, so this relies on "e.txt" written above.
    h = SysFileOpen(P("e.txt").c_str(), AM_APPEND, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(g_seen.opens, 1);
    EXPECT_EQ(g_seen.path, P("e.txt"));
    EXPECT_EQ(g_seen.mode, static_cast<RTS_UI32>(AM_APPEND));
    EXPECT_EQ(g_seen.file, h);
    EXPECT_EQ(SysFileClose(h), ERR_OK);
    EXPECT_EQ(g_seen.closes, 1);
    // A failed open is not announced, so the count stays at 1.
    EXPECT_EQ(SysFileOpen(P("missing").c_str(), AM_READ, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(g_seen.opens, 1);

    // The callbacks are removed and the event handles closed before CH_EXIT2. Opening a file has
    // to keep working after that, without being announced.
    EventUnregisterCallbackFunction(hOpen, OnFileEvent);
    EventUnregisterCallbackFunction(hClose, OnFileEvent);
    EventClose(hOpen);
    EventClose(hClose);
    ASSERT_EQ(rec.pfHookFunction(CH_EXIT2, 0, 0), ERR_OK);
    h = SysFileOpen(P("e.txt").c_str(), AM_READ, &r);
    SysFileClose(h);
    EXPECT_EQ(g_seen.opens, 1);
}

TEST_F(SysFileOps, InstanceServesTheFileInterface)
{
    RTS_RESULT r;
    EXPECT_EQ(SysFile__CreateInstance(1, &r), nullptr);
    RTS_HANDLE inst = SysFile__CreateInstance(CLASSID_CSysFile, &r);
    ASSERT_NE(inst, nullptr);
    typedef void *(*PF_QI)(void *, ITFID, RTS_RESULT *);
    // An instance begins with a table of function pointers, and index 4 is the one that looks up
    // an interface by its id.
    PF_QI qi = reinterpret_cast<PF_QI *>(inst)[4];
    auto *itf = static_cast<void **>(qi(inst, ITFID_ISysFile, &r));
    ASSERT_NE(itf, nullptr);
    // The slot just before the interface table holds the pointer back to the instance.
    EXPECT_EQ(itf[-1], inst);
    auto *table = reinterpret_cast<ISysFile *>(itf);
    EXPECT_EQ(table->ISysFileOpen, &SysFileOpen);
    // This entry stays null, while the entries for the other functions checked here point straight
    // to them.
    EXPECT_EQ(table->ISysFileOpen_, nullptr);
    EXPECT_EQ(table->ISysFileGetPath, &SysFileGetPath);
    // Interface id 0 yields the instance itself; an unknown id yields null.
    EXPECT_EQ(qi(inst, 0, &r), inst);
    EXPECT_EQ(qi(inst, 999, &r), nullptr);
    EXPECT_EQ(SysFile__DeleteInstance(inst), ERR_OK);
}

} // namespace
