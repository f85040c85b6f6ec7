// Frame of the certificate online service: the handler of group 34 with its rights decision, the
// start and stop of the service in the store's hooks, the user-management objects, the pool of
// pending creations with its lock, the creations' completion and the end of a session.
#include "X509CertService.h"
#include "CM.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "ComponentIds.h"
#include "SettingsOnline.h"
#include "ComponentFrame.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

// Answers certificate requests that arrive over the online channel and keeps track of certificate
// creations that finish later. X509SrvHandler checks the request's size, then the caller's rights,
// and passes reader and writer to the service function found by id. A creation takes a record from
// a small fixed pool, its completion callback sets the final state, and a later query reports and
// frees it. The completion and the end of a session may come in either order, so both work on the
// records under the pool lock. The hooks import the optional functions first, because the steps
// after them depend on which pointers are set.
X509SrvImports g_x509SrvImports = {};

namespace {

constexpr RTS_UI32 kEvtSessionDeleted = 0x10006u;
/* The device posts the session's end with parameter id 6 in version 1. */
constexpr RTS_UI16 kSessionDeletedParamId = 6;
constexpr RTS_UI16 kSessionDeletedVersion = 1;

// Ties a user-management object to the rights it needs and the service it protects. The name is
// also what the anonymous-administration check receives.
struct SrvObject {
    const char *pszName;
    RTS_UI32 ulRights;
    RTS_UI32 ulService; /* 0: object only */
    bool bChangesStore; /* refused without a user management unless anonymous administration is on */
};
// The first entry is the parent object, which X509SrvRemoveUserMgrObjects recognises by its
// position, so it must stay first. Each service in kServices needs an entry here as well: without
// one, Rights would deny it under a user management and let it run unchecked without one.
constexpr SrvObject kObjects[] = {
    {"Device.X509", USERMGR_RIGHT_VIEW | USERMGR_RIGHT_MODIFY, 0, false},
    {"Device.X509.ImportCertificate", USERMGR_RIGHT_MODIFY, X509SRV_IMPORT_CERT, true},
    {"Device.X509.ExportCertificate", USERMGR_RIGHT_VIEW, X509SRV_EXPORT_CERT, false},
    {"Device.X509.DeleteCertificate", USERMGR_RIGHT_MODIFY, X509SRV_DELETE_CERT, true},
    {"Device.X509.MoveCertificate", USERMGR_RIGHT_MODIFY, X509SRV_MOVE_CERT, true},
    {"Device.X509.ListCertificates", USERMGR_RIGHT_VIEW, X509SRV_LIST_CERTS, false},
    {"Device.X509.ListUseCases", USERMGR_RIGHT_VIEW, X509SRV_LIST_USE_CASES, false},
    {"Device.X509.CreateSelfSignedCertificate", USERMGR_RIGHT_MODIFY, X509SRV_CREATE_SELF_SIGNED, true},
    {"Device.X509.CreateCertificateSigningRequest", USERMGR_RIGHT_VIEW, 0, false},
    {"Device.X509.GetStatus", USERMGR_RIGHT_VIEW, X509SRV_GET_STATUS, false},
    {"Device.X509.ImportPkcs12Keystore", USERMGR_RIGHT_MODIFY, X509SRV_IMPORT_P12, true},
    {"Device.X509.ExportPkcs12Keystore", USERMGR_RIGHT_VIEW, X509SRV_EXPORT_P12, false},
};
// Stands in for a service id without an object. Rights recognises it by its address, so it has to
// be returned by reference and not copied.
constexpr SrvObject kUnknown = {"Device.X509.Unknown", USERMGR_RIGHT_MODIFY, 0, false};

using ServiceFn = RTS_RESULT (*)(const X509SrvRequest &);
struct Service {
    RTS_UI32 id;
    ServiceFn fn;
};
constexpr Service kServices[] = {
    {X509SRV_IMPORT_CERT, X509SrvImportCert},        {X509SRV_EXPORT_CERT, X509SrvExportCert},
    {X509SRV_DELETE_CERT, X509SrvDeleteCert},        {X509SRV_MOVE_CERT, X509SrvMoveCert},
    {X509SRV_LIST_CERTS, X509SrvListCerts},          {X509SRV_LIST_USE_CASES, X509SrvListUseCases},
    {X509SRV_CREATE_SELF_SIGNED, X509SrvCreateSelfSigned}, {X509SRV_GET_STATUS, X509SrvGetStatus},
    {X509SRV_IMPORT_P12, X509SrvImportP12},          {X509SRV_EXPORT_P12, X509SrvExportP12},
};

// State of the service between X509SrvInit and X509SrvExit. An invalid handle or a false flag
// means that the step has not been done, which lets X509SrvInit run again and make up only what is
// absent.
struct SrvModule {
    RTS_HANDLE hStore = RTS_INVALID_HANDLE;
    RTS_HANDLE hSessionEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE hPool = RTS_INVALID_HANDLE;
    bool bRegistered = false;
    std::mutex poolLock; /* the records and their states; taken before the registration lock */
    // The records handed out, null for a free slot. A pointer found here is the only proof that a
    // record is still alive.
    X509SrvOperation *apUsed[X509SRV_OPERATIONS] = {};
    RTS_UI32 ulNextOperationId = 0;
};
SrvModule s;
// Backing memory of the static pool, sized for exactly as many records as apUsed has slots.
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_MEMORY_SIZE(X509SRV_OPERATIONS, sizeof(X509SrvOperation))];

