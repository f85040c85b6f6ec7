// A monitoring read of 10,000 four-byte values (request built, canned in-process reply decoded
// into the list's value buffers) against copying the same values into those buffers, in the same
// run.
#include "BenchRatio.h"
#include "BenchTempDir.h"

#include "PLCComBase3.h"
#include "V3CannedConnection.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bench_v3;

// Fills the 10,000 value buffers of one variable list in two ways and times both. main writes a
// symbol file, loads it through g_conn and defines g_list from it; both benchmarks then work on
// that list. BM_MonitoringRead calls MONISendVarList, which is answered from memory by the
// SendService3 override, while BM_CopyValues copies straight out of read_, the reply that override
// hands back. The list has to exist before the benchmarks run and is deleted before the symbols
// and the connection.
constexpr RTS_UI32 kEntries = 10000;

/* Answers by service group: the application login, and every monitoring read with all values. */
class MoniConnection : public CPLCComBase3 {
public:
    // Both replies are encoded once here, so the timed reads do not pay for producing them.
    explicit MoniConnection(const PlcConfig *c)
        : CPLCComBase3(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
    {
        m_pbyRequest = new RTS_UI8[m_ulBufferSize];
        login_ = Reply(2, 1, [](BTAG_WRITER *w) {
            BTagWriterStartTag(w, 0x81, 4, 0);
            Bytes t = {0, 0, 7, 0, 0, 0};
            t.resize(t.size() + 32, 0x11);
            Tag(w, 16, t);
            BTagWriterEndTag(w, 0x81);
        });
        read_ = Reply(27, 1, [](BTAG_WRITER *w) {
            Bytes values;
            for (RTS_UI32 i = 0; i < kEntries; i++) {
                // The low 14 bits carry the entry index and the top two bits are set: entry 1
                // gives 0xC001, stored low byte first as 01 C0. The last index, 9999, is below
                // 16384 and so does not reach the top two bits.
                const RTS_UI16 head = static_cast<RTS_UI16>(i | (3u << 14));
                values.push_back(static_cast<RTS_UI8>(head));
                values.push_back(static_cast<RTS_UI8>(head >> 8));
                Bytes v = U32(i * 3u);
                values.insert(values.end(), v.begin(), v.end());
            }
            values.push_back(0);
            values.push_back(0);
            Tag(w, 0x40, values);
            Tag(w, 0x41, U32(0));
        });
    }
    // Group 2 gets the login reply and any other group the read reply. The caller receives a
    // pointer into the member vector, so the bytes stay valid only while this object lives and the
    // vector is unchanged.
    long SendService3(RTS_UI8 *pbyRequest, RTS_UI32, PlcReply3 *pReply, RTS_I32) override
    {
        RTS_UI16 usGroup = 0;
        memcpy(&usGroup, pbyRequest + offsetof(SERVICE_HEADER, usServiceGroup), 2);
        Bytes &r = usGroup == 2 ? login_ : read_;
        pReply->pbyData = r.data();
        pReply->ulLength = static_cast<RTS_UI32>(r.size());
        return 0;
    }
    Bytes read_;

private:
    Bytes login_;
};

PlcConfig g_config{};
std::unique_ptr<MoniConnection> g_conn;
void *g_list = nullptr;

void BM_MonitoringRead(benchmark::State &state)
{
    for (auto _ : state) {
        RTS_I32 done = 0;
        if (g_conn->MONISendVarList(g_list, nullptr, nullptr, &done, 0, nullptr) != 0)
            state.SkipWithError("read failed");
    }
}
// Repetitions(3) adds /repeats:3 to the reported name, which main has to spell out to find the
// result.
BENCHMARK(BM_MonitoringRead)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_CopyValues(benchmark::State &state)
{
    VarValue **values = nullptr;
    RTS_UI64 n = 0;
    g_conn->MONIGetVarListValues(g_list, &values, &n);
    // The first entry starts at byte 32 of the reply. Each takes six bytes, two of head and four
    // of value, so the value of entry 2 is read from 32 + 12 + 2 = byte 46.
    const RTS_UI8 *src = g_conn->read_.data() + 32;
    for (auto _ : state) {
        for (RTS_UI64 i = 0; i < n; i++) {
            memcpy(values[i]->byData, src + 6 * i + 2, 4);
            values[i]->byValid = 1;
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyValues)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    BenchTempDir dir("moni");
    std::error_code ec;
    if (!std::filesystem::create_directory("symbols", ec))
        return 1;
    {
        // The inner block closes the stream, which flushes the file before MONILoadSymbols is
        // called.
        std::ofstream f("symbols/moni.xml");
        f << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Symbolconfiguration>\n<Header><ProjectInfo appname=\"App\" />"
             "</Header>\n<TypeList>\n<TypeSimple name=\"T_DINT\" iecname=\"DINT\" size=\"4\" swapsize=\"4\" />\n"
             "</TypeList>\n<NodeList>\n<Node name=\"P\">\n";
        for (RTS_UI32 i = 0; i < kEntries; i++)
            f << "<Node name=\"v" << i << "\" type=\"T_DINT\" access=\"ReadWrite\" area=\"0\" offset=\"" << 4 * i << "\" />\n";
        f << "</Node>\n</NodeList>\n</Symbolconfiguration>\n";
    }
    static char project[] = "symbols/moni.xml";
    g_config.ulBufferSize = 0x40000;
    g_config.pszProjectName = project;
    g_conn = std::make_unique<MoniConnection>(&g_config);
    if (g_conn->MONILoadSymbols() != 0) {
        fprintf(stderr, "symbols not loaded\n");
        return 1;
    }
    std::vector<std::string> names;
    for (RTS_UI32 i = 0; i < kEntries; i++)
        names.push_back("P.v" + std::to_string(i));
    // Pointers are taken only once names is complete: a growing vector moves its strings, and
    // short ones such as P.v0 usually keep their characters inside the string object.
    std::vector<const char *> ptrs;
    for (const std::string &s : names)
        ptrs.push_back(s.c_str());
    RTS_I64 result = 0;
    g_list = g_conn->MONIDefineVarList(ptrs.data(), ptrs.size(), 0, 0, &result);
    if (g_list == nullptr) {
        fprintf(stderr, "list not defined: %ld\n", static_cast<long>(result));
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(RatioReporter::kCpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("monitoring read of 10,000 values vs copying them (aim <= 3)", "BM_MonitoringRead/repeats:3",
                        "BM_CopyValues/repeats:3");
    g_conn->MONIDeleteVarList(g_list, 0);
    g_conn->MONIDeleteSymbols();
    g_conn.reset();
    return reporter.ExitCode();
}
