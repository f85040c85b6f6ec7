// What a scenario of the crypto component needs around it: pools, the standard logger and events,
// the log lines the component wrote, a fake entropy provider, a recording manager record, and the
// component brought up to operational and taken down again in hook order.
#pragma once

#include "FreshProcess.h"
#include "OpenSSLInternal.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSecurityManager.h"
#include "ComponentIds.h"
#include "SysCrypto.h"
#include "SysTaskInternal.h"

#include <string.h>
#include <sys/random.h>

#include <string>
#include <vector>

/* Tasks keep the scheduling they started with: the certificate jobs' idle-policy worker would
   otherwise run only when the machine has nothing else to do. */
inline int KeepScheduling(pthread_t, int, const struct sched_param *)
{
    return 0;
}

inline void StartRuntime()
{
    g_pfSysTaskSetSchedParam = KeepScheduling;
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    for (RTS_UI32 hook : {CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT2})
        CmpLog__HookFunction(hook, 0, 0);
    LogSetFilter(nullptr, LOG_ALL);
    CmpEventMgr__HookFunction(CH_INIT, 0, 0);
    /* The registry the component declares its security settings with at CH_INIT3. */
    CmpSecurityManager__HookFunction(CH_INIT, 0, 0);
}

/* Texts of the log entries of a component, oldest first. */
inline std::vector<std::string> LogLines(CMPID cmpId = CMPID_CmpOpenSSL)
{
    std::vector<std::string> lines;
    LOG_ENTRY e;
    RTS_RESULT r;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r)) {
        if (e.CmpId == cmpId)
            lines.push_back(e.szInfo);
    }
    return lines;
}

/* Blocks of the component's pools still in use when a pool was deleted. */
inline int PoolLeaks()
{
    int n = 0;
    for (const auto &l : LogLines(CMPID_CmpMemPool))
        n += l.rfind("**** Pool leak: Cmp=CmpOpenSSL", 0) == 0 ? 1 : 0;
    return n;
}

inline int CountLines(const std::string &text)
{
    int n = 0;
    for (const auto &l : LogLines())
        n += l == text ? 1 : 0;
    return n;
}

/* Entropy provider as the operating-system layer hands it over; counts the pieces drawn. */
struct FakeProvider {
    static inline int pieces = 0;
    static inline RTS_RESULT answer = ERR_OK;
    static RTS_RESULT Get(RTS_HANDLE, RTS_UI8 *buf, RTS_UI32 size, RTS_UI64 *bits)
    {
        pieces++;
        if (answer != ERR_OK)
            return answer;
        if (getrandom(buf, size, 0) != static_cast<ssize_t>(size))
            return ERR_FAILED;
        *bits = 8u * size;
        return ERR_OK;
    }
    ISysCryptoEntropy itf = {nullptr, Get};
    CRYPTO_PROVIDER record = {sizeof(CRYPTO_PROVIDER), CMPID_SysCrypto, &itf, 16, 0x03051500u, 1};
};

/* The manager's side of the entry record: class and export registrations are recorded. */
struct RecordingManager {
    static inline std::vector<CLASSID> classes;
    static inline std::vector<std::pair<std::string, int>> exports;
    static RTS_HANDLE AddClass(CMPID, CLASSID cid)
    {
        classes.push_back(cid);
        return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(cid));
    }
    static RTS_RESULT RegisterApi(const void *pTable, void *, int bExternal, RTS_UI32)
    {
        for (const auto *p = static_cast<const EXPORT_TABLE_ROW *>(pTable); p->pfFunction != nullptr; ++p)
            exports.emplace_back(p->pszName, bExternal);
        exports.emplace_back("", bExternal); /* end of one table */
        return ERR_OK;
    }
};

/* Entry, CH_INIT and the provider: the component is operational when everything went well. */
inline RTS_RESULT BringUp(FakeProvider *pProvider, COMPONENT_INIT_RECORD *pRec = nullptr)
{
    COMPONENT_INIT_RECORD rec = {};
    rec.pfCMAddClassEntry = RecordingManager::AddClass;
    rec.pfCMRegisterAPI = RecordingManager::RegisterApi;
    RTS_RESULT r = CmpOpenSSL__Entry(&rec);
    if (pRec != nullptr)
        *pRec = rec;
    if (r != ERR_OK)
        return r;
    r = CmpOpenSSL__HookFunction(CH_INIT, 0, 0);
    if (r != ERR_OK)
        return r;
    /* The registry the component declares its security settings with. */
    r = CmpSecurityManager__HookFunction(CH_INIT, 0, 0);
    if (r != ERR_OK)
        return r;
    if (pProvider != nullptr && CryptoRegisterProvider(&pProvider->record) != ERR_OK)
        return ERR_FAILED;
    for (RTS_UI32 hook : {CH_PRE_INIT2, CH_INIT2, CH_PRE_INIT3, CH_INIT3}) {
        r = CmpOpenSSL__HookFunction(hook, 0, 0);
        if (r != ERR_OK)
            return r;
    }
    return ERR_OK;
}

inline RTS_RESULT TakeDown()
{
    RTS_RESULT first = ERR_OK;
    for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT3, CH_EXIT2, CH_EXIT}) {
        RTS_RESULT r = CmpOpenSSL__HookFunction(hook, 0, 0);
        if (first == ERR_OK)
            first = r;
    }
    return first;
}
