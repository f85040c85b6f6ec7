// The legacy symbol list manager against the controller emulator serving files of the independent
// writer: upload, the local cache (hit, overwrite, names kept inside the cache directory), a size
// the controller does not know, the project state and the lists it refuses to release.
#include "BackToStartCheck.h"
#include "LegacyLinkFixture.h"
#include "SymbolListMan.h"
#include "YOVAChannelManager.h"
#include "YOVAClientApi.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

using namespace legacytest;

namespace {

constexpr RTS_I64 kProject = 4711;

// Reads the whole file in binary so cache copies can be compared byte for byte. A file that cannot
// be opened gives an empty string.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the symbol list manager directly, without the C-style API's manager handle, against a
// controller emulator that Start launches with the options of each case. Start ties a new
// manager's list to a new channel and returns that list; the tests then fill it, set single fields
// by hand or ask for the project state. Read events logged by the emulator tell an upload from a
// cache hit. Each Start discards the manager and channel before it, so a list pointer from an
// earlier call must not be used again.
class LegacySymbolList : public ::testing::Test, protected kelvtest::BackToStartCheck {
protected:
    void SetUp() override { YOVAChannelManagerHook(CH_INIT2, 0, 0); }
    void TearDown() override
    {
        // The manager goes first, while the channel its list was made for is still open. Start
        // keeps the same order when it is called again.
        man_.reset();
        if (ch_ >= 0)
            YOVACloseChannel(ch_);
        YOVAChannelManagerHook(CH_EXIT2, 0, 0);
    }

    /* A legacy symbol file of the project id with fillers extra variables. */
    std::string MakeFile(const std::string &name, RTS_I64 id, int fillers = 0)
    {
        const std::string path = dir_.Path(name);
        // An empty path tells the caller that the file could not be written.
        return WriteLegacyProject(path, id, fillers) ? path : std::string();
    }

    /* A fresh emulator with the options, a channel on it and a manager whose list belongs to it. */
    SYMYOVA_SYMBOL_LIST *Start(std::vector<std::string> options)
    {
        man_.reset();
        if (ch_ >= 0)
            YOVACloseChannel(ch_);
        ch_ = -1;
        ch_ = OpenServices(emu_, dir_, options, desc_);
        man_ = std::make_unique<SymbolListMan>();
        // Null covers both failures, the channel not opening and the list not being made, so tests
        // need only one check.
        if (ch_ < 0 || !man_->MakeSymbolList(ch_, &desc_))
            return nullptr;
        return man_->GetSymbolList();
    }
    size_t Reads() const { return emu_->Events("file_read").size(); }

    TempDir dir_{"legacysyms"};
    std::unique_ptr<Emulator> emu_;
    std::unique_ptr<SymbolListMan> man_;
    YOVADeviceDesc desc_ = {};
    RTS_I64 ch_ = -1;
};

} // namespace

