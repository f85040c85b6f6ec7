// A loadable test component for the name-service client, configured in [NameServiceTestModule]:
//   Request.1 .. Request.8   one resolve each, started together StartDelayMs (default 1000) after the
//                            first communication cycle:
//       all <form> [timeout ms]                           NSResolveAll, NSResolveAll2, NSResolveAll3
//       name <form> <name> [timeout ms] [stop at first]   NSResolveName (form 1), NSResolveName3 (form 3)
//       address <form> <hex words> [timeout ms]           NSResolveAddress, ...2, ...3
//       blkdrv <form> <type> <flags> <bits> <hex link address or -> [timeout ms]
//                                                         NSResolveBlkDrvAddress2 (form 2), ...3 (form 3)
//       limits                                            80 pending requests, the 81st, and
//                                                         NSAdjustResolveTimeout for an unknown user
// Every result and every callback is printed on standard output as one line starting
// "NameServiceTestModule:", with the milliseconds since the requests were started:
//   req <n> <result> at <ms>
//   cb <n> result <r> node <hex> version 0x<v> type <t> last <l> info <hex or -> at <ms>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "ComponentFrame.h"
#include "ComponentModel.h"
#include "wire/NodeAddress.h"

namespace {

constexpr CMPID kCmpId = 0x7E25;
constexpr int kRequests = 8;
constexpr int kPending = 80;
COMPONENT_INIT_RECORD s_cm; /* the manager's functions */

template <typename T> T Import(const char *pszName)
{
    void *pf = nullptr;
    if (s_cm.pfCMGetAPI2 == nullptr || s_cm.pfCMGetAPI2(pszName, &pf, 0, 0, 0) != 0)
        return nullptr;
    return reinterpret_cast<T>(pf);
}

typedef RTS_RESULT (*PF_GET_INT)(const char *, const char *, RTS_I32 *, RTS_I32, RTS_I32);
typedef RTS_RESULT (*PF_GET_STRING)(const char *, const char *, char *, RTS_I32 *, const char *, RTS_I32);
/* The three callback forms; the node information is read as bytes here. */
typedef void (*CB1)(RTS_RESULT, NODE_ADDRESS *, void *, RTS_UI16, void *, RTS_UI32);
typedef void (*CB3)(RTS_RESULT, NODE_ADDRESS *, void *, RTS_UI16, RTS_UI8, void *, RTS_UI32);
typedef RTS_RESULT (*PF_ALL)(void *, CB1);
typedef RTS_RESULT (*PF_ALL3)(RTS_UI32, void *, CB3);
typedef RTS_RESULT (*PF_NAME)(const RTS_WCHAR *, void *, CB1);
typedef RTS_RESULT (*PF_NAME3)(const RTS_WCHAR *, RTS_UI32, RTS_UI32, void *, CB3);
typedef RTS_RESULT (*PF_ADDR)(NODE_ADDRESS, void *, CB1);
typedef RTS_RESULT (*PF_ADDR3)(NODE_ADDRESS, RTS_UI32, void *, CB3);
typedef RTS_RESULT (*PF_BLK2)(RTS_UI8, RTS_UI8, RTS_UI8, NETWORK_ADDRESS *, void *, CB1);
typedef RTS_RESULT (*PF_BLK3)(RTS_UI8, RTS_UI8, RTS_UI8, NETWORK_ADDRESS *, RTS_UI32, void *, CB3);
typedef RTS_RESULT (*PF_ADJUST)(RTS_UI32, void *);

char s_requests[kRequests][128];
RTS_I32 s_delayMs = 1000;
bool s_started = false;
struct timespec s_first = {0, 0}, s_start = {0, 0};
int s_form[kRequests + 1];
char s_limitUsers[kPending + 2];

long Ms(const struct timespec &since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

void Print(const std::string &line)
{
    printf("NameServiceTestModule: %s at %ld\n", line.c_str(), Ms(s_start));
    fflush(stdout);
}

std::string Hex(const RTS_UI8 *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s.empty() ? "-" : s;
}

RTS_UI16 Rd16(const RTS_UI8 *p) { return static_cast<RTS_UI16>(p[0] | (p[1] << 8)); }

/* The size of the node information of a form, from its own fixed part. */
size_t InfoSize(int form, const RTS_UI8 *p)
{
    if (form == 1)
        return 14u + 2u * Rd16(p + 8) + 2u * (Rd16(p + 10) + 1u) + 2u * (Rd16(p + 12) + 1u);
    size_t n = 2u * Rd16(p + 4) + 2u * (Rd16(p + 6) + 1u) + 2u * (Rd16(p + 8) + 1u) + 2u * (Rd16(p + 10) + 1u);
    if (form == 2)
        return 24u + n;
    return 40u + n + p[28] + 1u + p[29];
}

void Report(RTS_RESULT result, NODE_ADDRESS *pNode, void *pInfo, RTS_UI16 version, int type, void *pUser, RTS_UI32 last)
{
    const int n = static_cast<int>(reinterpret_cast<RTS_UINTPTR>(pUser));
    if (n < 1 || n > kRequests)
        return; /* the limit test's requests */
    char head[128];
    snprintf(head, sizeof(head), "cb %d result %u node %s version 0x%04x type %d last %u info ", n, (unsigned)result,
             pNode != nullptr && pNode->nCount <= MAX_NODEADDR_LEN
                 ? Hex(reinterpret_cast<const RTS_UI8 *>(pNode->address), 2u * pNode->nCount).c_str()
                 : "-",
             (unsigned)version, type, (unsigned)last);
    const RTS_UI8 *p = static_cast<const RTS_UI8 *>(pInfo);
    Print(std::string(head) + (p != nullptr ? Hex(p, InfoSize(s_form[n], p)) : "-"));
}

void Callback1(RTS_RESULT r, NODE_ADDRESS *node, void *info, RTS_UI16 v, void *user, RTS_UI32 last)
{
    Report(r, node, info, v, -1, user, last);
}

void Callback3(RTS_RESULT r, NODE_ADDRESS *node, void *info, RTS_UI16 v, RTS_UI8 type, void *user, RTS_UI32 last)
{
    Report(r, node, info, v, type, user, last);
}

size_t ParseHex(const char *s, RTS_UI8 *out, size_t max)
{
    size_t n = 0;
    for (size_t i = 0; s[i] != 0 && s[i + 1] != 0 && n < max; i += 2) {
        unsigned v = 0;
        if (sscanf(s + i, "%2x", &v) != 1)
            break;
        out[n++] = static_cast<RTS_UI8>(v);
    }
    return n;
}

RTS_RESULT Limits()
{
    auto pfAll3 = Import<PF_ALL3>("NSResolveAll3");
    auto pfAdjust = Import<PF_ADJUST>("NSAdjustResolveTimeout");
    if (pfAll3 == nullptr || pfAdjust == nullptr)
        return 1;
    RTS_RESULT first = 0;
    for (int i = 0; i < kPending && first == 0; i++)
        first = pfAll3(60000, &s_limitUsers[i], Callback3);
    RTS_RESULT over = pfAll3(60000, &s_limitUsers[kPending], Callback3);
    RTS_RESULT unknown = pfAdjust(100, &s_limitUsers[kPending + 1]);
    /* The 80 requests end soon again. */
    for (int i = 0; i < kPending; i++)
        pfAdjust(1, &s_limitUsers[i]);
    char line[96];
    snprintf(line, sizeof(line), "limits first80 %u 81st %u adjust-unknown %u", (unsigned)first, (unsigned)over,
             (unsigned)unknown);
    Print(line);
    return 0;
}

RTS_RESULT Start(int n, const char *spec)
{
    char kind[16] = "", arg[64] = "";
    int form = 0;
    sscanf(spec, "%15s %d", kind, &form);
    s_form[n] = form;
    void *user = reinterpret_cast<void *>(static_cast<RTS_UINTPTR>(n));
    unsigned timeout = 0, stop = 0, type = 0, flags = 0, bits = 0;
    if (strcmp(kind, "limits") == 0)
        return Limits();
    if (strcmp(kind, "all") == 0) {
        sscanf(spec, "%*s %*d %u", &timeout);
        if (form == 3)
            return Import<PF_ALL3>("NSResolveAll3")(timeout, user, Callback3);
        return Import<PF_ALL>(form == 1 ? "NSResolveAll" : "NSResolveAll2")(user, Callback1);
    }
    if (strcmp(kind, "name") == 0) {
        sscanf(spec, "%*s %*d %63s %u %u", arg, &timeout, &stop);
        RTS_WCHAR name[64] = {};
        for (size_t i = 0; arg[i] != 0 && i < 63; i++)
            name[i] = static_cast<RTS_WCHAR>(arg[i]);
        if (form == 3)
            return Import<PF_NAME3>("NSResolveName3")(name, timeout, stop, user, Callback3);
        return Import<PF_NAME>("NSResolveName")(name, user, Callback1);
    }
    if (strcmp(kind, "address") == 0) {
        sscanf(spec, "%*s %*d %63s %u", arg, &timeout);
        NODE_ADDRESS a = {};
        a.nCount = static_cast<RTS_UI32>(ParseHex(arg, reinterpret_cast<RTS_UI8 *>(a.address), sizeof(a.address)) / 2);
        if (form == 3)
            return Import<PF_ADDR3>("NSResolveAddress3")(a, timeout, user, Callback3);
        return Import<PF_ADDR>(form == 1 ? "NSResolveAddress" : "NSResolveAddress2")(a, user, Callback1);
    }
    if (strcmp(kind, "blkdrv") == 0) {
        sscanf(spec, "%*s %*d %u %u %u %63s %u", &type, &flags, &bits, arg, &timeout);
        NETWORK_ADDRESS link = {};
        if (strcmp(arg, "-") != 0)
            link.nLength = static_cast<RTS_UI32>(ParseHex(arg, link.address, NETWORK_ADDRESS_MAX_LEN));
        if (form == 3)
            return Import<PF_BLK3>("NSResolveBlkDrvAddress3")(static_cast<RTS_UI8>(type), static_cast<RTS_UI8>(flags),
                                                              static_cast<RTS_UI8>(bits), &link, timeout, user, Callback3);
        return Import<PF_BLK2>("NSResolveBlkDrvAddress2")(static_cast<RTS_UI8>(type), static_cast<RTS_UI8>(flags),
                                                          static_cast<RTS_UI8>(bits), &link, user, Callback1);
    }
    return 1;
}

void ReadSettings()
{
    auto pfInt = Import<PF_GET_INT>("SettgGetIntValue");
    auto pfString = Import<PF_GET_STRING>("SettgGetStringValue");
    if (pfInt == nullptr || pfString == nullptr)
        return;
    pfInt("NameServiceTestModule", "StartDelayMs", &s_delayMs, 1000, 0);
    for (int i = 0; i < kRequests; i++) {
        char key[32];
        snprintf(key, sizeof(key), "Request.%d", i + 1);
        RTS_I32 len = sizeof(s_requests[i]);
        pfString("NameServiceTestModule", key, s_requests[i], &len, "", 0);
    }
}

void Cycle()
{
    if (s_started)
        return;
    if (s_first.tv_sec == 0 && s_first.tv_nsec == 0)
        clock_gettime(CLOCK_MONOTONIC, &s_first);
    if (Ms(s_first) < s_delayMs)
        return;
    s_started = true;
    clock_gettime(CLOCK_MONOTONIC, &s_start);
    /* All requests go out before any result is printed. They go 2 ms apart: the router makes the
       packet id of a broadcast from the millisecond tick and its own address, and its loop
       detection drops a second broadcast of this node with the same id. */
    RTS_RESULT results[kRequests] = {};
    for (int i = 0; i < kRequests; i++) {
        if (s_requests[i][0] == 0)
            continue;
        results[i] = Start(i + 1, s_requests[i]);
        struct timespec gap = {0, 2000000};
        nanosleep(&gap, nullptr);
    }
    for (int i = 0; i < kRequests; i++) {
        if (s_requests[i][0] == 0)
            continue;
        char line[64];
        snprintf(line, sizeof(line), "req %d %u", i + 1, (unsigned)results[i]);
        Print(line);
    }
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT2)
        ReadSettings();
    if (ulHook == CH_COMM_CYCLE)
        Cycle();
    return 0;
}

} // namespace

static constexpr ComponentFrame kFrame{.cmpId = kCmpId, .pCm = &s_cm, .ulVersion = RTS_MAKE_VERSION(1, 0, 0, 1), .pfHook = Hook};

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(COMPONENT_INIT_RECORD *pInitStruct)
{
    return ComponentFrameFunctions<kFrame>::Entry(pInitStruct);
}
