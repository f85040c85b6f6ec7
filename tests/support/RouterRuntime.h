// What the tests of the network layer build their small running systems from: byte helpers (hex
// in and out, link addresses), the millisecond clock seam the tests move (it starts just before the
// u32 tick wraps, so every time-out is also tested across the wrap) and the component table of the
// router runtime (core components, checksum, address and router components).
#pragma once

#include "CM.h"
#include "CmpChecksum.h"
#include "CmpCommunicationLib.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "SysTime.h"
#include "SysTimeInternal.h"
#include "wire/NodeAddress.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

extern "C" {
RTS_RESULT CmpMemPool__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysFile__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysMem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysOut__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysSem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTask__Entry(COMPONENT_INIT_RECORD *);
}

namespace rtstest {

using Bytes = std::vector<RTS_UI8>;

/* "C5 0B 40" (any separators) as bytes. */
inline Bytes Hex(const std::string &s)
{
    Bytes b;
    std::string digits;
    for (char c : s)
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(static_cast<RTS_UI8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string ToHex(const RTS_UI8 *p, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

/* A link address of the given bytes (at most 8 are kept). */
inline NETWORK_ADDRESS Link(const Bytes &b)
{
    NETWORK_ADDRESS a = {static_cast<RTS_UI32>(b.size()), {}};
    if (!b.empty())
        memcpy(a.address, b.data(), b.size() < NETWORK_ADDRESS_MAX_LEN ? b.size() : NETWORK_ADDRESS_MAX_LEN);
    return a;
}

/* The texts of the standard logger's entries, oldest first. */
inline std::vector<std::string> LogTexts()
{
    std::vector<std::string> out;
    LOG_ENTRY e;
    RTS_RESULT r;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r))
        out.push_back(e.szInfo);
    return out;
}

inline bool LogHas(const std::string &text)
{
    for (const std::string &t : LogTexts())
        if (t == text)
            return true;
    return false;
}

/* ---- the millisecond clock seam ---- */
constexpr RTS_UI64 kFakeClockStartMs = 0xFFFFF000ull; /* 4096 ms before the u32 millisecond tick wraps */

inline std::atomic<RTS_UI64> &FakeMs()
{
    static std::atomic<RTS_UI64> ms{kFakeClockStartMs};
    return ms;
}

/* The monotonic clock as the runtime's time functions read it; other clocks are the real ones. */
inline int FakeClockSource(clockid_t clk, struct timespec *ts)
{
    if (clk != CLOCK_MONOTONIC)
        return clock_gettime(clk, ts);
    const RTS_UI64 ms = FakeMs().load();
    ts->tv_sec = static_cast<time_t>(ms / 1000);
    ts->tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return 0;
}

inline void StartFakeClock()
{
    FakeMs() = kFakeClockStartMs;
    SysTimeSetClockSource(FakeClockSource);
}
inline void StopFakeClock() { SysTimeSetClockSource(nullptr); }
inline void AdvanceFakeMs(RTS_UI32 ms) { FakeMs() += ms; }
/* Sets the low 32 bits (the tick the components see), keeping the clock's high part. */
inline void SetFakeMs(RTS_UI32 ms) { FakeMs() = (FakeMs().load() & ~0xFFFFFFFFull) + ms; }
inline RTS_UI32 FakeNowMs() { return static_cast<RTS_UI32>(FakeMs().load()); }

/* ---- the component table ---- */
/* The router runtime's rows in start-up order, with the system components `sys` after the core
   ones and the components `top` after the router, closed by the end row. Keep the result for as
   long as the system runs (the manager reads the table while it starts and stops). */
inline std::vector<STATIC_COMPONENT_ROW> RouterRuntimeTable(std::initializer_list<STATIC_COMPONENT_ROW> sys,
                                                            std::initializer_list<STATIC_COMPONENT_ROW> top)
{
    std::vector<STATIC_COMPONENT_ROW> t = {
        {"CmpMemPool", CmpMemPool__Entry, 0}, {"CmpLog", CmpLog__Entry, 0}, {"CmpSettings", CmpSettings__Entry, 0},
        {"SysFile", SysFile__Entry, 1},       {"SysMem", SysMem__Entry, 1}, {"SysOut", SysOut__Entry, 1},
        {"SysTime", SysTime__Entry, 1},       {"SysSem", SysSem__Entry, 1},
    };
    t.insert(t.end(), sys.begin(), sys.end());
    t.push_back({"CmpChecksum", CmpChecksum__Entry, 0});
    t.push_back({"CmpCommunicationLib", CmpCommunicationLib__Entry, 0});
    t.push_back({"CmpRouter", CmpRouter__Entry, 0});
    t.insert(t.end(), top.begin(), top.end());
    t.push_back({nullptr, nullptr, 0});
    return t;
}

} // namespace rtstest
