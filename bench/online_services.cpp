// The logger's online service reading about 500 entries in one request (group 5, service 1) against
// the bare reading of the same entries from the ring into a flat buffer; prints the ratio.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "ComponentIds.h"
#include "CmpLog.h"
#include "LogOnline.h"

namespace {

constexpr RTS_UI32 kReplyCapacity = 128 * 1024;
constexpr int kEntries = LOG_STD_MAX_ENTRIES;

alignas(4) RTS_UI8 g_reply[SERVICE_HEADER_SIZE + kReplyCapacity];
RTS_UI32 g_replySize = 0;
std::vector<RTS_UI8> g_request;

RTS_RESULT CaptureFinish(RTS_UI32, RTS_UI8 *, RTS_UI32 size)
{
    g_replySize = size;
    return ERR_OK;
}

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    for (int i = 0; i < kEntries; i++)
        LogAdd(nullptr, CMPID_CmpLog, LOG_INFO, 0, (RTS_UI32)i, "benchmark entry number %d of the ring", i);
    g_logOnline.pfServerFinishRequest = CaptureFinish;
    /* Request: tag 1 with the empty name (the standard logger), from the oldest entry. */
    alignas(4) RTS_UI8 buf[64 + SERVICE_HEADER_SIZE];
    BTAG_WRITER w;
    BTagWriterInit(&w, buf, sizeof(buf));
    BTagWriteSingleTag(&w, 1, BTAG_ALIGN_4, 1, "", 1);
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    BTagWriterFinish(&w, &p, &n);
    g_request.assign(buf, buf + n);
}

void BM_Service1ReadEntries(benchmark::State &state)
{
    Setup();
    SERVICE_HEADER h = {};
    h.usServiceGroup = LOG_SERVICE_GROUP;
    h.usServiceId = LOG_SRV_READ_ENTRIES;
    h.ulContentSize = (RTS_UI32)g_request.size();
    std::vector<RTS_UI8> request;
    for (auto _ : state) {
        request = g_request;
        LogServiceHandler(1, &h, request.data(), (RTS_UI32)request.size(), g_reply + SERVICE_HEADER_SIZE, kReplyCapacity);
        benchmark::DoNotOptimize(g_replySize);
    }
    state.counters["reply_bytes"] = g_replySize;
}
BENCHMARK(BM_Service1ReadEntries);

/* Baseline: the same entries copied out of the ring and appended to a flat buffer. */
void BM_RingCopyBaseline(benchmark::State &state)
{
    Setup();
    for (auto _ : state) {
        LOG_ENTRY e;
        RTS_RESULT r;
        RTS_UI32 pos = 0;
        for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r)) {
            if (pos + sizeof(e) > kReplyCapacity)
                break;
            memcpy(g_reply + SERVICE_HEADER_SIZE + pos, &e, sizeof(e));
            pos += sizeof(e);
        }
        benchmark::DoNotOptimize(pos);
    }
}
BENCHMARK(BM_RingCopyBaseline);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("group 5 service 1, " + std::to_string(kEntries) + " entries / bare ring copy",
                        "BM_Service1ReadEntries", "BM_RingCopyBaseline");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
