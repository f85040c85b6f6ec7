// Log backends: CSV file lines per second with and without flushing after every entry, and syslog
// datagrams, each against writing the same lines with plain write(2) in the same run; the time
// ratios are printed after the run.
#include <benchmark/benchmark.h>

#include "BenchRatio.h"
#include "CmpLog.h"
#include "SysFileLogBackend.h"
#include "SysSockLogBackend.h"
#include "SysSocketInternal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

std::string g_dir;
RTS_HANDLE g_hLog = nullptr;
RTS_HANDLE g_hLogFlush = nullptr;

RTS_RESULT NodeName(RTS_WCHAR *pw, RTS_SIZE *pn)
{
    const char *s = "benchhost";
    RTS_SIZE i = 0;
    for (; s[i] && i + 1 < *pn; i++)
        pw[i] = (RTS_WCHAR)s[i];
    pw[i] = 0;
    *pn = i;
    return ERR_OK;
}

LOG_ENTRY Entry()
{
    LOG_ENTRY e = {};
    e.tTimestamp = 123456;
    e.CmpId = 0x4711;
    e.iClassId = LOG_INFO;
    e.iErrorId = 3;
    e.iInfoId = 4;
    snprintf(e.szInfo, sizeof(e.szInfo), "a log line of ordinary length for the benchmark, number %d", 42);
    return e;
}

RTS_HANDLE NewLogger(const char *name, RTS_UI32 extra)
{
    LOG_OPTIONS o = {};
    snprintf(o.szName, sizeof(o.szName), "%s", name);
    o.bEnable = 1;
    o.uOptions = LOG_OPT_TYPE_NORMAL | LOG_OPT_TS_MS | extra;
    o.uFilter = 0x1002F;
    o.iMaxEntries = 10;
    o.iMaxFileSize = 0; /* no rotation during the run */
    o.iMaxFiles = 3;
    o.pszPath = const_cast<char *>(g_dir.c_str());
    RTS_RESULT r;
    return LogCreate(&o, &r);
}

void CsvBackend(benchmark::State &state, RTS_HANDLE hLog)
{
    RTS_HANDLE h = CsvLogOpen(nullptr, 260, hLog);
    LOG_ENTRY e = Entry();
    for (auto _ : state) {
        RTS_RESULT r;
        CsvLogWrite(h, hLog, &e, &r);
    }
    CsvLogClose(h);
}

/* The same line and newline, formatted once, written with two write(2) calls per entry. */
void PlainWrite(benchmark::State &state, bool bSync)
{
    std::string path = g_dir + (bSync ? "/plain_sync.csv" : "/plain.csv");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    LOG_ENTRY e = Entry();
    char line[256];
    LogFormatCsvMessage(g_hLog, &e, line, sizeof(line));
    size_t n = strlen(line);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fd, line, n));
        benchmark::DoNotOptimize(write(fd, "\n", 1));
        if (bSync)
            fdatasync(fd);
    }
    close(fd);
}

void BM_CsvBackend(benchmark::State &state) { CsvBackend(state, g_hLog); }
void BM_CsvBackendFlush(benchmark::State &state) { CsvBackend(state, g_hLogFlush); }
void BM_PlainWrite(benchmark::State &state) { PlainWrite(state, false); }
void BM_PlainWriteSync(benchmark::State &state) { PlainWrite(state, true); }

/* A loopback receiver the datagrams go to; nobody reads it, the system drops what does not fit. */
int g_sink = -1;
RTS_UI16 g_sinkPort = 0;

RTS_RESULT SinkPort(const char *, const char *, RTS_I32 *piValue, RTS_I32, RTS_I32)
{
    *piValue = g_sinkPort;
    return ERR_OK;
}

void BM_SyslogBackend(benchmark::State &state)
{
    LOG_ENTRY e = Entry();
    for (auto _ : state) {
        RTS_RESULT r;
        SysSockLogWrite((RTS_HANDLE)1, g_hLog, &e, &r);
    }
}

/* The same syslog line sent with write(2) on one connected socket kept open. */
void BM_PlainSend(benchmark::State &state)
{
    LOG_ENTRY e = Entry();
    char line[512];
    size_t n = SysSockLogFormatLine(g_hLog, &e, "benchhost", line, sizeof(line));
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(g_sinkPort);
    connect(fd, (sockaddr *)&a, sizeof(a));
    for (auto _ : state)
        benchmark::DoNotOptimize(write(fd, line, n));
    close(fd);
}

BENCHMARK(BM_CsvBackend);
BENCHMARK(BM_PlainWrite);
BENCHMARK(BM_CsvBackendFlush);
BENCHMARK(BM_PlainWriteSync);
BENCHMARK(BM_SyslogBackend);
BENCHMARK(BM_PlainSend);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/bench_log_backendsXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
    CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    g_hLog = NewLogger("Bench", 0);
    g_hLogFlush = NewLogger("BenchFlush", LOG_OPT_FLUSH_EACH_ENTRY);
    g_sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(g_sink, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(g_sink, (sockaddr *)&a, &len);
    g_sinkPort = ntohs(a.sin_port);
    /* The syslog backend sends to the sink's port on the default address. */
    syssock::g_settings.getInt = SinkPort;
    SysSockLogSetNodeNameFunction(NodeName);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("CSV backend / write(2)", "BM_CsvBackend", "BM_PlainWrite");
    reporter.PrintRatio("CSV backend with flush flag / write(2)+fdatasync", "BM_CsvBackendFlush", "BM_PlainWriteSync");
    reporter.PrintRatio("syslog backend / write(2) on one UDP socket", "BM_SyslogBackend", "BM_PlainSend");
    close(g_sink);
    CmpLog__HookFunction(CH_EXIT_SYSTEM, 0, 0);
    std::string cmd = "rm -rf '" + g_dir + "'";
    benchmark::Shutdown();
    const int rc = reporter.ExitCode();
    return system(cmd.c_str()) == 0 ? rc : 1;
}
