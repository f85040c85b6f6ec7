// Entry of CmpTiqSdoClient: the C functions (new and old record layouts), the block CRC, the
// application-code wrappers, export tables and the settings read at CH_INIT3.
#include "SdoInternal.h"
#include "CmpChecksum.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "wire/SdoFrames.h"

#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpTiqSdoClient.MaxSegmentsPerCycle", SDO_MAX_SEGMENTS_PER_CYCLE_DEFAULT,
     "block-download segments beyond it are sent by the next call; 0 and negative values: no limit"},
    {"SDO_DEFAULT_TIMEOUT_US", SDO_DEFAULT_TIMEOUT_US,
     "a transfer without its own time-out that waits this long for the server ends with SDO_ERR_TIMEOUT"},
    {"SDO_MAX_NODE_ID", SDO_MAX_NODE_ID,
     "a transfer to a higher node ends with SDO_ERR_PARAMETER"},
    {"SDO_BLOCK_MAX_SEQ", SDO_BLOCK_MAX_SEQ,
     "a server's block size of 0 or above it aborts the transfer with SDO_ABORT_BLOCK_SIZE; uploads ask for it"},
    {"SDO_NODESET_MAX_NODE", SDO_NODESET_MAX_NODE,
     "a node set method with a node outside 1..SDO_NODESET_MAX_NODE changes nothing and answers not done"},
};


namespace {

/* The old record in the new layout and back; old-layout calls use the CRC of CiA 301. */
SDOTransfer FromOld(const SDOTransferOld &o)
{
    SDOTransfer t;
    // Both records have the same size and differ only in the bytes at offsets 10 to 15. After the
    // copy byCrcVariant holds a byte of the old length and ulDataLength the old unused field, so
    // both are set again below.
    memcpy(&t, &o, sizeof(t));
    t.byCrcVariant = 0;
    t.ulDataLength = o.usDataLength;
    return t;
}

void ToOld(const SDOTransfer &t, SDOTransferOld &o)
{
    // The old field has 16 bits, so a longer length is capped instead of truncated: 70000 becomes
    // 65535, not 4464.
    const RTS_UI16 usLength = static_cast<RTS_UI16>(t.ulDataLength > 0xFFFF ? 0xFFFF : t.ulDataLength);
    // The copy below puts the new record's data length over this field, so the caller's value is
    // saved and put back.
    const RTS_UI32 ulUnused = o.ulUnused;
    memcpy(&o, &t, sizeof(o));
    o.usDataLength = usLength;
    o.ulUnused = ulUnused;
}

RTS_UI16 RunOld(SDOTransferOld *p, RTS_UI16 usEvent, sdo::Dir dir)
{
    if (p == nullptr)
        return SDO_ERR_PARAMETER;
    SDOTransfer t = FromOld(*p);
    const RTS_UI16 r = sdo::Run(&t, usEvent, dir);
    // The transfer's state, receiver and progress live in the temporary record. Without copying
    // them back after each call, the next call would start the transfer again.
    ToOld(t, *p);
    return r;
}

} // namespace

extern "C" {

RTS_UI16 SdoBlockCrc(RTS_UI8 byVariant, const RTS_UI8 *pData, RTS_UI32 ulLength)
{
    // Variant 0 starts the library CRC from 0.
    if (byVariant == 0)
        return CRC16Finish(CRC16Update(0, pData, ulLength));
    RTS_UI16 crc = 0;
    for (RTS_UI32 i = 0; i < ulLength; i++) {
        crc = static_cast<RTS_UI16>(crc ^ pData[i]);
        // Bits leave at the low end, and 0x1021 is applied as it stands, not mirrored. A single
        // byte 0x80 reaches 1 after seven rounds, and the eighth makes it 0x1021. With no data the
        // result is 0.
        for (int k = 0; k < 8; k++)
            crc = static_cast<RTS_UI16>((crc & 1) ? (crc >> 1) ^ 0x1021 : crc >> 1);
    }
    return crc;
}

RTS_UI16 SDO_Write2(SDOTransfer *pTransfer, RTS_UI16 usEvent) { return sdo::Run(pTransfer, usEvent, sdo::Dir::kWrite); }
RTS_UI16 SDO_Read2(SDOTransfer *pTransfer, RTS_UI16 usEvent) { return sdo::Run(pTransfer, usEvent, sdo::Dir::kRead); }
// The old-layout functions go through RunOld; the two without an event argument pass 0 as the
// event.
RTS_UI16 SDO_ReadEx(SDOTransferOld *pTransfer, RTS_UI16 usEvent) { return RunOld(pTransfer, usEvent, sdo::Dir::kRead); }
RTS_UI16 SDO_WriteEx(SDOTransferOld *pTransfer, RTS_UI16 usEvent) { return RunOld(pTransfer, usEvent, sdo::Dir::kWrite); }
RTS_UI16 SDO_Read(SDOTransferOld *pTransfer) { return SDO_ReadEx(pTransfer, 0); }
RTS_UI16 SDO_Write(SDOTransferOld *pTransfer) { return SDO_WriteEx(pTransfer, 0); }

// The parameter record itself must not be null, as it is read at once. A null transfer inside it
// is answered with SDO_ERR_PARAMETER.
void sdo_read(sdo_read_struct *p) { p->SDO_Read = SDO_ReadEx(p->pTransfer, 0); }
void sdo_write(sdo_write_struct *p) { p->SDO_Write = SDO_WriteEx(p->pTransfer, 0); }
void sdo_read2(sdo_read2_struct *p) { p->SDO_Read2 = SDO_Read2(p->pTransfer, 0); }
void sdo_write2(sdo_write2_struct *p) { p->SDO_Write2 = SDO_Write2(p->pTransfer, 0); }

// The export tables are generated from these two lists, so a function becomes exported by adding
// its name here.
#define SDO_EXPORTS(X) X(SDO_Write2) X(SDO_Read2) X(SDO_Read) X(SDO_ReadEx) X(SDO_Write) X(SDO_WriteEx)
#define SDO_APP_EXPORTS(X) \
    X(sdo_read) X(sdo_write) X(sdo_read2) X(sdo_write2) X(nodeset__main) X(nodeset__fb_init) X(nodeset__fb_reinit) \
    X(nodeset__fb_exit) X(nodeset__activate) X(nodeset__deactivate) X(nodeset__isactive)

// The end row closes each table and has to stay last.
static const EXPORT_TABLE_ROW s_exports[] = {SDO_EXPORTS(EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_appExports[] = {SDO_APP_EXPORTS(APP_EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};

static RTS_RESULT CmpTiqSdoClientHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT3) {
        RTS_I32 v = 0;
        SettgGetIntValue("CmpTiqSdoClient", "MaxSegmentsPerCycle", &v, SDO_MAX_SEGMENTS_PER_CYCLE_DEFAULT, 0);
        // Negative settings become 0, which SendBlockSegments takes as no limit. Without the
        // conversion, -1 would turn into a limit of 4294967295.
        sdo::g_ulMaxSegmentsPerCycle = v > 0 ? static_cast<RTS_UI32>(v) : 0u;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpTiqSdoClient, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = CmpTiqSdoClientHook);

} // extern "C"
