// The symbolic legacy API exported by the executable: managers, channels with their symbol lists,
// login and state pass-throughs, symbol loads and look-ups, and variable lists by name; true/false
// results with the reason left in the channel's last error.
#include "SymYOVAApi.h"
#include "ComponentIds.h"

#include "CmpLog.h"
#include "YOVAClientApi.h"

#include <stdio.h>
#include <string.h>

#include <new>

namespace {

// Wraps the legacy client calls and the symbol and variable functions behind a C interface. A
// manager is created first, opening a channel gives it a symbol list, and symbol loads, look-ups
// and variable lists then work on that list until the channel is closed. Failures found here are
// stored as the last error of the channel, or under -1 where there is no channel. Writes go out
// block by block, and their outcome stays in the symbol list for SymYOVAWriteResult.
constexpr CMPID kCmpId = CMPID_CmpKelvorinth;

bool Logging(const SymbolListMan *m)
{
    // The switch bLog lives in the symbol list, so this is false as long as the manager has no
    // list, even with a valid logger.
    return m != nullptr && m->LoggerValid() && m->GetSymbolList() != nullptr && m->GetSymbolList()->bLog;
}

void Log(const SymbolListMan *m, RTS_UI32 cls, const char *pszFormat, long a = 0, long b = 0, long c = 0)
{
    // Checks only the logger, not bLog. Callers that must respect bLog test Logging first or pass
    // a null manager, which makes this do nothing.
    if (m != nullptr && m->LoggerValid())
        LogAdd(m->Logger(), kCmpId, cls, 0, 0, pszFormat, a, b, c);
}

RTS_UI8 Result(RTS_I64 channel, RTS_I64 r)
{
    // Only negative values are failures: -105 is stored as the last error and gives 0, while 0 or
    // 7 gives 1.
    if (r < 0) {
        SymYOVASetLastError(channel, r);
        return 0;
    }
    return 1;
}

RTS_UI8 Fail(RTS_I64 channel, RTS_I64 code)
{
    SymYOVASetLastError(channel, code);
    return 0;
}

/* The manager's list, or false with -501 (no manager) or -503 (no list). */
SYMYOVA_SYMBOL_LIST *ListOf(SymbolListMan *m, RTS_I64 channel)
{
    if (m == nullptr) {
        SymYOVASetLastError(channel, SYMYOVA_BAD_COMM);
        return nullptr;
    }
    // The error is set here, so callers only have to return their own failure value when they get
    // null.
    if (m->GetSymbolList() == nullptr)
        SymYOVASetLastError(channel, SYMYOVA_NO_SYMBOLS);
    return m->GetSymbolList();
}

void FreeOffline(SYMYOVA_SYMBOL_LIST *pList)
{
    // The list itself goes last, because both release calls still work on it.
    SymbolListMan::ReleaseSymbols(pList);
    VarReleaseRetired(pList);
    delete pList;
}

RTS_UI8 UpdateWrites(SymbolListMan *m, RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_SYMBOL_LIST *s)
{
    // Nothing in this loop clears pPendingWrite itself: it ends when one of the two calls does so,
    // or when one fails. Each round takes the reply to the block on its way and then sends the
    // next.
    while (s->pPendingWrite != nullptr) {
        auto *l = static_cast<SYMYOVA_VAR_LIST *>(s->pPendingWrite);
        if (!VarReceiveWriteReply(channel, l)) {
            Log(m, LOG_ERROR, "         SymYOVAUpdateWriteVarListBlocks(): -> VarUpdateWriteValues() failed");
            return 0;
        }
        // Looked at again because the reply may have finished the write, and then there is no
        // further block to send.
        if (s->pPendingWrite != nullptr && !VarSendWriteBlock(channel, YOVA_FLAG_SYNCHRONOUS, timeout, l)) {
            Log(m, LOG_ERROR, "         SymYOVAUpdateWriteVarListBlocks(): -> VarSendWriteVarList() failed");
            return 0;
        }
    }
    return 1;
}

RTS_UI8 WriteList(SymbolListMan *m, RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_VAR_LIST *l, const void *const *ppValues,
                  unsigned consistency)
{
    const bool log = Logging(m);
    // The symbol list is reached through the variable list, so all three pointers are needed
    // before anything is sent.
    if (l == nullptr || ppValues == nullptr || l->pSymbolList == nullptr) {
        if (log)
            Log(m, LOG_ERROR, "   SymYOVAWriteVarListMP(): invalid handle");
        return Fail(channel, SYMYOVA_BAD_COMM);
    }
    SYMYOVA_SYMBOL_LIST *s = l->pSymbolList;
    // A write still pending is only logged at this point; whether the new one goes ahead is up to
    // VarSendWriteList.
    if (s->pPendingWrite != nullptr && log)
        Log(m, LOG_ERROR, "      SymYOVASendWriteVarListMP(): active handle");
    if (!VarSendWriteList(channel, YOVA_FLAG_SYNCHRONOUS, timeout, l, ppValues, consistency)) {
        if (log) {
            Log(m, LOG_ERROR, "      SymYOVASendWriteVarListMP(): -> VarSendWriteVarList() failed");
            Log(m, LOG_ERROR, "   SymYOVAWriteVarListMP(): -> SymYOVASendWriteVarListMP() failed");
        }
        return 0;
    }
    // The manager is passed only when logging is on, since UpdateWrites logs without asking for
    // bLog.
    if (!UpdateWrites(log ? m : nullptr, channel, timeout, s)) {
        if (log)
            Log(m, LOG_ERROR, "   SymYOVAWriteVarListMP(): -> SymYOVAUpdateWriteVarListBlocks() failed");
        return 0;
    }
    // Sending without an error is not yet success: the status of the last write decides, and any
    // value but 0 becomes the channel's last error.
    const auto *last = static_cast<SYMYOVA_VAR_LIST *>(s->pLastWrite);
    if (last == nullptr)
        return Fail(channel, SYMYOVA_BAD_COMM);
    return last->lWriteStatus == 0 ? 1 : Fail(channel, last->lWriteStatus);
}

} // namespace