// Leaves pf either usable or null, so callers test the pointer before each use and treat null as
// an absent provider.
template <typename F> void Import(const char *pszName, F &pf)
{
    void *p = nullptr;
    if (CMGetAPI2(pszName, &p, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK)
        p = nullptr;
    pf = reinterpret_cast<F>(p);
}

/* Providers loaded after the component's import step are found at the hooks that use them. */
void ImportFunctions()
{
    X509SrvImports &i = g_x509SrvImports;
    Import("ServerRegisterServiceHandler", i.pfRegister);
    Import("ServerUnRegisterServiceHandler", i.pfUnregister);
    Import("ServerFinishRequest", i.pfFinish);
    Import("UserMgrObjectAdd", i.pfObjectAdd);
    Import("UserMgrObjectSetUsedRights", i.pfObjectSetUsedRights);
    Import("UserMgrObjectOpen", i.pfObjectOpen);
    Import("UserMgrObjectRemove", i.pfObjectRemove);
    Import("UserMgrHasAccessRights", i.pfHasAccessRights);
    Import("UserMgrAddOnlineAccessError", i.pfAddOnlineAccessError);
    Import("UserMgrHandleAsymmetricLoginProtocol", i.pfAsymmetricLogin);
    Import("AuditLogAdd", i.pfAuditLogAdd);
}

const SrvObject &ObjectOf(RTS_UI32 service)
{
    // Entries with service 0 are skipped, so a request with id 0 cannot match the parent object.
    for (const SrvObject &o : kObjects)
        if (o.ulService != 0 && o.ulService == service)
            return o;
    return kUnknown;
}

ServiceFn ServiceOf(RTS_UI32 service)
{
    for (const Service &e : kServices)
        if (e.id == service)
            return e.fn;
    return nullptr;
}

/* 0 when the request may run; otherwise the result the layer-7 server answers with. */
RTS_RESULT Rights(BTAG_WRITER *w, RTS_UI32 service, RTS_UI32 session)
{
    const X509SrvImports &i = g_x509SrvImports;
    const SrvObject &o = ObjectOf(service);
    if (i.pfHasAccessRights != nullptr) {
        // An unknown service is denied without asking the user management, since its object is
        // never registered there.
        const RTS_RESULT r = &o == &kUnknown ? ERR_PERMISSION_DENIED : i.pfHasAccessRights(o.pszName, session, o.ulRights);
        if (r != ERR_OK && i.pfAddOnlineAccessError != nullptr)
            i.pfAddOnlineAccessError(w, r, o.pszName, o.ulRights, session);
        return r;
    }
    /* Nobody can be asked: changing what the device trusts needs anonymous administration. */
    return o.bChangesStore ? SettgCheckAnonymousAdministration(o.pszName) : ERR_OK;
}

// Compares addresses only and does not read the record, so it may be called with a pointer whose
// record has already been released. Null is never in use.
bool InUse(const X509SrvOperation *pOp, size_t *pIndex = nullptr)
{
    for (size_t k = 0; k < X509SRV_OPERATIONS; k++)
        if (pOp != nullptr && s.apUsed[k] == pOp) {
            if (pIndex != nullptr)
                *pIndex = k;
            return true;
        }
    return false;
}

/* Under the pool lock. */
void Release(X509SrvOperation *pOp)
{
    size_t k = 0;
    // Makes a second release of the same record harmless: once its slot is cleared, it is no
    // longer found.
    if (!InUse(pOp, &k))
        return;
    s.apUsed[k] = nullptr;
    MemPoolPutBlock(pOp);
}

} // namespace

