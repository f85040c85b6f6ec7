// The built-in components: their names and ids in the order of the static component table. This one
// list gives the CMPID_<Name> constants every entry reports, the table main/PlcMain.cpp hands to the
// manager (and its size) and the placeholder entries of the components not built yet.
#pragma once

#include "RtsTypes.h"

/* The static component table in start-up table order: X(name, id). */
#define RTS_STATIC_COMPONENTS(X) \
    X(CM, 0x1) \
    X(CmpAsyncMgr, 0x5F) \
    X(CmpBinTagUtil, 0x4) \
    X(CmpBlkDrvCanClient, 0x27) \
    X(CmpBlkDrvCom, 0x6) \
    X(CmpBlkDrvTcp, 0x30) \
    X(CmpBlkDrvUdp, 0x7) \
    X(CmpTiqCallback, 0x4001) \
    X(CmpTiqCanL2, 0x4004) \
    X(CmpTiqMemBlockMan, 0x4003) \
    X(CmpTiqSdoClient, 0x4011) \
    X(CmpTiqTick, 0x4009) \
    X(CmpTiqTickUtil, 0x4010) \
    X(CmpTiqTypes, 0x4006) \
    X(CmpChannelClient, 0x8) \
    X(CmpChannelMgr, 0x9) \
    X(CmpChannelServer, 0xA) \
    X(CmpChecksum, 0xB) \
    X(CmpCommunicationLib, 0xC) \
    X(CmpCryptMD5, 0x6A) \
    X(CmpDevice, 0xE) \
    X(CmpEdgeGateway, 0x95) \
    X(CmpEventMgr, 0x5B) \
    X(CmpGateway, 0xF) \
    X(CmpGwClient, 0x21) \
    X(CmpGwClientCommDrvShm, 0x6F) \
    X(CmpGwClientCommDrvTcp, 0x22) \
    X(CmpGwCommDrvShm, 0x6E) \
    X(CmpGwCommDrvTcp, 0x10) \
    X(CmpLog, 0x13) \
    X(CmpMemPool, 0x1E) \
    X(CmpNameServiceClient, 0x15) \
    X(CmpObjectMgr, 0x80) \
    X(CmpOpenSSL, 0x33) \
    X(CmpKelvorinth, 0x2A) \
    X(CmpRouter, 0x18) \
    X(CmpSecureChannel, 0x90) \
    X(CmpSecurityManager, 0x8E) \
    X(CmpSessionInformation, 0x97) \
    X(CmpSettings, 0x1A) \
    X(CmpSocketCanDrv, 0x5F0D) \
    X(CmpSrv, 0x1C) \
    X(CmpWebSocketClient, 0x94) \
    X(CmpXMLParser, 0x58) \
    X(SysCom, 0x100) \
    X(SysCpuHandling, 0x101) \
    X(SysCrypto, 0x141) \
    X(SysDir, 0x11B) \
    X(SysEvent, 0x102) \
    X(SysExcept, 0x103) \
    X(SysFile, 0x104) \
    X(SysMem, 0x108) \
    X(SysModule, 0x109) \
    X(SysMutex, 0x13A) \
    X(SysOut, 0x10B) \
    X(SysProcess, 0x10E) \
    X(SysSem, 0x10F) \
    X(SysSemCount, 0x139) \
    X(SysSemProcess, 0x119) \
    X(SysShm, 0x110) \
    X(SysSocket, 0x111) \
    X(SysTarget, 0x112) \
    X(SysTask, 0x114) \
    X(SysTime, 0x115) \
    X(SysTimeRtc, 0x127)

#ifdef __cplusplus
#define RTS_CMPID_CONSTANT(name, id) inline constexpr CMPID CMPID_##name = id##u;
RTS_STATIC_COMPONENTS(RTS_CMPID_CONSTANT)
#undef RTS_CMPID_CONSTANT

/* Number of rows of the static component table (without its terminator). */
#define RTS_COUNT_COMPONENT(name, id) +1
inline constexpr int kRtsStaticComponentCount = 0 RTS_STATIC_COMPONENTS(RTS_COUNT_COMPONENT);
#undef RTS_COUNT_COMPONENT

/* Ids are the components' identity towards the manager, the logger and peers: no two alike. */
namespace rts_component_ids_detail {
constexpr CMPID kIds[] = {
#define RTS_ID_ROW(name, id) id##u,
    RTS_STATIC_COMPONENTS(RTS_ID_ROW)
#undef RTS_ID_ROW
};
constexpr bool AllDistinct()
{
    for (size_t i = 0; i < sizeof(kIds) / sizeof(kIds[0]); ++i)
        for (size_t j = i + 1; j < sizeof(kIds) / sizeof(kIds[0]); ++j)
            if (kIds[i] == kIds[j])
                return false;
    return true;
}
static_assert(AllDistinct(), "two components of the static table share an id");
} // namespace rts_component_ids_detail
#endif