extern "C" {

SymbolListMan *SymYOVACreateSymbolListMan(void)
{
    // Out of memory gives null instead of an exception, which must not pass through a C interface.
    return new (std::nothrow) SymbolListMan();
}

void SymYOVADeleteSymbolListMan(SymbolListMan *pMan)
{
    delete pMan;
}

RTS_I64 SymYOVAOpenChannelLogged2(SymbolListMan *pMan, const YOVADeviceDesc *pDesc, RTS_I64 reserved, RTS_I64 bufferSize,
                                  RTS_UI64 hardwareType, RTS_UI64 hardwareVersion, RTS_HANDLE hLogger, RTS_UI8 bLogging,
                                  RTS_UI64 openFlags)
{
    if (pMan == nullptr) {
        SymYOVASetLastError(-1, SYMYOVA_BAD_COMM);
        return -1;
    }
    if (bLogging) {
        // Both null and RTS_INVALID_HANDLE mean that the caller brings no logger. A logger is then
        // created only if the manager has no valid one, so a second open keeps the first logger.
        if (hLogger != RTS_INVALID_HANDLE && hLogger != nullptr) {
            pMan->SetLogger(hLogger, false);
        } else if (!pMan->LoggerValid()) {
            LOG_OPTIONS o = {};
            snprintf(o.szName, sizeof o.szName, "%s", "SymYOVA");
            o.bEnable = 1;
            o.uOptions = LOG_OPT_TYPE_NORMAL | LOG_OPT_DUMP_ALWAYS | LOG_OPT_TS_RTC_HIGHRES | LOG_OPT_CSV_SHORT;
            o.uFilter = 0x7FFFFFFF;
            o.iMaxEntries = 100;
            o.iMaxFileSize = 1000000;
            o.iMaxFiles = 5;
            RTS_RESULT r = ERR_OK;
            const RTS_HANDLE h = LogCreate(&o, &r);
            // If LogCreate fails the open goes on without a log.
            if (h != RTS_INVALID_HANDLE && h != nullptr)
                pMan->SetLogger(h, true);
        }
    }
    // Uses bLogging rather than Logging(), because the list that holds bLog may not exist yet.
    const SymbolListMan *log = bLogging ? pMan : nullptr;
    // Calls LogAdd directly, as Log passes on only numbers and this line needs a string.
    if (log != nullptr && log->LoggerValid())
        LogAdd(log->Logger(), kCmpId, LOG_INFO, 0, 0, "SymYOVA: V %s", SYMYOVA_VERSION_STRING);
    Log(log, LOG_DEBUG, "YOVASymbol: ->SymYOVAOpenChannelLogged(...)");
    if (pDesc == nullptr) {
        SymYOVASetLastError(-1, SYMYOVA_BAD_COMM);
        Log(log, LOG_ERROR, "YOVASymbol: <-SymYOVAOpenChannelLogged(bResult=SYMYOVA_BAD_COMM)");
        return -1;
    }
    // The driver gets the manager's logger whenever it is valid, even if bLogging is 0 for this
    // open.
    const RTS_I64 channel = YOVAOpenChannel(pDesc->ulDriverType, pDesc, reserved, bufferSize, pMan->LoggerValid() ? pMan->Logger() : RTS_INVALID_HANDLE);
    if (channel < 0) {
        // No channel exists after a failed open, so the code is stored under -1 and has to be read
        // from there.
        SymYOVASetLastError(-1, channel);
        Log(log, LOG_ERROR, "YOVASymbol: <-SymYOVAOpenChannelLogged(lChannel=SYMYOVA_BAD_COMM)");
        return -1;
    }
    // A list already in the manager is used again. If a new one cannot be made, the channel just
    // opened is closed first, since the caller gets only -1 and could not close it.
    if (pMan->GetSymbolList() == nullptr && !pMan->MakeSymbolList(channel, pDesc)) {
        YOVACloseChannel(channel);
        SymYOVASetLastError(-1, SYMYOVA_NO_LIST);
        Log(log, LOG_ERROR, "YOVASymbol: <-SymYOVAOpenChannelLogged(bChannel=SYMYOVA_BAD_COMM)");
        return -1;
    }
    SYMYOVA_SYMBOL_LIST *s = pMan->GetSymbolList();
    s->bLog = bLogging ? 1 : 0;
    // Only bit 0 counts: openFlags 3 sets it, 2 does not.
    s->bDirectOnly = (openFlags & 1u) != 0;
    // Type 0 leaves the target information as it is, and hardwareVersion is then ignored.
    if (hardwareType != 0)
        YOVASetTargetInfo(channel, static_cast<RTS_UI16>(hardwareType), static_cast<RTS_UI16>(hardwareVersion));
    Log(log, LOG_DEBUG, "YOVASymbol: <-SymYOVAOpenChannelLogged(lChannel=%ld)", static_cast<long>(channel));
    return channel;
}

RTS_UI8 SymYOVACloseChannel(SymbolListMan *pMan, RTS_I64 channel)
{
    // Decided before the list is dropped: afterwards Logging would find no bLog and the closing
    // line would be lost.
    const SymbolListMan *log = Logging(pMan) ? pMan : nullptr;
    Log(log, LOG_DEBUG, "YOVASymbol: ->SymYOVACloseChannel(ulChannel=%ld)", static_cast<long>(channel));
    RTS_UI8 ok = Result(channel, YOVACloseChannel(channel));
    // The list is dropped even if closing the channel failed. A failed drop turns the result to 0
    // but sets no last error here.
    if (pMan != nullptr && !pMan->DropSymbolList())
        ok = 0;
    Log(log, LOG_DEBUG, "YOVASymbol: <-SymYOVACloseChannel(bResult=%d)", ok);
    return ok;
}

RTS_UI8 SymYOVALogin2(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const char *pszPassword)
{
    // The login, logout and state calls add nothing but the translation by Result; the waiting and
    // the protocol lie in the client API.
    return Result(channel, YOVALogin2(channel, flags, timeout, pszPassword));
}
RTS_UI8 SymYOVALoginResult(RTS_I64 channel) { return Result(channel, YOVALoginResult(channel)); }
RTS_UI8 SymYOVALoginResultEx(RTS_I64 channel, RTS_UI64 *pValue) { return Result(channel, YOVALoginResultEx(channel, pValue)); }
RTS_UI8 SymYOVALogout(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout) { return Result(channel, YOVALogout(channel, flags, timeout)); }
RTS_UI8 SymYOVALogoutResult(RTS_I64 channel) { return Result(channel, YOVALogoutResult(channel)); }
RTS_UI8 SymYOVAGetPLCState(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout)
{
    return Result(channel, YOVAGetPLCState(channel, flags, timeout));
}
RTS_UI8 SymYOVAGetPLCStateResult(RTS_I64 channel, RTS_UI8 *pState) { return Result(channel, YOVAGetPLCStateResult(channel, pState)); }

RTS_UI8 SymYOVALoadSymbolsEx2(SymbolListMan *pMan, RTS_I64 channel, RTS_UI8 bBigEndian, RTS_UI64 timeout, RTS_UI64 reserved,
                              SYMYOVA_SYMBOL_DESC **ppSymbols, RTS_UI64 *pCount, const char *pszSymbolFile,
                              const char *pszProjectFile, const char *pszCacheName, const char *pszCacheDir)
{
    (void)reserved;
    SYMYOVA_SYMBOL_LIST *s = ListOf(pMan, channel);
    if (s == nullptr)
        return 0;
    // On failure the output pointers are not written, so the caller must not read them.
    if (!pMan->FillSymbolList(bBigEndian, timeout, s, pszSymbolFile, pszProjectFile, pszCacheName, pszCacheDir))
        return 0;
    // Hands out the list's own array, not a copy, so it is valid only as long as the list keeps
    // these symbols. Either output may be null.
    if (ppSymbols != nullptr)
        *ppSymbols = s->pSymbols;
    if (pCount != nullptr)
        *pCount = s->ulSymbols;
    return 1;
}

RTS_UI8 SymYOVALoadSymbolsOfflineEx2(SymbolListMan *pMan, RTS_UI64 timeout, RTS_UI64 reserved, SYMYOVA_SYMBOL_DESC **ppSymbols,
                                     RTS_UI64 *pCount, const char *pszProjectFile, SYMYOVA_SYMBOL_LIST **ppOffline,
                                     const char *pszCacheName, const char *pszCacheDir)
{
    (void)timeout;
    (void)reserved;
    // A missing manager is reported as SYMYOVA_NO_SYMBOLS here, not as SYMYOVA_BAD_COMM as in
    // ListOf.
    if (pMan == nullptr)
        return Fail(-1, SYMYOVA_NO_SYMBOLS);
    /* The descriptors live in the offline list: without a place for the list the caller could
       neither use them safely nor free them. */
    if (ppOffline == nullptr)
        return Fail(-1, SYMYOVA_BAD_COMM);
    // The braces initialise every field, so FreeOffline can also handle a list whose load stopped
    // early.
    auto *l = new (std::nothrow) SYMYOVA_SYMBOL_LIST{};
    if (l == nullptr)
        return Fail(-1, YOVA_ERR_MEMORY);
    // An offline list belongs to no channel; -1 is also the key under which the offline calls
    // store their errors.
    l->lChannel = -1;
    // The list is given to the caller only after a full load. On failure it is freed here and
    // *ppOffline stays untouched.
    if (!pMan->LoadLocalFile(0, l, pszProjectFile, pszCacheName, pszCacheDir)) {
        FreeOffline(l);
        return 0;
    }
    if (ppSymbols != nullptr)
        *ppSymbols = l->pSymbols;
    if (pCount != nullptr)
        *pCount = l->ulSymbols;
    *ppOffline = l;
    return 1;
}

RTS_I64 SymYOVAGetSDBProjectID(SymbolListMan *pMan, RTS_I64 channel)
{
    (void)channel;
    // Returns 0 without a manager or list and sets no last error.
    return pMan != nullptr && pMan->GetSymbolList() != nullptr ? pMan->GetSymbolList()->lProjectId : 0;
}

RTS_UI8 SymYOVAGetSymbols(SymbolListMan *pMan, RTS_I64 channel, SYMYOVA_SYMBOL_DESC **ppSymbols, RTS_UI64 *pCount)
{
    // Unlike the load call, both outputs are required here, and they are checked before the list
    // is looked for.
    if (ppSymbols == nullptr || pCount == nullptr)
        return Fail(channel, SYMYOVA_BAD_COMM);
    SYMYOVA_SYMBOL_LIST *s = ListOf(pMan, channel);
    if (s == nullptr)
        return 0;
    *ppSymbols = s->pSymbols;
    *pCount = s->ulSymbols;
    return 1;
}

RTS_UI8 SymYOVAGetSymbolsOffline(SYMYOVA_SYMBOL_LIST *pOffline, SYMYOVA_SYMBOL_DESC **ppSymbols, RTS_UI64 *pCount)
{
    if (pOffline == nullptr || ppSymbols == nullptr || pCount == nullptr)
        return Fail(-1, SYMYOVA_BAD_COMM);
    *ppSymbols = pOffline->pSymbols;
    *pCount = pOffline->ulSymbols;
    return 1;
}

RTS_UI8 SymYOVADeleteSymbols(SymbolListMan *pMan, RTS_I64 channel)
{
    SYMYOVA_SYMBOL_LIST *s = ListOf(pMan, channel);
    // Returns 1 only if a list exists and ReleaseChecked agrees to the release.
    return s != nullptr && SymbolListMan::ReleaseChecked(s) ? 1 : 0;
}

RTS_UI8 SymYOVADeleteSymbolsOffline(SymbolListMan *pMan, SYMYOVA_SYMBOL_LIST *pOffline)
{
    // The manager is only checked for null; the release itself works on the offline list alone.
    if (pMan == nullptr || pOffline == nullptr)
        return Fail(-1, SYMYOVA_BAD_COMM);
    // Frees the list with its descriptors, so pointers obtained from the offline load or
    // SymYOVAGetSymbolsOffline must not be used afterwards.
    FreeOffline(pOffline);
    return 1;
}

RTS_I64 SymYOVAGetState(SymbolListMan *pMan, RTS_I64 channel, RTS_UI64 timeout)
{
    SYMYOVA_SYMBOL_LIST *s = ListOf(pMan, channel);
    // Without a list the state is SYMYOVA_STATE_FAILED, and ListOf has left the reason.
    return s != nullptr ? SymbolListMan::ProjectState(channel, timeout, s) : SYMYOVA_STATE_FAILED;
}

SYMYOVA_SYMBOL_DESC *SymYOVAGetSymbolDescByIndex(SymbolListMan *pMan, RTS_I64 channel, RTS_UI64 index)
{
    SYMYOVA_SYMBOL_LIST *s = ListOf(pMan, channel);
    if (s == nullptr) {
        // Logged without asking Logging, which would be false in every case here because there is
        // no list. A null manager is ignored by Log.
        Log(pMan, LOG_ERROR, "YOVASymbol: SymYOVAGetSymbolDescByIndex(ulChannel=%d, ulIndex=%d) failed with SYMYOVA_NO_SYMBOLS",
            static_cast<long>(channel), static_cast<long>(index));
        return nullptr;
    }
    // With 10 symbols the indices 0 to 9 are valid and 10 gives SYMYOVA_EOT, so a caller can count
    // up until that error.
    if (index >= s->ulSymbols) {
        SymYOVASetLastError(channel, SYMYOVA_EOT);
        if (Logging(pMan))
            Log(pMan, LOG_ERROR, "YOVASymbol: SymYOVAGetSymbolDescByIndex(ulChannel=%d, ulIndex=%d) failed with SYMYOVA_EOT (%d symbols)",
                static_cast<long>(channel), static_cast<long>(index), static_cast<long>(s->ulSymbols));
        return nullptr;
    }
    // Points into the list's array and must not be freed by the caller.
    return &s->pSymbols[index];
}

SYMYOVA_TYPE_INFO *SymYOVAGetTypeInfo(SymbolListMan *pMan, RTS_I64 channel, RTS_UI64 typeId)
{
    SYMYOVA_SYMBOL_LIST *s = ListOf(pMan, channel);
    if (s == nullptr) {
        Log(pMan, LOG_ERROR, "YOVASymbol: SymYOVAGetTypeInfo(ulChannel=%d, ulTypeId=%d) failed with SYMYOVA_NO_SYMBOLS",
            static_cast<long>(channel), static_cast<long>(typeId));
        return nullptr;
    }
    // The type id is used directly as an index, so it must be below ulCount; an empty type list
    // refuses every id.
    if (s->pTypeList == nullptr || typeId >= s->pTypeList->ulCount) {
        SymYOVASetLastError(channel, SYMYOVA_NO_TYPES);
        if (Logging(pMan))
            Log(pMan, LOG_ERROR, "YOVASymbol: SymYOVAGetTypeInfo(ulChannel=%d, ulTypeId=%d) failed with SYMYOVA_NO_TYPES (pTypeList=0x%x)",
                static_cast<long>(channel), static_cast<long>(typeId), static_cast<long>(reinterpret_cast<uintptr_t>(s->pTypeList)));
        return nullptr;
    }
    return &s->pTypeList->pTypes[typeId];
}

SYMYOVA_VAR_LIST *SymYOVADefineVarList(SymbolListMan *pMan, RTS_I64 channel, RTS_UI64 timeout, const char *const *ppNames,
                                       RTS_UI64 count)
{
    if (pMan == nullptr) {
        SymYOVASetLastError(channel, SYMYOVA_BAD_COMM);
        return nullptr;
    }
    // The list is defined for both directions, so one handle serves reads and writes. The last
    // argument, 0, asks for no consistency flags.
    return VarDefineByNames(pMan, channel, timeout, ppNames, count, SYMYOVA_KIND_READ | SYMYOVA_KIND_WRITE, 0);
}

RTS_UI8 SymYOVADeleteVarList(RTS_I64 channel, SYMYOVA_VAR_LIST *pList) { return VarDeleteList(channel, pList) ? 1 : 0; }

RTS_UI8 SymYOVASendVarList(RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList)
{
    // bSync is passed on as the request flags, where 1 equals YOVA_FLAG_SYNCHRONOUS.
    return VarSendReadList(channel, bSync, timeout, pList) ? 1 : 0;
}

RTS_UI8 SymYOVAUpdateVarListBlocks(RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList)
{
    if (pList == nullptr)
        return Fail(channel, SYMYOVA_BAD_COMM);
    // The update is given the symbol list behind pList, not the variable list itself.
    return VarUpdateReadBlocks(channel, timeout, pList->pSymbolList) ? 1 : 0;
}

RTS_UI8 SymYOVAGetValues(RTS_I64 channel, SYMYOVA_VAR_LIST *pList, PlcVarValue ***pppValues, RTS_UI64 *pCount)
{
    // Also runs when an argument was null, so each output is tested before it is cleared.
    auto clear = [&]() {
        if (pppValues != nullptr)
            *pppValues = nullptr;
        if (pCount != nullptr)
            *pCount = 0;
        return static_cast<RTS_UI8>(0);
    };
    // The comma stores the error through Fail, then clears the outputs; the 0 returned comes from
    // clear.
    if (pList == nullptr || pppValues == nullptr || pCount == nullptr)
        return Fail(channel, SYMYOVA_BAD_COMM), clear();
    // Takes at most one block per call, and only while blocks are left: with 3 blocks and
    // ulReadIndex 2 one more is received, at 3 the values are returned straight away.
    if (pList->ulReadIndex < pList->ulReadBlocks && !VarReceiveReadBlock(channel, pList))
        return clear();
    *pppValues = pList->ppValues;
    *pCount = pList->ulValuesReceived;
    return 1;
}

RTS_UI8 SymYOVAUpdateVarList(RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList, PlcVarValue ***pppValues, RTS_UI64 *pCount)
{
    // Cleared before the first check, so every early return leaves null and 0 and no values of an
    // earlier read.
    if (pppValues != nullptr)
        *pppValues = nullptr;
    if (pCount != nullptr)
        *pCount = 0;
    if (pList == nullptr)
        return Fail(channel, SYMYOVA_BAD_COMM);
    // The update runs only if the send succeeded, and SymYOVAGetValues then hands out what has
    // arrived.
    if (!VarSendReadList(channel, YOVA_FLAG_SYNCHRONOUS, timeout, pList) || !VarUpdateReadBlocks(channel, timeout, pList->pSymbolList))
        return 0;
    return SymYOVAGetValues(channel, pList, pppValues, pCount);
}

RTS_UI8 SymYOVAWriteVarListMP(SymbolListMan *pMan, RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, SYMYOVA_VAR_LIST *pList,
                              const void *const *ppValues, RTS_UI64 consistency)
{
    (void)bSync;
    // bSync has no effect, as WriteList sends with YOVA_FLAG_SYNCHRONOUS in every case.
    return WriteList(pMan, channel, timeout, pList, ppValues, static_cast<unsigned>(consistency));
}

RTS_UI8 SymYOVAWriteVarsMP(SymbolListMan *pMan, RTS_I64 channel, RTS_UI8 bSync, RTS_UI64 timeout, const char *const *ppNames,
                           RTS_UI64 count, const void *const *ppValues, RTS_UI64 consistency)
{
    (void)bSync;
    const bool log = Logging(pMan);
    // Builds a temporary list for writing only; every path below must delete it again.
    SYMYOVA_VAR_LIST *l = pMan != nullptr ? VarDefineByNames(pMan, channel, timeout, ppNames, count, SYMYOVA_KIND_WRITE,
                                                             static_cast<unsigned>(consistency))
                                          : nullptr;
    if (l == nullptr) {
        // Only the missing manager is reported here; other failures keep the error left by
        // VarDefineByNames.
        if (pMan == nullptr)
            SymYOVASetLastError(channel, SYMYOVA_BAD_COMM);
        if (log)
            Log(pMan, LOG_ERROR, "SymYOVAWriteVarsMP(): -> SymYOVADefineVarListMP() failed, hVarList = NULL");
        return 0;
    }
    // A consistent write has to fit one block, because separate blocks are written one after the
    // other. With ulWriteBlocks 2 the call is refused before any value is sent.
    if ((consistency & CF_WRITE_CONSISTENCE) != 0 && l->ulWriteBlocks > 1) {
        if (log)
            Log(pMan, LOG_ERROR, "SymYOVAWriteVarsMP(): CF_WRITE_CONSISTENCE is set but ulMsgWriteCount=%ld", static_cast<long>(l->ulWriteBlocks));
        // Deleted before the error is set, so the deletion cannot replace the code the caller will
        // read.
        VarDeleteList(channel, l);
        return Fail(channel, SYMYOVA_MULTI_BLOCK);
    }
    const RTS_UI8 ok = WriteList(pMan, channel, timeout, l, ppValues, static_cast<unsigned>(consistency));
    if (!ok && log)
        Log(pMan, LOG_ERROR, "SymYOVAWriteVarsMP(): SymYOVAWriteVarListMP() failed");
    /* The write result stays readable after the temporary list is gone. */
    const RTS_I64 status = l->lWriteStatus;
    SYMYOVA_SYMBOL_LIST *s = l->pSymbolList;
    // Compared while the list still exists. Only the list of the last write may leave its status
    // behind; otherwise a call that never got that far would replace the result of another write.
    const bool wasLast = s->pLastWrite == l;
    VarDeleteList(channel, l);
    if (wasLast)
        s->lLastWriteStatus = status, s->bLastWriteKept = 1;
    return ok;
}

RTS_UI8 SymYOVAWriteResult(SymbolListMan *pMan, RTS_I64 channel)
{
    SYMYOVA_SYMBOL_LIST *s = ListOf(pMan, channel);
    if (s == nullptr)
        return 0;
    RTS_I64 status = 0;
    // A list that still exists comes first; the kept status stands in for a temporary list that
    // SymYOVAWriteVarsMP has deleted.
    if (s->pLastWrite != nullptr) {
        status = static_cast<SYMYOVA_VAR_LIST *>(s->pLastWrite)->lWriteStatus;
    } else if (s->bLastWriteKept) {
        status = s->lLastWriteStatus;
    } else {
        return Fail(channel, SYMYOVA_BAD_COMM);
    }
    // Both sources are cleared, so a result can be read once; asking again without a new write
    // gives SYMYOVA_BAD_COMM.
    s->pLastWrite = nullptr;
    s->bLastWriteKept = 0;
    return status == 0 ? 1 : Fail(channel, status);
}

RTS_I64 SymYOVASetCommBufferSize(RTS_I64 channel, RTS_I64 size)
{
    // The client's result is returned as it is, not as 0 or 1, and no last error is set here.
    return YOVASetCommBufferSize(channel, size);
}

} // extern "C"
