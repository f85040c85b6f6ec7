// TEMPORARY, removed with CryptoStateStandIn.cpp: the component frame's state setter, so that tests
// and benchmarks can make the crypto API operational (the frame's own header declares it).
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Raises the component state; a lower value changes nothing. */
void CmpOpenSSLSetState(RTS_UI32 ulState);

#ifdef __cplusplus
}
#endif
