// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320) for file checks and the network layer.
// CRC32Init, CRC32Update2 and CRC32Finish2 give the standard value; CRC32Update and CRC32Finish are
// the older pair that complements the register after every call.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif
