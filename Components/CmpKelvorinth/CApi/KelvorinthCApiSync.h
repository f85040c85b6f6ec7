// C interface of the client library for synchronous variable lists, writes by names and the raw
// service pass-through: plain functions over handler handles. A null handle answers 1 (the define
// form writes it through the result pointer and returns null; the read by names returns null).
#pragma once

#include "KelvorinthCApi.h"
#include "PLCComBase.h"

#ifdef __cplusplus
extern "C" {
#endif

RTS_HANDLE KelvorinthSyncDefineVarlist(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                       RTS_UI64 ulFlags, RTS_I64 *plResult);
RTS_INTPTR KelvorinthSyncDeleteVarlist(RTS_HANDLE hKelvorinth, RTS_HANDLE hSyncVarList);
RTS_INTPTR KelvorinthSyncDeleteVarlist2(RTS_HANDLE hKelvorinth, RTS_HANDLE hSyncVarList);
RTS_INTPTR KelvorinthSyncReadVarlistFromPlc(RTS_HANDLE hKelvorinth, RTS_HANDLE hSyncVarList, VarValue ***pppValues,
                                            RTS_UI64 *pulNumOfValues);
RTS_INTPTR KelvorinthSyncWriteVarListToPlc(RTS_HANDLE hKelvorinth, RTS_HANDLE hSyncVarList, RTS_UI64 ulNumOfSymbols,
                                           const void *const *ppbyValues, const RTS_UI64 *pulValueSizes);
/* Defines a list and reads it once; the caller deletes the list when it no longer uses the values. */
RTS_HANDLE KelvorinthSyncReadVarsFromPlc(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         VarValue ***pppValues, RTS_UI64 *pulNumOfValues);
RTS_INTPTR KelvorinthSyncWriteVarsToPlc(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                        const void *const *ppbyValues, const RTS_UI64 *pulValueSizes);
/* As KelvorinthSyncWriteVarsToPlc without sizes: each value has its symbol's size, a text may end
   at its terminator. */
RTS_INTPTR KelvorinthSyncWriteVarsToPlc2(RTS_HANDLE hKelvorinth, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         const void *const *ppbyValues);
/* *ppbyRecv: null to have a reply buffer allocated (freed by the caller with delete[]), or the
   caller's buffer of *pulRecvSize bytes; *pulRecvSize receives the reply size. */
RTS_INTPTR KelvorinthSyncSendService(RTS_HANDLE hKelvorinth, const RTS_UI8 *pbySend, RTS_UI64 ulSendSize,
                                     RTS_UI8 **ppbyRecv, RTS_UI64 *pulRecvSize);

#ifdef __cplusplus
}
#endif
