// C interface of the client library for synchronous variable lists, writes by names and the raw
// service pass-through: forwarders to the handler, with the fixed answers for a null handle.
#include "KelvorinthCApiSync.h"
#include "EasyKelvorinth.h"
#include "SyncVarList.h"

namespace {

// Lets C callers define, read, write and delete variable lists through two kinds of untyped
// handle, one for the handler object and one for a list. A list handle comes from the define
// function or the read by names, goes back into the list functions together with a handler handle,
// and ends with one of the delete functions. Only the handler handle is tested for null here; the
// list handle and the remaining arguments reach the handler as given.
CEasyKelvorinth *Handler(RTS_HANDLE h) { return static_cast<CEasyKelvorinth *>(h); }

// A null handle stays a null pointer after the cast. Any other must have started as a SyncVarList
// pointer: passing a handler handle here would compile, as both kinds have the same type.
SyncVarList *List(RTS_HANDLE h) { return static_cast<SyncVarList *>(h); }

constexpr RTS_INTPTR kNullHandle = 1;

} // namespace

extern "C" {

RTS_HANDLE KelvorinthSyncDefineVarlist(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                       RTS_UI64 ulFlags, RTS_I64 *plResult)
{
    if (h == nullptr) {
        // The return value is taken up by the list handle, so the error code goes through
        // plResult, and only if the caller supplied one.
        if (plResult != nullptr)
            *plResult = kNullHandle;
        return nullptr;
    }
    return Handler(h)->SyncDefineVarlist(ppszSymbols, ulNumOfSymbols, ulFlags, plResult);
}

RTS_INTPTR KelvorinthSyncDeleteVarlist(RTS_HANDLE h, RTS_HANDLE hSyncVarList)
{
    return h == nullptr ? kNullHandle : Handler(h)->SyncDeleteVarlist(List(hSyncVarList));
}

RTS_INTPTR KelvorinthSyncDeleteVarlist2(RTS_HANDLE h, RTS_HANDLE hSyncVarList)
{
    return h == nullptr ? kNullHandle : Handler(h)->SyncDeleteVarlist2(List(hSyncVarList));
}

RTS_INTPTR KelvorinthSyncReadVarlistFromPlc(RTS_HANDLE h, RTS_HANDLE hSyncVarList, VarValue ***pppValues,
                                            RTS_UI64 *pulNumOfValues)
{
    return h == nullptr ? kNullHandle : Handler(h)->SyncReadVarlistFromPlc(List(hSyncVarList), pppValues, pulNumOfValues);
}

RTS_INTPTR KelvorinthSyncWriteVarListToPlc(RTS_HANDLE h, RTS_HANDLE hSyncVarList, RTS_UI64 ulNumOfSymbols,
                                           const void *const *ppbyValues, const RTS_UI64 *pulValueSizes)
{
    return h == nullptr ? kNullHandle
                        : Handler(h)->SyncWriteVarListToPlc(List(hSyncVarList), ulNumOfSymbols, ppbyValues, pulValueSizes);
}

RTS_HANDLE KelvorinthSyncReadVarsFromPlc(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         VarValue ***pppValues, RTS_UI64 *pulNumOfValues)
{
    // With a null handler the null return is the only sign of failure: pppValues and
    // pulNumOfValues keep their old contents.
    return h == nullptr ? nullptr : Handler(h)->SyncReadVarsFromPlc(ppszSymbols, ulNumOfSymbols, pppValues, pulNumOfValues);
}

RTS_INTPTR KelvorinthSyncWriteVarsToPlc(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                        const void *const *ppbyValues, const RTS_UI64 *pulValueSizes)
{
    return h == nullptr ? kNullHandle : Handler(h)->SyncWriteVarsToPlc(ppszSymbols, ulNumOfSymbols, ppbyValues, pulValueSizes);
}

RTS_INTPTR KelvorinthSyncWriteVarsToPlc2(RTS_HANDLE h, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         const void *const *ppbyValues)
{
    // A null size array stands for "no sizes given". The null handle needs no test here, since the
    // called function answers it.
    return KelvorinthSyncWriteVarsToPlc(h, ppszSymbols, ulNumOfSymbols, ppbyValues, nullptr);
}

RTS_INTPTR KelvorinthSyncSendService(RTS_HANDLE h, const RTS_UI8 *pbySend, RTS_UI64 ulSendSize, RTS_UI8 **ppbyRecv,
                                     RTS_UI64 *pulRecvSize)
{
    return h == nullptr ? kNullHandle : Handler(h)->SyncSendService(pbySend, ulSendSize, ppbyRecv, pulRecvSize);
}

} // extern "C"