TEST_F(LegacySymbolList, UploadIsCachedAndAnotherProjectOverwritesTheCache)
{
    const std::string first = MakeFile("first.sdb", kProject);
    // The trailing slash is needed: the cache file's name is joined straight onto this string.
    const std::string cacheDir = dir_.Path("cache/");
    ASSERT_EQ(mkdir(cacheDir.c_str(), 0755), 0);
    SYMYOVA_SYMBOL_LIST *list = Start({"--file", first, "--project-id", std::to_string(kProject), "--project-name", "line1"});
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->bProjectCheck, 1);
    EXPECT_GT(list->ulCommBufferSize, 0u);
    ASSERT_TRUE(man_->FillSymbolList(0, 5000, list, nullptr, nullptr, nullptr, cacheDir.c_str()));
    EXPECT_EQ(list->lProjectId, kProject);
    EXPECT_GT(list->ulSymbols, 0u);
    EXPECT_GT(Reads(), 0u);
    // No symbol file name was passed, so the controller is asked for DOWNLOAD.SDB. The last load
    // below passes OWN.SDB and that name is requested instead.
    EXPECT_NE(emu_->Events("file_read")[0].text.find("\"name\": \"DOWNLOAD.SDB\""), std::string::npos);
    EXPECT_EQ(Slurp(cacheDir + "line1.sdb"), Slurp(first)) << "the controller's project name";

    /* Same project again: the cache file is used, nothing is read from the controller. */
    list = Start({"--file", first, "--project-id", std::to_string(kProject), "--project-name", "line1"});
    ASSERT_NE(list, nullptr);
    // Taken after Start, so the comparison covers the load alone.
    const size_t before = Reads();
    ASSERT_TRUE(man_->FillSymbolList(0, 5000, list, nullptr, nullptr, nullptr, cacheDir.c_str()));
    EXPECT_EQ(Reads(), before);
    EXPECT_EQ(list->lProjectId, kProject);

    /* Another project: uploaded again and the cache file overwritten. */
    const std::string second = MakeFile("second.sdb", 99, 3);
    // The project name is still "line1", so the cache file's name is the same as before. Only the
    // id differs, 99 against the cached 4711, and that must be enough to reject the copy.
    list = Start({"--file", second, "--project-id", "99", "--project-name", "line1"});
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(man_->FillSymbolList(0, 5000, list, "OWN.SDB", nullptr, nullptr, cacheDir.c_str()));
    EXPECT_EQ(list->lProjectId, 99);
    EXPECT_GT(Reads(), before);
    EXPECT_EQ(Slurp(cacheDir + "line1.sdb"), Slurp(second));
    // before is the number of reads counted earlier, so as an index it picks the first read event
    // after them.
    EXPECT_NE(emu_->Events("file_read")[before].text.find("\"name\": \"OWN.SDB\""), std::string::npos);
}

TEST_F(LegacySymbolList, UnknownSizeAndALargeFileAreLoadedAndCachedByTheProjectFileName)
{
    const std::string big = MakeFile("big.sdb", kProject, 3700);
    ASSERT_GT(Slurp(big).size(), 200u * 1024);
    SYMYOVA_SYMBOL_LIST *list = Start({"--file", big, "--size-status", "50", "--chunk", "4000"});
    ASSERT_NE(list, nullptr);
    const std::string cacheDir = dir_.Dir() + "/";
    // No project name is given to the emulator here. The cache name comes from the path argument,
    // which loses its directory and extension: line1.pro becomes line1.sdb.
    ASSERT_TRUE(man_->FillSymbolList(0, 5000, list, nullptr, "D:\\proj\\line1.pro", nullptr, cacheDir.c_str()));
    // The 3700 fillers plus the nine variables every legacy project file has, 3709 in all.
    EXPECT_EQ(list->ulSymbols, 3700u + 9u);
    EXPECT_EQ(Slurp(dir_.Path("line1.sdb")), Slurp(big));

    /* Offline: the same project file name finds the cached copy. */
    SYMYOVA_SYMBOL_LIST offline = {};
    // Zero would be a valid channel number, so a list without a channel has to say -1.
    offline.lChannel = -1;
    ASSERT_TRUE(man_->LoadLocalFile(0, &offline, "D:\\proj\\line1.pro", nullptr, cacheDir.c_str()));
    EXPECT_EQ(offline.ulSymbols, list->ulSymbols);
    // This list lives on the stack and belongs to no manager, so the test releases it, and does so
    // before using it for the next load.
    SymbolListMan::ReleaseSymbols(&offline);
    EXPECT_FALSE(man_->LoadLocalFile(0, &offline, "D:\\proj\\absent.pro", nullptr, cacheDir.c_str()));
    EXPECT_EQ(offline.ulSymbols, 0u);
}

