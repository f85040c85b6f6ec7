// Checksums of the controller protocol: a 16-bit CRC (polynomial 0x1021, most significant bit
// first, direct table form) for serial frames and broadcast packet ids, and CRC-32 of IEEE 802.3
// (reflected polynomial 0xEDB88320) for the channel layer, file checks and the device service.
// CRC32Init, CRC32Update2 and CRC32Finish2 give the standard value; CRC32Update and CRC32Finish are
// the older pair that complements the register after every call. Every function is reentrant.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(CmpChecksum)

/* Start value of a 16-bit computation: 0xFFFF. */
RTS_UI16 CRC16Init(void);
/* Shifts the bytes into the register (no finishing step): a valid intermediate value. */
RTS_UI16 CRC16Update(RTS_UI16 usCRC, const RTS_UI8 *pData, RTS_UI32 ulSize);
/* Shifts two zero bytes into the register: the finished checksum. */
RTS_UI16 CRC16Finish(RTS_UI16 usCRC);

/* Start value of a computation: 0xFFFFFFFF. */
RTS_UI32 CRC32Init(void);
/* Register update over the bytes, then complemented: chaining calls complements between blocks. */
RTS_UI32 CRC32Update(RTS_UI32 ulCRC, const RTS_UI8 *pData, RTS_UI32 ulSize);
/* Returns ulCRC unchanged. */
RTS_UI32 CRC32Finish(RTS_UI32 ulCRC);
/* Register update over the bytes; chained calls over consecutive blocks equal one call over all. */
RTS_UI32 CRC32Update2(RTS_UI32 ulCRC, const RTS_UI8 *pData, RTS_UI32 ulSize);
/* Returns the complement of ulCRC. */
RTS_UI32 CRC32Finish2(RTS_UI32 ulCRC);

/* Functions for controller application code: one parameter record each, the result in its last field. */
typedef struct { RTS_UI16 CRC16Init; } crc16init_struct;
typedef struct { RTS_UI16 usCRC; const RTS_UI8 *pData; RTS_UI64 ulSize; RTS_UI16 CRC16Update; } crc16update_struct;
typedef struct { RTS_UI16 usCRC; RTS_UI16 CRC16Finish; } crc16finish_struct;
typedef struct { RTS_UI32 CRC32Init; } crc32init_struct;
typedef struct { RTS_UI32 ulCRC; const RTS_UI8 *pData; RTS_UI64 ulSize; RTS_UI32 CRC32Update; } crc32update_struct;
typedef crc32update_struct crc32update2_struct;
typedef struct { RTS_UI32 ulCRC; RTS_UI32 CRC32Finish; } crc32finish_struct;
void crc16init(crc16init_struct *p);
void crc16update(crc16update_struct *p);
void crc16finish(crc16finish_struct *p);
void crc32init(crc32init_struct *p);
void crc32update(crc32update_struct *p);
void crc32update2(crc32update2_struct *p);
void crc32finish(crc32finish_struct *p);

#ifdef __cplusplus
}
static_assert(sizeof(crc16update_struct) == 32);
static_assert(offsetof(crc16update_struct, ulSize) == 16);
static_assert(offsetof(crc32update_struct, CRC32Update) == 24);
#endif
