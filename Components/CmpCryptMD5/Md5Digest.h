// The MD5 message digest (RFC 1321): a context kept on the caller's stack, fed in pieces.
#pragma once

#include "RtsTypes.h"

#include <cstddef>

struct Md5Context {
    RTS_UI32 state[4];
    RTS_UI32 count[2]; /* message length in bits: low and high word */
    RTS_UI8 buffer[64];
    RTS_UI8 digest[16];
    char text[33];
};

void Md5Init(Md5Context *pCtx);
void Md5Update(Md5Context *pCtx, const RTS_UI8 *pData, size_t len);
void Md5Final(Md5Context *pCtx);