TEST_F(LegacySymbolList, CacheNamesStayInTheCacheDirectory)
{
    const std::string d = dir_.Dir() + "/";
    // A project path loses its directory, while a cache name containing one is refused with an
    // empty result. Only the last extension is replaced, so "a.b.c" gives "a.b.sdb", and an .SDB
    // ending is kept in its own case. ".." is cut at its last dot and gets ".sdb", which makes the
    // plain file name "..sdb".
    struct Case {
        const char *project, *cache;
        std::string want;
    } cases[] = {
        {"D:\\proj\\line1.pro", nullptr, d + "line1.sdb"},
        {"/srv/p/line2", nullptr, d + "line2.sdb"},
        {"x.SDB", nullptr, d + "x.SDB"},
        {nullptr, "Default.pro", d + "Default.sdb"},
        {nullptr, "a.b.c", d + "a.b.sdb"},
        {"..", nullptr, d + "..sdb"},
        {nullptr, "../escape", ""},
        {nullptr, nullptr, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SymbolListMan::CacheFileName(d.c_str(), c.project, c.cache), c.want) << (c.project ? c.project : c.cache ? c.cache : "-");
    EXPECT_EQ(SymbolListMan::CacheFileName(nullptr, "a.pro", nullptr), "");

    /* A controller's project name that names a directory becomes "Default.pro". */
    const std::string file = MakeFile("p.sdb", kProject);
    for (const char *name : {"..", "."}) {
        SYMYOVA_SYMBOL_LIST *list = Start({"--file", file, "--project-name", name});
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(man_->FillSymbolList(0, 5000, list, nullptr, nullptr, nullptr, d.c_str())) << name;
    }
    // Both names lead to the same cache file, so one check after the loop is enough.
    EXPECT_EQ(Slurp(d + "Default.sdb"), Slurp(file));
}

TEST_F(LegacySymbolList, ProjectStateAndBadFiles)
{
    const std::string file = MakeFile("s.sdb", kProject);
    SYMYOVA_SYMBOL_LIST *list = Start({"--file", file});
    ASSERT_NE(list, nullptr);
    // With no cache directory the symbols still load from the controller.
    ASSERT_TRUE(man_->FillSymbolList(0, 5000, list, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(man_->ProjectState(ch_, 5000, list), SYMYOVA_STATE_MATCHES);

    list = Start({"--file", file, "--project-id", "5"});
    ASSERT_NE(list, nullptr);
    // Nothing is loaded into this list; its id is set by hand to differ from the 5 the controller
    // reports.
    list->lProjectId = kProject;
    EXPECT_EQ(man_->ProjectState(ch_, 5000, list), SYMYOVA_STATE_CHANGED);
    // This has to follow the check for a change, because the next call overwrites the list's id
    // with 5 and the difference is gone.
    list->bDirectOnly = 1;
    EXPECT_EQ(man_->ProjectState(ch_, 5000, list), SYMYOVA_STATE_MATCHES);
    EXPECT_EQ(list->lProjectId, 5) << "a direct-addresses-only list takes the new id";

    list = Start({"--file", file, "--project-id", "0"});
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(man_->ProjectState(ch_, 5000, list), SYMYOVA_STATE_NO_PROJECT);

    /* Not a symbol file: -512 and no symbols; the size request refused: its error. */
    dir_.Write("junk.sdb", std::string(300, 'x'));
    list = Start({"--file", dir_.Path("junk.sdb"), "--project-id", "0"});
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(man_->FillSymbolList(0, 5000, list, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_PARSE_ERROR);
    EXPECT_EQ(list->ulSymbols, 0u);
    EXPECT_EQ(list->lProjectId, 0);
    // Status 80 makes the load fail, unlike the 50 of the large file test, where the size is
    // merely unknown and the upload goes on.
    list = Start({"--file", file, "--size-status", "80"});
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(man_->FillSymbolList(0, 5000, list, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(SymYOVAGetLastError(ch_), YOVA_ERR_FILE_STATUS);
}

TEST_F(LegacySymbolList, APendingReadKeepsTheList)
{
    SYMYOVA_SYMBOL_LIST *list = Start({});
    ASSERT_NE(list, nullptr);
    int reader = 0;
    // The address of a local is enough, since a pointer that is not null is what blocks the
    // release. It is cleared again below, before reader goes out of scope and TearDown drops the
    // manager.
    list->pPendingRead = &reader;
    EXPECT_FALSE(man_->DropSymbolList());
    EXPECT_EQ(SymYOVAGetLastError(ch_), SYMYOVA_READ_PENDING);
    // The refused release leaves the very same list in place, still usable.
    EXPECT_EQ(man_->GetSymbolList(), list);
    list->pPendingRead = nullptr;
    EXPECT_TRUE(man_->DropSymbolList());
    EXPECT_EQ(man_->GetSymbolList(), nullptr);

    // Channel -1 has a last error of its own that can be set and read without an open channel.
    SymYOVASetLastError(-1, -42);
    EXPECT_EQ(SymYOVAGetLastError(-1), -42);
}
