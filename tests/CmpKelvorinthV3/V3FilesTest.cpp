// The V3 file services against the python3 controller fake: uploads and downloads byte for byte
// (empty, one byte, one chunk, several chunks), a device that sends more than it announced, the
// host file kept on a failure, directory listings with continuations and the one-request services.
#include "V3Fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace v3test;

std::string ReadAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class V3Files : public V3Test {
protected:
    std::string Host(const std::string &name) { return CryptoApiEnvironment::Dir() + "/" + name; }
};

TEST_F(V3Files, UploadsAreByteIdentical)
{
    for (size_t n : {0u, 1u, 1000u, 2500u}) {
        SCOPED_TRACE(n);
        const std::string data = Content(n);
        TestConnection *c = Connect(R"({"chunk": 1000, "files": {"$PlcLogic$/a.bin": ")" + Hex(data) + "\"}}");
        const std::string host = Host("up.bin");
        RTS_I32 result = 9;
        EXPECT_EQ(c->UploadFile("$PlcLogic$/a.bin", host.c_str(), &result, 0), 0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ReadAll(host), data);
        EXPECT_FALSE(std::filesystem::exists(host + ".part"));
        conn_.reset();
        std::string r = Report();
        EXPECT_NE(r.find("\"closes\": [8]"), std::string::npos) << r;
        EXPECT_EQ(Count(r, "[8, 7]"), n == 0 ? 0 : static_cast<int>((n + 999) / 1000)) << r;
    }
}

TEST_F(V3Files, ADeviceSendingMoreThanAnnouncedIsAbortedAndTheHostFileKept)
{
    const std::string host = Host("keep.bin");
    std::ofstream(host, std::ios::binary) << "old content";
    TestConnection *c = Connect(R"({"announce": 10, "files": {"big": ")" + Hex(Content(20)) + "\"}}");
    RTS_I32 result = 9;
    EXPECT_EQ(c->UploadFile("big", host.c_str(), &result, 0), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ReadAll(host), "old content");
    EXPECT_FALSE(std::filesystem::exists(host + ".part"));
    /* An unknown file: the open is refused, nothing else is sent. */
    EXPECT_EQ(c->UploadFile("missing", host.c_str(), &result, 0), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ReadAll(host), "old content");
    conn_.reset();
    std::string r = Report();
    EXPECT_NE(r.find("\"closes\": [9]"), std::string::npos) << r;
}

/* The received file takes the host file's place in one step, with and without path mapping: an
   old file is replaced; where the place cannot be taken (here a directory with a file in it) the
   upload fails, what was there stays, and the received bytes stay in the part file. */
TEST_F(V3Files, TheReceivedFileReplacesTheHostFileOrIsKeptBesideIt)
{
    const std::string data = Content(1500);
    for (RTS_I32 flag : {0, 1}) {
        SCOPED_TRACE(flag);
        const std::string host = Host("over.bin");
        std::ofstream(host, std::ios::binary | std::ios::trunc) << "old content";
        TestConnection *c = Connect(R"({"chunk": 1000, "files": {"a": ")" + Hex(data) + "\"}}");
        RTS_I32 result = 9;
        EXPECT_EQ(c->UploadFile("a", host.c_str(), &result, flag), 0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ReadAll(host), data);
        EXPECT_FALSE(std::filesystem::exists(host + ".part"));

        const std::string dir = Host("taken" + std::to_string(flag));
        std::filesystem::create_directory(dir);
        std::ofstream(dir + "/inside", std::ios::binary) << "kept";
        result = 9;
        EXPECT_EQ(c->UploadFile("a", dir.c_str(), &result, flag), 0);
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(std::filesystem::is_directory(dir));
        EXPECT_EQ(ReadAll(dir + "/inside"), "kept");
        EXPECT_EQ(ReadAll(dir + ".part"), data);
        EXPECT_TRUE(Logged("CPLCComBase3: UploadFile() could not put the received file in place of the host file"));
        conn_.reset();
        Report();
    }
}

TEST_F(V3Files, DownloadsAreByteIdenticalInChunksOfTheBuffer)
{
    config_.ulBufferSize = 0x400;
    for (RTS_I32 flag : {0, 1})
        for (size_t n : {0u, 1u, 900u, 2500u}) {
            SCOPED_TRACE(testing::Message() << "flag " << flag << ", size " << n);
            const std::string data = Content(n);
            const std::string host = Host("down.bin");
            std::ofstream(host, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<long>(data.size()));
            TestConnection *c = Connect("{}");
            RTS_I32 result = 9;
            EXPECT_EQ(c->DownloadFile(host.c_str(), "dl.bin", &result, flag), 0);
            EXPECT_EQ(result, 0);
            conn_.reset();
            std::string r = Report();
            EXPECT_NE(r.find("\"dl.bin\": \"" + Hex(data) + "\""), std::string::npos) << r;
            EXPECT_NE(r.find("\"closes\": [8]"), std::string::npos) << r;
            EXPECT_EQ(Count(r, "[8, 4]"), n == 0 ? 0 : n <= 900 ? 1 : 3) << r;
        }
}

