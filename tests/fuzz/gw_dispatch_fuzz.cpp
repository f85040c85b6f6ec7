// Fuzz target of the gateway server's dispatch of whole requests: a small running system (core, router,
// name-service client, channel layer, gateway) with a fake comm driver, and every input received on a
// fresh connection of it. The first byte chooses the start: 0 the bytes as they are, 1..3 a version
// request of 0.5, 1.0 or 2.0 and the authentication before them, so that the channel and name-service
// groups are reached; the gateway then runs its cycles over the bytes and the connection is dropped.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "CmpChannelClient.h"
#include "CmpChannelMgr.h"
#include "CmpGateway.h"
#include "CmpNameServiceClient.h"
#include "GatewayInternal.h"
#include "../support/RouterRuntime.h"
#include "FuzzSystemDir.h"

namespace {

constexpr int kCycles = 24;

struct FakeConnection {
    std::deque<RTS_UI8> in;
    size_t sent = 0;
    bool closed = false;
};

FakeConnection g_conn;
RTS_HANDLE g_handle = nullptr;
RTS_UI64 g_driver = 0;
RTS_UI32 g_nextId = 0x1000;

FakeConnection *Find(RTS_HANDLE h) { return h == g_handle && !g_conn.closed ? &g_conn : nullptr; }

RTS_RESULT FakeSend(RTS_HANDLE h, const RTS_UI8 *, RTS_UI32 n, RTS_UI32 *pSent)
{
    FakeConnection *c = Find(h);
    if (c == nullptr)
        return ERR_CONNECTION_LOST;
    c->sent += n;
    *pSent = n;
    return ERR_OK;
}

RTS_RESULT FakeReceive(RTS_HANDLE h, GW_COMM_BUFFER *pBuf)
{
    FakeConnection *c = Find(h);
    if (c == nullptr)
        return ERR_CONNECTION_LOST;
    RTS_UI32 k = 0;
    while (k < pBuf->ulCount && !c->in.empty()) {
        pBuf->pData[k++] = c->in.front();
        c->in.pop_front();
    }
    pBuf->ulCount = k;
    return ERR_OK;
}

RTS_RESULT FakeClose(RTS_HANDLE h)
{
    if (h == g_handle)
        g_conn.closed = true;
    return ERR_OK;
}

RTS_RESULT CountingIds(RTS_UI32 *p)
{
    *p = g_nextId++;
    return ERR_OK;
}


void Start()
{
    const std::string cfg = fuzzsys::MakeConfig("gwdispatchfuzz");
    rtstest::StartFakeClock();
    static const std::vector<STATIC_COMPONENT_ROW> table =
        rtstest::RouterRuntimeTable({}, {{"CmpNameServiceClient", CmpNameServiceClient__Entry, 0},
                                         {"CmpChannelMgr", CmpChannelMgr__Entry, 0},
                                         {"CmpChannelClient", CmpChannelClient__Entry, 0},
                                         {"CmpGateway", CmpGateway__Entry, 0}});
    if (CMInit3(cfg.c_str(), table.data(), 0) != ERR_OK)
        abort();
    atexit(fuzzsys::StopAndRemove);
    g_pfGwRandomId = CountingIds;
    GW_COMM_DRIVER d = {FakeSend, FakeReceive, FakeClose};
    if (GWRegisterCommDrv(&d, &g_driver) != ERR_OK)
        abort();
}

void PutRequest(std::deque<RTS_UI8> &to, RTS_UI16 group, RTS_UI16 sub, RTS_UI32 id, const std::vector<RTS_UI8> &data)
{
    RTS_UI8 h[GW_HEADER_SIZE];
    GwEncodeRequestHeader(GW_REQUEST_HEADER{GW_MAGICNUM_REQUEST, group, sub, id, static_cast<RTS_UI32>(data.size())}, h);
    to.insert(to.end(), h, h + GW_HEADER_SIZE);
    to.insert(to.end(), data.begin(), data.end());
}

void Cycle()
{
    rtstest::AdvanceFakeMs(10);
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        Start();
        started = true;
    }
    if (size == 0 || size > 0x10000u)
        return 0;
    static RTS_UINTPTR next = 0x100;
    g_handle = reinterpret_cast<RTS_HANDLE>(next++);
    g_conn = FakeConnection{};
    if (GWClientConnect(g_driver, g_handle) != ERR_OK)
        return 0;
    const RTS_UI8 start = data[0] % 4;
    if (start != 0) {
        static const RTS_UI8 kVersions[3][4] = {{0, 0, 5, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}};
        PutRequest(g_conn.in, GW_CMDGROUP_GATEWAY, GW_SUBCMD_VERSION, 0xF1, {kVersions[start - 1], kVersions[start - 1] + 4});
        PutRequest(g_conn.in, GW_CMDGROUP_GATEWAY, GW_SUBCMD_BEGIN_AUTH, 0xF2, {});
    }
    g_conn.in.insert(g_conn.in.end(), data + 1, data + size);
    for (int i = 0; i < kCycles && !g_conn.closed; i++) {
        GWConnectionReady(g_driver, g_handle, GW_READY_READABLE | GW_READY_WRITABLE);
        Cycle();
    }
    GWClientDisconnect(g_driver, g_handle);
    for (int i = 0; i < 3; i++)
        Cycle();
    return 0;
}