RTS_HANDLE X509SrvStore()
{
    return s.hStore;
}

// Returns null before the pool exists, when every slot is taken, or when the pool yields no block.
// The new record is pending and belongs to the session until it is queried, the session ends or
// the service stops.
X509SrvOperation *X509SrvTakeOperation(RTS_UI32 ulSessionId, RTS_UI32 ulKind, X509Registration *pReg)
{
    std::lock_guard<std::mutex> g(s.poolLock);
    if (!RtsHandleValid(s.hPool))
        return nullptr;
    size_t k = 0;
    while (k < X509SRV_OPERATIONS && s.apUsed[k] != nullptr)
        k++;
    if (k == X509SRV_OPERATIONS)
        return nullptr;
    RTS_RESULT r = ERR_OK;
    auto *op = static_cast<X509SrvOperation *>(MemPoolGetBlock2(s.hPool, 0, CMPOPENSSL_MEM_TAG, &r));
    if (op == nullptr)
        return nullptr;
    op->ulSessionId = ulSessionId;
    // Ids count upwards over all kinds and sessions, so a reused block gets a new id and an old id
    // does not find the new record.
    op->ulOperationId = s.ulNextOperationId++;
    op->ulKind = ulKind;
    op->pRegistration = pReg;
    op->ulState = X509SRV_STATE_PENDING;
    op->bOrphan = 0;
    s.apUsed[k] = op;
    return op;
}

void X509SrvReleaseOperation(X509SrvOperation *pOp)
{
    std::lock_guard<std::mutex> g(s.poolLock);
    Release(pOp);
}

// A finished state is reported once: the record is released with the answer, and asking again
// returns ERR_INVALID_HANDLE. A pending record stays and can be queried repeatedly.
RTS_RESULT X509SrvQueryOperation(RTS_UI32 ulKind, RTS_UI32 ulOperationId)
{
    std::lock_guard<std::mutex> g(s.poolLock);
    for (X509SrvOperation *op : s.apUsed) {
        /* a record whose session has gone is no longer reported */
        if (op == nullptr || op->bOrphan != 0 || op->ulKind != ulKind || op->ulOperationId != ulOperationId)
            continue;
        // Copied before the release, after which the record must not be read.
        const RTS_RESULT state = op->ulState;
        if (state == X509SRV_STATE_DONE || state == X509SRV_STATE_FAILED)
            Release(op);
        return state;
    }
    return ERR_INVALID_HANDLE;
}

void X509SrvAudit(RTS_UI32 ulSessionId, bool bOk, RTS_RESULT errorCode, const char *pszFormat, ...)
{
    PF_AUDIT_LOG_ADD pf = g_x509SrvImports.pfAuditLogAdd;
    if (pf == nullptr)
        return;
    char text[512];
    va_list args;
    va_start(args, pszFormat);
    // Text longer than 511 characters is cut off, and the buffer is terminated either way.
    vsnprintf(text, sizeof(text), pszFormat, args);
    va_end(args);
    if (bOk)
        pf(ulSessionId, CMPID_CmpOpenSSL, LOG_INFO, errorCode, 0, "%s", text);
    else
        pf(ulSessionId, CMPID_CmpOpenSSL, LOG_ERROR, errorCode, 0, "%s FAILED", text);
}

// Runs the set-up in two steps and the tear-down in reverse: objects, then service, and on the way
// out service, then objects. The imports are repeated at CH_INIT_COMM to pick up providers that
// came later.
RTS_RESULT X509SrvHook(RTS_UI32 ulHook)
{
    switch (ulHook) {
    case CH_INIT3:
        ImportFunctions();
        return X509SrvAddUserMgrObjects();
    case CH_INIT_COMM:
        ImportFunctions();
        return X509SrvInit();
    case CH_EXIT_COMM:
        return X509SrvExit();
    case CH_EXIT3:
        return X509SrvRemoveUserMgrObjects();
    default:
        return ERR_OK;
    }
}

extern "C" {

RTS_RESULT X509SrvAddUserMgrObjects(void)
{
    const X509SrvImports &i = g_x509SrvImports;
    // Running without a user management is a normal case and not an error; Rights then falls back
    // to the anonymous-administration check.
    if (i.pfObjectAdd == nullptr)
        return ERR_OK;
    // Follows the table's order, so the parent is added before the objects below it.
    for (const SrvObject &o : kObjects) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = i.pfObjectAdd(o.pszName, &r);
        if (i.pfObjectSetUsedRights != nullptr && RtsHandleValid(h))
            i.pfObjectSetUsedRights(h, o.ulRights);
    }
    return ERR_OK;
}