/* With path mapping the open announces what the checksum map holds for a file of that size, as
   every checksum of the file layer does; the controller is the one to see a stale value. */
TEST_F(V3Files, AMappedDownloadAnnouncesTheChecksumMapsValue)
{
    const std::string host = Host("mapped.bin");
    std::ofstream(host, std::ios::binary | std::ios::trunc) << "abc";
    ASSERT_EQ(SysFileMapStore(host.c_str(), 3, 0x1234ABCDu), ERR_OK);
    TestConnection *c = Connect("{}");
    RTS_I32 result = 9;
    EXPECT_EQ(c->DownloadFile(host.c_str(), "m.bin", &result, 1), 0);
    EXPECT_EQ(result, 0);
    conn_.reset();
    const std::string r = fake_.Finish();
    EXPECT_NE(r.find("downloaded 3 bytes, crc 352441c2; announced 3, 1234abcd"), std::string::npos) << r;
    SysFileMapRemove(host.c_str());
}

TEST_F(V3Files, NullNamesSendNothing)
{
    TestConnection *c = Connect("{}");
    RTS_I32 result = 0;
    EXPECT_EQ(c->UploadFile(nullptr, "x", &result, 0), 0);
    EXPECT_EQ(result, PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->DownloadFile(nullptr, "x", &result, 0), 0);
    EXPECT_EQ(result, PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->FileRename("a", nullptr, &result), 0);
    EXPECT_EQ(result, PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->RenameDirectory(nullptr, "b", &result), 0);
    EXPECT_EQ(result, PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->FileDelete(nullptr, &result), 0);
    EXPECT_EQ(c->ReadDirectory(nullptr, "d", &result), 0);
    EXPECT_EQ(result, PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->sent, 0);
    /* A host file that is not there: nothing is sent either. */
    EXPECT_EQ(c->DownloadFile(Host("none.bin").c_str(), "x", &result, 0), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c->sent, 0);
}

TEST_F(V3Files, OneRequestServices)
{
    TestConnection *c = Connect("{}");
    RTS_I32 result = 9;
    EXPECT_EQ(c->FileRename("old.txt", "new.txt", &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c->FileDelete("new.txt", &result), 0);
    EXPECT_EQ(c->CreateDirectory("dir", &result), 0);
    EXPECT_EQ(c->RenameDirectory("dir", "dir2", &result), 0);
    EXPECT_EQ(c->DeleteDirectory("dir2", &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Logged("CPLCComBase3: <-DeleteDirectory() successful"));
    conn_.reset();
    std::string r = Report();
    EXPECT_NE(r.find(R"([[15, "old.txt", "new.txt"], [14, "new.txt"], [16, "dir"], [18, "dir", "dir2"], [17, "dir2"]])"),
              std::string::npos)
        << r;
}

TEST_F(V3Files, ListingsAreMergedOverContinuations)
{
    TestConnection *c = Connect(R"({"page": 2, "listing": [["a", false], ["sub", true], ["b", false], ["c", false], ["d", true]]})");
    NameList *pList = nullptr;
    RTS_I32 result = 9;
    EXPECT_EQ(c->ReadDirectory(&pList, nullptr, &result), 0);
    EXPECT_EQ(result, 0);
    ASSERT_NE(pList, nullptr);
    ASSERT_EQ(NameListGetCount(pList), 5u);
    const char *names[] = {"a", "sub", "b", "c", "d"};
    const RTS_UI8 kinds[] = {0, 2, 0, 0, 2};
    for (RTS_UI64 i = 0; i < 5; i++) {
        const char *psz = nullptr;
        RTS_UI8 kind = 9;
        RTS_I32 value = 0;
        ASSERT_EQ(NameListGet(pList, &psz, &kind, i), 1);
        EXPECT_STREQ(psz, names[i]);
        EXPECT_EQ(kind, kinds[i]);
        EXPECT_EQ(NameListGetValue(pList, &value, i), 1);
        EXPECT_EQ(value, static_cast<RTS_I32>(40 + i));
    }
    NameListFree(pList);
    delete pList;
    conn_.reset();
    std::string r = Report();
    /* The first request carries no tag without a base directory, the two continuations one each. */
    EXPECT_NE(r.find("\"listing_requests\": [0, 1, 1]"), std::string::npos) << r;
}

TEST_F(V3Files, AListingContinuationWithoutProgressStops)
{
    TestConnection *c = Connect(R"({"page": 1, "repeat_handle": true, "listing": [["a", false], ["b", false], ["c", false]]})");
    NameList *pList = reinterpret_cast<NameList *>(0x1);
    RTS_I32 result = 9;
    EXPECT_EQ(c->ReadDirectory(&pList, "/data", &result), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(pList, reinterpret_cast<NameList *>(0x1));
    EXPECT_TRUE(Logged("ReadDirectory() stopped: the controller repeats continuation 0x100"));
}

} // namespace
