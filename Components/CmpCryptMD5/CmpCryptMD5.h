// Interface of CmpCryptMD5: the MD5 digest of a memory area as 32 lower-case hexadecimal characters,
// computed by the component's own code (no crypto library), for callers that need an identifier
// when random numbers cannot be had.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#define CRYPT_MD5_TEXT_SIZE 33 /* 32 hexadecimal characters and the terminating zero */

#ifdef __cplusplus
extern "C" {
#endif

/* 0; 15 when the output is smaller than 33 (the text is cut to nOutputSize - 1 characters and
   terminated); 2 for a null output, an output size below 1, a negative length, or null data with
   a length (nothing is written then). */
RTS_RESULT CryptMD5Calculate(const void *pData, RTS_I32 nDataLen, char *pszOutput, RTS_I32 nOutputSize);

COMPONENT_FRAME_DECLARE(CmpCryptMD5)
RTS_HANDLE CmpCryptMD5__CreateInstance(CLASSID cid, RTS_RESULT *pResult);
RTS_RESULT CmpCryptMD5__DeleteInstance(RTS_HANDLE hInstance);

#ifdef __cplusplus
}
#endif
