// ApplicationsBackup of 100 files (50 MB in all) from an in-process canned V3 controller against
// copying the same files with a plain read/write loop, in the same run.
#include "BenchRatio.h"
#include "V3CannedConnection.h"

#include "OwnedText.h"
#include "SysFile.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using namespace bench_v3;

// 100 files of 512 KiB are 52,428,800 bytes. Each file travels as 524288 / 32768 = 16 chunks, and
// the 64 KiB buffer leaves room for a chunk with its tags.
constexpr int kFiles = 100;
constexpr size_t kFileSize = 512u << 10;
constexpr size_t kChunk = 32u << 10;
constexpr RTS_UI32 kBuffer = 0x10000;
// Set in main before the benchmarks run; source, copy and backup lie below it.
std::string g_dir;

// Low byte first: 0x1234 becomes 34 12.
Bytes U16(RTS_UI16 v) { return {static_cast<RTS_UI8>(v & 0xFF), static_cast<RTS_UI8>(v >> 8)}; }

Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The terminating zero is part of the value: "Line1" gives 6 bytes.
Bytes Text(const std::string &s) { return Bytes(s.c_str(), s.c_str() + s.size() + 1); }

// The listing, the source files and the copy loop take their names from here, so they agree. Index
// 0 gives Line1.app, index 1 file1.bin.
std::string FileName(int i) { return i == 0 ? "Line1.app" : "file" + std::to_string(i) + ".bin"; }

/* A listing reply: the entries with their directory flag. */
Bytes Listing(const std::vector<std::pair<std::string, bool>> &entries)
{
    return Reply(8, 12, [&](BTAG_WRITER *w) {
        BTagWriterStartTag(w, 0x8D, 4, 0);
        for (const auto &e : entries) {
            BTagWriterStartTag(w, 0x90, 4, 0);
            Tag(w, 14, Text(e.first));
            // A 20-byte value: 16 zero bytes, then the flag word, 2 for a directory and 0 for a
            // file.
            Tag(w, 15, Cat(Bytes(16, 0), U32(e.second ? 2 : 0)));
            Tag(w, 17, U32(0));
            BTagWriterEndTag(w, 0x90);
        }
        BTagWriterEndTag(w, 0x8D);
    });
}

/* The controller: one stopped application Line1 whose directory holds the files. */
class BackupController : public CannedConnection {
public:
    BackupController(const PlcConfig *c, std::map<RTS_UI16, std::vector<Bytes>> replies) : CannedConnection(c, std::move(replies))
    {
        // The device data is put in place directly; no reply in the map below supplies it.
        m_deviceInfo.pszRtsVersion = TextDup("3.5.17.0");
        m_deviceInfo.pszTargetVersion = TextDup("3.5.15.10");
        m_deviceInfo.ulTargetType = 4102;
        m_deviceInfo.ulTargetId = 268828673;
    }
};

// The map is keyed by the service number alone, although Reply also takes a group. Groups 2 and 8
// can share it because no service number here occurs in both; a new reply whose number is already
// taken would replace the other group's.
std::map<RTS_UI16, std::vector<Bytes>> Replies()
{
    std::map<RTS_UI16, std::vector<Bytes>> r;
    r[24] = {Reply(2, 24, [](BTAG_WRITER *w) {
        BTagWriterStartTag(w, 0x81, 4, 0);
        Tag(w, 1, U16(0));
        Tag(w, 3, Text("Line1"));
        BTagWriterEndTag(w, 0x81);
    })};
    r[1] = {Reply(2, 1, [](BTAG_WRITER *w) {
        BTagWriterStartTag(w, 0x81, 4, 0);
        Tag(w, 16, Cat(Cat(U16(0), U32(100)), Bytes(32, 1)));
        BTagWriterEndTag(w, 0x81);
    })};
    r[2] = {Reply(2, 2, [](BTAG_WRITER *w) { Tag(w, 1, U16(0)); })};
    r[20] = {Reply(2, 20, [](BTAG_WRITER *w) {
        BTagWriterStartTag(w, 0x82, 4, 0);
        Tag(w, 19, Cat(Cat(U16(0), U16(0)), U32(2)));
        BTagWriterEndTag(w, 0x82);
    })};
    r[40] = {Reply(2, 40, [](BTAG_WRITER *w) {
        Tag(w, 1, U16(0));
        Tag(w, 2, Cat(U16(0), U16(0)));
    })};
    r[54] = {Reply(2, 54, [](BTAG_WRITER *w) { Tag(w, 1, U16(0)); })};
    std::vector<std::pair<std::string, bool>> files;
    for (int i = 0; i < kFiles; i++)
        files.push_back({FileName(i), false});
    const Bytes line1 = Listing(files);
    /* The verify walk lists the application's directory, the copy walk the root and then it. */
    r[12] = {line1, Listing({{"Line1", true}}), line1};
    r[5] = {Reply(8, 5, [](BTAG_WRITER *w) {
        BTagWriterStartTag(w, 0x84, 4, 0);
        // The second word is the file size and has to equal what the chunk replies add up to, 16
        // times 32 KiB.
        Tag(w, 2, Cat(U32(0), U32(static_cast<RTS_UI32>(kFileSize))));
        Tag(w, 3, U32(7));
        Tag(w, 8, U16(0));
        BTagWriterEndTag(w, 0x84);
    })};
    Bytes data(kChunk);
    // The same byte pattern as main writes to the source files, where it restarts at each chunk
    // boundary, so both benchmarks move equal contents.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<RTS_UI8>(i * 31 + 7);
    auto chunk = [&](RTS_UI32 tag) {
        return Reply(8, 7, [&](BTAG_WRITER *w) {
            Tag(w, 6, U32(static_cast<RTS_UI32>(kChunk)));
            Tag(w, tag, data);
            // The reply needs space for the data plus its tags, hence the 256 bytes on top of the
            // chunk size.
            Tag(w, 8, U16(0));
        }, kChunk + 0x100);
    };
    // Starts at 1 to leave the last chunk out: 15 replies carry the data under tag 5, and the
    // sixteenth, added after the loop, under tag 7. The list covers one file, so its length must
    // follow kFileSize / kChunk.
    for (size_t i = 1; i < kFileSize / kChunk; i++)
        r[7].push_back(chunk(5));
    r[7].push_back(chunk(7));
    r[8] = {Reply(8, 8, [](BTAG_WRITER *w) { Tag(w, 7, U16(0)); })};
    return r;
}

void BM_ApplicationsBackup(benchmark::State &state)
{
    PlcConfig cfg{};
    cfg.ulBufferSize = kBuffer;
    // Built before the loop, so making the canned replies is not timed.
    BackupController c(&cfg, Replies());
    const std::string target = g_dir + "/backup";
    for (auto _ : state) {
        // Starts as a failure, so a call that returns without setting the result is not counted as
        // a success.
        RTS_I32 result = -1;
        c.ApplicationsBackup(target.c_str(), 0, 0, &result);
        if (result != 0)
            state.SkipWithError("backup failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileSize);
}
// Repetitions(3) adds "/repeats:3" to the reported name; main looks the result up under that full
// name, so the two must change together.
BENCHMARK(BM_ApplicationsBackup)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_CopyFiles(benchmark::State &state)
{
    std::vector<RTS_UI8> buf(kChunk);
    for (auto _ : state) {
        size_t total = 0;
        for (int i = 0; i < kFiles; i++) {
            RTS_RESULT r = ERR_OK;
            RTS_HANDLE in = SysFileOpen_((g_dir + "/source/" + FileName(i)).c_str(), AM_READ, &r);
            RTS_HANDLE out = SysFileOpen_((g_dir + "/copy/" + FileName(i)).c_str(), AM_WRITE, &r);
            // Reads pieces of the size the canned controller sends. The total counts bytes
            // written, not bytes read, so a short write shows up in the check below.
            for (RTS_SIZE n; (n = SysFileRead(in, buf.data(), buf.size(), &r)) > 0;)
                total += SysFileWrite(out, buf.data(), n, &r);
            SysFileClose_(in);
            SysFileClose_(out);
        }
        if (total != kFiles * kFileSize)
            state.SkipWithError("short copy");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(BM_CopyFiles)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/v3backupXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    g_dir = dir;
    // Opening a file for writing does not create its directory, so both must exist before the
    // files are made and copied.
    std::filesystem::create_directories(g_dir + "/source");
    std::filesystem::create_directories(g_dir + "/copy");
    std::vector<unsigned char> block(kFileSize);
    // i % kChunk restarts the pattern every 32 KiB, which makes each chunk of the file equal to
    // the one canned data block.
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<unsigned char>((i % kChunk) * 31 + 7);
    for (int i = 0; i < kFiles; i++) {
        FILE *f = fopen((g_dir + "/source/" + FileName(i)).c_str(), "wb");
        if (f == nullptr || fwrite(block.data(), 1, block.size(), f) != block.size())
            return 1;
        fclose(f);
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("ApplicationsBackup of 100 files (50 MB) vs a copy loop", "BM_ApplicationsBackup/repeats:3",
                        "BM_CopyFiles/repeats:3");
    // Removes the sources, the copies and the backup together, once the benchmarks no longer need
    // them.
    std::filesystem::remove_all(g_dir);
    benchmark::Shutdown();
    return reporter.ExitCode();
}
