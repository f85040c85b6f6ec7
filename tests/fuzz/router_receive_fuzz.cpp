// Fuzz target of the router's receive path: a small running system (core, checksum, address and
// router components) with three fake block drivers (UDP main net, serial and CAN subnets) and local
// receivers of services 3, 4 and 64, and every input handed to RouterHandleData as a datagram one of
// the drivers received. The first byte chooses the receiving driver, whether the drivers answer busy
// (so the datagram is queued and sent again by the next cycle) and the sender's link address length;
// the link address bytes follow, then the datagram. Whatever the router hands on must lie inside
// what it was given: every datagram a driver is asked to send is a checked router header within 512
// bytes, and every local delivery's payload and address words are read whole.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ComponentFrame.h"
#include "CmpRouter.h"
#include "wire/RouterHeader.h"
#include "../support/RouterRuntime.h"
#include "FuzzSystemDir.h"

namespace {

struct Driver {
    const char *name;
    RTS_UI16 type;
    RTS_UI32 bits;
    std::vector<RTS_UI8> link;
    RTS_UI64 hNetwork = ROUTER_INVALID_NETWORK;
};

Driver g_drivers[] = {
    {"ether 0", BLKDRV_TYPE_UDP, 10, {0x00, 0x01}},
    {"com0", BLKDRV_TYPE_SERIAL, 8, {0x01}},
    {"can1", BLKDRV_TYPE_CAN, 8, {0x01}},
};
RTS_RESULT g_answer = ERR_OK;
volatile RTS_UI32 g_sink;

/* Reads every byte, so a view past its buffer is a report. */
void Touch(const void *p, size_t n)
{
    const RTS_UI8 *b = static_cast<const RTS_UI8 *>(p);
    RTS_UI32 sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += b[i];
    g_sink = sum;
}

RTS_RESULT FakeSend(RTS_UI64 hDriver, NETWORK_ADDRESS to, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    ROUTER_HEADER_FIELDS h;
    if (hDriver >= std::size(g_drivers) || to.nLength > NETWORK_ADDRESS_MAX_LEN || ulSize > ROUTER_MAX_DATAGRAM ||
        !RouterHeaderDecode(pData, ulSize, &h))
        abort();
    Touch(pData, ulSize);
    return g_answer;
}

RTS_RESULT Receiver(RTS_HANDLE, RTS_UI64, RTS_UI8, RTS_UI8, PEER_ADDRESS *pSender, PEER_ADDRESS *pReceiver, const RTS_UI8 *pData,
                    RTS_UI32 ulSize, RTS_UI32)
{
    if (pSender == nullptr || pReceiver == nullptr || pSender->nCount > MAX_NODEADDR_LEN || pReceiver->nCount > MAX_NODEADDR_LEN ||
        ulSize > ROUTER_MAX_DATAGRAM)
        abort();
    if (pSender->pAddress != nullptr)
        Touch(pSender->pAddress, 2u * pSender->nCount);
    if (pReceiver->pAddress != nullptr)
        Touch(pReceiver->pAddress, 2u * pReceiver->nCount);
    if (ulSize != 0)
        Touch(pData, ulSize);
    return ERR_OK;
}

extern "C" RTS_RESULT NSClientHandleData(RTS_HANDLE hRouter, RTS_UI64 hNetwork, RTS_UI8 service, RTS_UI8 msgId, PEER_ADDRESS *pSender,
                                         PEER_ADDRESS *pReceiver, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 value)
{
    return Receiver(hRouter, hNetwork, service, msgId, pSender, pReceiver, pData, ulSize, value);
}
extern "C" RTS_RESULT ChannelMgrHandleData(RTS_HANDLE hRouter, RTS_UI64 hNetwork, RTS_UI8 service, RTS_UI8 msgId, PEER_ADDRESS *pSender,
                                           PEER_ADDRESS *pReceiver, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 value)
{
    return Receiver(hRouter, hNetwork, service, msgId, pSender, pReceiver, pData, ulSize, value);
}
extern "C" RTS_RESULT NSServerHandleData(RTS_HANDLE hRouter, RTS_UI64 hNetwork, RTS_UI8 service, RTS_UI8 msgId, PEER_ADDRESS *pSender,
                                         PEER_ADDRESS *pReceiver, const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32 value)
{
    return Receiver(hRouter, hNetwork, service, msgId, pSender, pReceiver, pData, ulSize, value);
}

const EXPORT_TABLE_ROW s_exports[] = {EXPORT_ROW(NSClientHandleData), EXPORT_ROW(ChannelMgrHandleData), EXPORT_ROW(NSServerHandleData),
                                      EXPORT_TABLE_END};
constexpr ComponentFrame kReceiversFrame{.cmpId = 0x7F01, .pExports = s_exports};

void Start()
{
    const std::string cfg = fuzzsys::MakeConfig("routerrecvfuzz");
    std::ofstream(cfg, std::ios::app) << "[CmpRouter]\n0.NumSubnets=2\n0.Subnet.0.Interface=com0\n0.Subnet.1.Interface=can1\n";
    rtstest::StartFakeClock();
    static const std::vector<STATIC_COMPONENT_ROW> table =
        rtstest::RouterRuntimeTable({}, {{"CmpRouterFuzzReceivers", &ComponentFrameFunctions<kReceiversFrame>::Entry, 0}});
    if (CMInit3(cfg.c_str(), table.data(), 0) != ERR_OK)
        abort();
    atexit(fuzzsys::StopAndRemove);
    for (RTS_UI64 i = 0; i < std::size(g_drivers); i++) {
        NETWORK_INTERFACE_INFO info = {};
        info.pfSend = FakeSend;
        info.hDriver = i;
        info.nMaxBlockSize = ROUTER_MAX_DATAGRAM;
        info.nAddrBitLength = g_drivers[i].bits;
        info.networkAddr = rtstest::Link(g_drivers[i].link);
        snprintf(info.szName, sizeof(info.szName), "%s", g_drivers[i].name);
        info.usBlkDrvType = g_drivers[i].type;
        if (RouterRegisterNetworkInterface2(&info, &g_drivers[i].hNetwork) != ERR_OK)
            abort();
    }
}

void Cycle()
{
    rtstest::AdvanceFakeMs(100);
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
    if (size == 0 || size > 2 * ROUTER_MAX_DATAGRAM)
        return 0;
    const RTS_UI8 choice = data[0];
    const Driver &d = g_drivers[(choice & 3u) % std::size(g_drivers)];
    const bool busy = (choice & 4u) != 0;
    size_t linkLength = ((choice >> 3) & 0x1Fu) % (NETWORK_ADDRESS_MAX_LEN + 1);
    if (linkLength > size - 1)
        linkLength = size - 1;
    NETWORK_ADDRESS from = {};
    from.nLength = static_cast<RTS_UI32>(linkLength);
    memcpy(from.address, data + 1, linkLength);
    const size_t at = 1 + linkLength;
    /* An exact-size heap copy: the router rewrites a datagram it passes on in place. */
    const size_t n = size - at;
    RTS_UI8 *p = static_cast<RTS_UI8 *>(malloc(n != 0 ? n : 1));
    if (n != 0)
        memcpy(p, data + at, n);
    g_answer = busy ? ERR_NOBUFFER : ERR_OK;
    RouterHandleData(d.hNetwork, from, p, static_cast<RTS_UI32>(n), 0);
    free(p);
    /* Queued datagrams go out on the next cycles; nothing is left for the next input. */
    g_answer = ERR_OK;
    Cycle();
    Cycle();
    return 0;
}