RTS_RESULT X509SrvRemoveUserMgrObjects(void)
{
    const X509SrvImports &i = g_x509SrvImports;
    if (i.pfObjectOpen == nullptr || i.pfObjectRemove == nullptr)
        return ERR_OK;
    for (const SrvObject &o : kObjects) {
        if (&o == &kObjects[0])
            continue; /* the parent object stays */
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = i.pfObjectOpen(o.pszName, &r);
        if (RtsHandleValid(h))
            i.pfObjectRemove(h);
    }
    return ERR_OK;
}

// Only the pool decides the result. A store, session event or registration that could not be
// obtained is left unset, and the next call tries it again.
RTS_RESULT X509SrvInit(void)
{
    RTS_RESULT r = ERR_OK;
    if (!RtsHandleValid(s.hStore)) {
        s.hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
        if (!RtsHandleValid(s.hStore))
            s.hStore = RTS_INVALID_HANDLE;
    }
    if (!RtsHandleValid(s.hSessionEvent)) {
        RTS_HANDLE h = EventOpen(kEvtSessionDeleted, CMPID_CmpDevice, &r);
        if (RtsHandleValid(h)) {
            s.hSessionEvent = h;
            EventRegisterCallbackFunction(h, X509SrvOnSessionRemoved, 0);
        }
    }
    if (!s.bRegistered && g_x509SrvImports.pfRegister != nullptr)
        s.bRegistered = g_x509SrvImports.pfRegister(X509SRV_SERVICE_GROUP, X509SrvHandler) == ERR_OK;
    std::lock_guard<std::mutex> g(s.poolLock);
    if (RtsHandleValid(s.hPool))
        return ERR_OK;
    // Drops an error left by the store or the event, which would otherwise be returned as the
    // pool's.
    r = ERR_OK;
    RTS_HANDLE h = MemPoolCreateStatic(sizeof(X509SrvOperation), sizeof(s_poolMemory), s_poolMemory, &r);
    if (!RtsHandleValid(h))
        return r != ERR_OK ? r : ERR_NOMEMORY;
    s.hPool = h;
    return ERR_OK;
}

// Unregisters the handler first, so that no new request is dispatched while the records and the
// store are taken down.
RTS_RESULT X509SrvExit(void)
{
    if (s.bRegistered && g_x509SrvImports.pfUnregister != nullptr)
        g_x509SrvImports.pfUnregister(X509SRV_SERVICE_GROUP, X509SrvHandler);
    s.bRegistered = false;
    {
        std::lock_guard<std::mutex> g(s.poolLock);
        // Iterates by reference so that the slots themselves become null. A creation that
        // completes later then finds no record and just closes its certificate.
        for (X509SrvOperation *&op : s.apUsed) {
            if (op != nullptr)
                MemPoolPutBlock(op);
            op = nullptr;
        }
        if (RtsHandleValid(s.hPool))
            MemPoolDelete(s.hPool, CMPOPENSSL_MEM_TAG);
        s.hPool = RTS_INVALID_HANDLE;
    }
    // The pool lock is already released here. The session callback takes the same lock, and a
    // std::mutex cannot be locked twice by one thread.
    if (RtsHandleValid(s.hStore))
        X509CertStoreClose(s.hStore);
    s.hStore = RTS_INVALID_HANDLE;
    if (RtsHandleValid(s.hSessionEvent)) {
        EventUnregisterCallbackFunction(s.hSessionEvent, X509SrvOnSessionRemoved);
        EventClose(s.hSessionEvent);
    }
    s.hSessionEvent = RTS_INVALID_HANDLE;
    return ERR_OK;
}

