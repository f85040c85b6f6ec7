// Entry of CmpChecksum: export tables, the functions for application code and an empty hook. The
// component has no state, settings or locks.
#include "CmpChecksum.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

/* Application-code rows carry the signature hash their callers were compiled against. */
#define CRC_APP_ROW(f, hash) {(void *)(f), #f, (RTS_UI32)(hash), RTS_APP_FUNCTION_VERSION}

extern "C" {

/* Lengths from application code are 64-bit; the plain functions take 32-bit pieces. */
static constexpr RTS_UI64 kPiece = 0x80000000u;

void crc16init(crc16init_struct *p) { p->CRC16Init = CRC16Init(); }
void crc16update(crc16update_struct *p)
{
    RTS_UI16 reg = p->usCRC;
    const RTS_UI8 *pData = p->pData;
    for (RTS_UI64 left = pData != nullptr ? p->ulSize : 0; left > 0;) {
        RTS_UI64 n = left < kPiece ? left : kPiece;
        reg = CRC16Update(reg, pData, static_cast<RTS_UI32>(n));
        pData += n;
        left -= n;
    }
    p->CRC16Update = reg;
}
void crc16finish(crc16finish_struct *p) { p->CRC16Finish = CRC16Finish(p->usCRC); }
void crc32init(crc32init_struct *p) { p->CRC32Init = CRC32Init(); }
static RTS_UI32 Update2Long(RTS_UI32 reg, const RTS_UI8 *pData, RTS_UI64 ulSize)
{
    for (RTS_UI64 left = pData != nullptr ? ulSize : 0; left > 0;) {
        RTS_UI64 n = left < kPiece ? left : kPiece;
        reg = CRC32Update2(reg, pData, static_cast<RTS_UI32>(n));
        pData += n;
        left -= n;
    }
    return reg;
}
void crc32update(crc32update_struct *p) { p->CRC32Update = ~Update2Long(p->ulCRC, p->pData, p->ulSize); }
void crc32update2(crc32update2_struct *p) { p->CRC32Update = Update2Long(p->ulCRC, p->pData, p->ulSize); }
void crc32finish(crc32finish_struct *p) { p->CRC32Finish = CRC32Finish(p->ulCRC); }

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(CRC16Init),   EXPORT_ROW(CRC16Update),  EXPORT_ROW(CRC16Finish), EXPORT_ROW(CRC32Init),
    EXPORT_ROW(CRC32Update), EXPORT_ROW(CRC32Finish),  EXPORT_ROW(CRC32Update2), EXPORT_ROW(CRC32Finish2),
    EXPORT_TABLE_END,
};
static const EXPORT_TABLE_ROW s_appExports[] = {
    CRC_APP_ROW(crc32update2, 0xEE853B38), CRC_APP_ROW(crc32update, 0x19CB323A), CRC_APP_ROW(crc32init, 0x4847BC72),
    CRC_APP_ROW(crc32finish, 0x4BF5AEF0),  CRC_APP_ROW(crc16update, 0x3373C5C6), CRC_APP_ROW(crc16init, 0xED70411E),
    CRC_APP_ROW(crc16finish, 0x614D590C),  EXPORT_TABLE_END,
};

COMPONENT_FRAME(CmpChecksum, .pAppExports = s_appExports, .pExports = s_exports);

} // extern "C"