RTS_RESULT X509SrvHandler(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_UI8 *pRequest, RTS_UI32 ulRequestSize,
                          RTS_UI8 *pReply, RTS_UI32 ulReplyCapacity)
{
    // ulReplyCapacity does not include the header, which is added for the writer below. The upper
    // limit keeps that 32-bit sum from wrapping to a small number.
    if (pHeader == nullptr || pRequest == nullptr || pReply == nullptr || ulReplyCapacity == 0 ||
        ulReplyCapacity > 0xFFFFFFFFu - SERVICE_HEADER_SIZE)
        return ERR_FAILED;
    // The content size comes from the request itself and becomes the reader's limit, so it must
    // not exceed the bytes received.
    if (pHeader->ulContentSize > ulRequestSize)
        return ERR_PARAMETER;
    const X509SrvImports &i = g_x509SrvImports;
    if (i.pfFinish == nullptr)
        return ERR_NOTINITIALIZED;
    BTAG_WRITER writer;
    BTAG_READER reader;
    RTS_RESULT r = BTagWriterInit(&writer, pReply, ulReplyCapacity + SERVICE_HEADER_SIZE);
    if (r == ERR_OK)
        r = BTagReaderInit(&reader, pRequest, pHeader->ulContentSize);
    if (r != ERR_OK)
        return r;
    const RTS_UI32 service = pHeader->usServiceId;
    // Decided before the service is looked up: under a user management an unknown id gets
    // ERR_PERMISSION_DENIED, and only without one does it reach SRV_ERR_UNKNOWN_SERVICE.
    r = Rights(&writer, service, pHeader->ulSessionId);
    if (r != ERR_OK)
        return r;
    ServiceFn fn = ServiceOf(service);
    if (fn == nullptr)
        return SRV_ERR_UNKNOWN_SERVICE;
    const X509SrvRequest q = {pHeader->ulSessionId, &reader, &writer};
    fn(q); /* its result travels in the reply */
    RTS_UI8 *pBody = pReply;
    RTS_UI32 ulSize = 0;
    r = BTagWriterFinish(&writer, &pBody, &ulSize);
    if (r != ERR_OK)
        return r;
    return i.pfFinish(ulChannelId, pReply, ulSize);
}

// Completes a creation started with a record as its user data. The record may have gone in the
// meantime, so it is looked up before it is read.
RTS_RESULT X509SrvOnCreateDone(X509AsyncResult *pResult)
{
    if (pResult == nullptr || pResult->ui32Kind != X509_ASYNC_KIND_SELF_SIGNED)
        return ERR_PARAMETER;
    auto *op = static_cast<X509SrvOperation *>(pResult->pUserData);
    RTS_HANDLE hCert = static_cast<RTS_HANDLE>(pResult->pObject);
    {
        std::lock_guard<std::mutex> g(s.poolLock);
        if (InUse(op)) {
            X509Registration *reg = op->pRegistration;
            // Taken inside the pool lock, in the order set at poolLock; the opposite order
            // elsewhere could deadlock.
            X509CertStoreLockRegistrations();
            op->ulState = RtsHandleValid(hCert) ? X509SRV_STATE_DONE : X509SRV_STATE_FAILED;
            if (reg != nullptr) {
                // The pending mark is cleared before the release call, and the record drops its
                // pointer afterwards because the registration may no longer exist.
                reg->ulSelfSignedPending = 0;
                X509CertStoreReleaseRegistration(reg); /* only one that was unregistered meanwhile goes */
            }
            op->pRegistration = nullptr;
            X509CertStoreUnlockRegistrations();
            // Nobody can query an orphan any more, so its slot is freed here.
            if (op->bOrphan != 0)
                Release(op);
        }
    }
    // The callback closes the certificate handle whether or not a record was found; otherwise it
    // would leak.
    if (RtsHandleValid(hCert))
        X509CertClose(hCert);
    return ERR_OK;
}

void X509SrvOnSessionRemoved(EVENT_PARAM *pEventParam)
{
    if (pEventParam == nullptr || pEventParam->EventId != kEvtSessionDeleted || pEventParam->pParameter == nullptr ||
        pEventParam->usParamId != kSessionDeletedParamId || pEventParam->usVersion != kSessionDeletedVersion)
        return;
    RTS_UI32 ids[3] = {}; /* channel, session, reason */
    // Parameter id and version were checked above, so the parameter is known to begin with these
    // three 32-bit values.
    memcpy(ids, pEventParam->pParameter, sizeof(ids));
    std::lock_guard<std::mutex> g(s.poolLock);
    for (X509SrvOperation *op : s.apUsed) {
        if (op == nullptr || op->ulSessionId != ids[1])
            continue;
        // A pending record cannot be released yet, because the completion still carries its
        // address. It is marked instead, keeps its slot, and X509SrvOnCreateDone frees it.
        if (op->ulState == X509SRV_STATE_PENDING)
            op->bOrphan = 1;
        else
            Release(op);
    }
}

} // extern "C"
