// The certificate online service (layer-7 service group 34): importing, exporting, deleting, moving
// and listing the store's certificates, listing the use cases, creating a self-signed certificate
// for a use case in the background and polling it, PKCS#12 import and export. The store's hook
// handling starts and stops it; its records of pending creations live in a small static pool.
#pragma once

#include "CertStoreInternal.h"
#include "CmpBinTagUtil.h"
#include "OnlineServiceFrame.h"

#define X509SRV_SERVICE_GROUP 34u

/* Service ids of group 34 */
#define X509SRV_IMPORT_CERT 1u
#define X509SRV_EXPORT_CERT 2u
#define X509SRV_DELETE_CERT 3u
#define X509SRV_MOVE_CERT 4u
#define X509SRV_LIST_CERTS 5u
#define X509SRV_LIST_USE_CASES 6u
#define X509SRV_CREATE_SELF_SIGNED 7u
#define X509SRV_GET_STATUS 9u
#define X509SRV_IMPORT_P12 10u
#define X509SRV_EXPORT_P12 11u

/* Tags of requests and replies */
#define X509SRV_TAG_TRUST_LEVEL 1u
#define X509SRV_TAG_THUMBPRINT 4u
#define X509SRV_TAG_CERT 5u
#define X509SRV_TAG_DEST_TRUST_LEVEL 7u
#define X509SRV_TAG_USE_CASE_ID 3u
#define X509SRV_TAG_KEY_LENGTH 9u
#define X509SRV_TAG_COMPONENT 22u
#define X509SRV_TAG_TEXT1 10u
#define X509SRV_TAG_TEXT2 11u
#define X509SRV_TAG_SUBJECT_OID 12u
#define X509SRV_TAG_SUBJECT_VALUE 13u
#define X509SRV_TAG_ALT_EMAIL 14u
#define X509SRV_TAG_ALT_DNS 15u
#define X509SRV_TAG_ALT_URI 16u
#define X509SRV_TAG_ALT_IPV4 18u
#define X509SRV_TAG_ALT_RID 19u
#define X509SRV_TAG_KEY_USAGE 20u
#define X509SRV_TAG_EXT_KEY_USAGE 21u
#define X509SRV_TAG_DELETE_KEY 23u
#define X509SRV_TAG_DAYS 24u
#define X509SRV_TAG_SELF_SIGNED_PENDING 25u
#define X509SRV_TAG_CSR_PENDING 26u
#define X509SRV_TAG_OPERATION_ID 27u
#define X509SRV_TAG_OPERATION_KIND 28u
#define X509SRV_TAG_P12 29u
#define X509SRV_TAG_P12_EXPORTABLE 30u
#define X509SRV_TAG_USE_CASE 0x81u
#define X509SRV_TAG_RESULT 0xFF7Fu

/* Pending creations: the pool never grows. */
#define X509SRV_OPERATIONS 17u
#define X509SRV_STATE_DONE 0u
#define X509SRV_STATE_FAILED 1u
#define X509SRV_STATE_PENDING 10u
/* Longest key a client may ask for; longer ones would occupy the job task for hours. */
#define X509SRV_MAX_KEY_BITS 16384u
/* Password buffer of the PKCS#12 services. */
#define X509SRV_PASSWORD_SIZE 60u

/* A pending creation, from service 7 until service 9 reports its end (or, for a session that has
   gone, until the creation ends). */
typedef struct tagX509SrvOperation {
    RTS_UI32 ulSessionId;
    RTS_UI32 ulOperationId;
    RTS_UI32 ulKind; /* the service that started it */
    X509Registration *pRegistration;
    RTS_UI32 ulState;  /* X509SRV_STATE_* */
    RTS_UI32 bOrphan;  /* the session has gone: released when the creation ends */
} X509SrvOperation;
static_assert(offsetof(X509SrvOperation, pRegistration) == 16 && sizeof(X509SrvOperation) == 32);

/* The user management's protocol that carries the key store password encrypted in the tags. */
typedef RTS_RESULT (*PF_USERMGR_ASYMMETRIC_LOGIN)(RTS_UI32 ulSessionId, BTAG_READER *pReader, BTAG_WRITER *pWriter,
                                                 void *pReserved1, void *pReserved2, void *pReserved3, char *pszPassword,
                                                 RTS_UI32 ulPasswordSize, void *pReserved4, void *pReserved5);
/* One audit entry (session, component, log class, error code, info id, format, arguments). */
typedef RTS_RESULT (*PF_AUDIT_LOG_ADD)(RTS_UI32 ulSessionId, RTS_UI32 cmpId, RTS_UI32 ulClass, RTS_RESULT errorCode,
                                       RTS_UI32 ulInfoId, const char *pszFormat, ...);

/* Functions of other components, imported by name; each stays null while none offers it. */
struct X509SrvImports {
    PF_SERVER_REGISTER_SERVICE_HANDLER pfRegister;
    PF_SERVER_UNREGISTER_SERVICE_HANDLER pfUnregister;
    PF_SERVER_FINISH_REQUEST pfFinish;
    PF_USERMGR_OBJECT_ADD pfObjectAdd;
    PF_USERMGR_OBJECT_SET_USED_RIGHTS pfObjectSetUsedRights;
    PF_USERMGR_OBJECT_OPEN pfObjectOpen;
    PF_USERMGR_OBJECT_REMOVE pfObjectRemove;
    PF_USERMGR_HAS_ACCESS_RIGHTS pfHasAccessRights;
    PF_USERMGR_ADD_ONLINE_ACCESS_ERROR pfAddOnlineAccessError;
    PF_USERMGR_ASYMMETRIC_LOGIN pfAsymmetricLogin;
    PF_AUDIT_LOG_ADD pfAuditLogAdd;
};
extern X509SrvImports g_x509SrvImports;

/* One request as the services see it. */
struct X509SrvRequest {
    RTS_UI32 ulSessionId;
    BTAG_READER *pReader;
    BTAG_WRITER *pWriter;
};

/* ---- X509CertService.cpp: frame, hooks, operation records ---- */
/* Hook steps of the service, called from the store's hook handling. */
RTS_RESULT X509SrvHook(RTS_UI32 ulHook);
/* The service's own store handle (RTS_INVALID_HANDLE while stopped). */
RTS_HANDLE X509SrvStore();
/* Takes a free record for a creation of the session (pending, no orphan), or null when all are in use. */
X509SrvOperation *X509SrvTakeOperation(RTS_UI32 ulSessionId, RTS_UI32 ulKind, X509Registration *pReg);
/* Gives a record back (under the pool lock). */
void X509SrvReleaseOperation(X509SrvOperation *pOp);
/* Service 9 on the pool: the record's state (a final one releases it), or 20 when there is none. */
RTS_RESULT X509SrvQueryOperation(RTS_UI32 ulKind, RTS_UI32 ulOperationId);
/* Audit entry when an audit log is present: LOG_INFO with errorCode, or LOG_ERROR and " FAILED". */
void X509SrvAudit(RTS_UI32 ulSessionId, bool bOk, RTS_RESULT errorCode, const char *pszFormat, ...);

/* ---- X509CertServiceStore.cpp / X509CertServiceUseCases.cpp: the services ---- */
RTS_RESULT X509SrvImportCert(const X509SrvRequest &q);
RTS_RESULT X509SrvExportCert(const X509SrvRequest &q);
RTS_RESULT X509SrvDeleteCert(const X509SrvRequest &q);
RTS_RESULT X509SrvMoveCert(const X509SrvRequest &q);
RTS_RESULT X509SrvListCerts(const X509SrvRequest &q);
RTS_RESULT X509SrvListUseCases(const X509SrvRequest &q);
RTS_RESULT X509SrvCreateSelfSigned(const X509SrvRequest &q);
RTS_RESULT X509SrvGetStatus(const X509SrvRequest &q);
RTS_RESULT X509SrvImportP12(const X509SrvRequest &q);
RTS_RESULT X509SrvExportP12(const X509SrvRequest &q);

/* ---- X509CertServiceTags.cpp: reading and writing tags ---- */
/* Walks the request's top-level tags: every one must be a data tag with content (else 2); fn(id,
   content, size) returns 0 to go on or the result that ends the reading. */
template <typename Fn> RTS_RESULT X509SrvReadTags(BTAG_READER *pReader, Fn fn);
/* A trust level tag: exactly 4 bytes holding 1..4 (else 2). */
RTS_RESULT X509SrvReadLevel(const RTS_UI8 *p, RTS_UI32 n, X509TrustLevel *pLevel);
/* The level as the audit texts name it. */
const char *X509SrvLevelWord(X509TrustLevel level);
/* The certificate's thumbprint as lower-case hex text ("" without a certificate). */
void X509SrvThumbprintText(RTS_HANDLE hCert, char (&text)[128]);
/* The result tag whose two bytes are filled when the service is done; null when it does not fit. */
RTS_UI8 *X509SrvReserveResult(BTAG_WRITER *w);
void X509SrvFillResult(RTS_UI8 *pReserved, RTS_RESULT result);
/* Writes the result tag now (service 1). */
RTS_RESULT X509SrvWriteResult(BTAG_WRITER *w, RTS_RESULT result);
/* Data tags of the reply, content padded to 4: bytes, text without terminator, u32, empty. */
RTS_RESULT X509SrvWriteBytes(BTAG_WRITER *w, RTS_UI32 tag, const void *p, RTS_UI32 n);
RTS_RESULT X509SrvWriteText(BTAG_WRITER *w, RTS_UI32 tag, const char *psz);
RTS_RESULT X509SrvWriteU32(BTAG_WRITER *w, RTS_UI32 tag, RTS_UI32 v);
RTS_RESULT X509SrvWriteEmpty(BTAG_WRITER *w, RTS_UI32 tag);
/* Tag 5 with the certificate's DER, written into the room reserved for it. */
RTS_RESULT X509SrvWriteCert(BTAG_WRITER *w, RTS_HANDLE hCert);
/* Tag 4 with the certificate's thumbprint bytes. */
RTS_RESULT X509SrvWriteThumbprint(BTAG_WRITER *w, RTS_HANDLE hCert);
/* Finds a certificate by {level, thumbprint bytes}; RTS_INVALID_HANDLE with the search's result. */
RTS_HANDLE X509SrvFind(X509TrustLevel level, const RTS_UI8 *pThumbprint, RTS_UI32 ulLen, RTS_RESULT *pResult);

extern "C" {
RTS_RESULT X509SrvHandler(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_UI8 *pRequest, RTS_UI32 ulRequestSize,
                          RTS_UI8 *pReply, RTS_UI32 ulReplyCapacity);
RTS_RESULT X509SrvOnCreateDone(X509AsyncResult *pResult);
void X509SrvOnSessionRemoved(EVENT_PARAM *pEventParam);
RTS_RESULT X509SrvAddUserMgrObjects(void);
RTS_RESULT X509SrvRemoveUserMgrObjects(void);
RTS_RESULT X509SrvInit(void);
RTS_RESULT X509SrvExit(void);
}

template <typename Fn> RTS_RESULT X509SrvReadTags(BTAG_READER *pReader, Fn fn)
{
    for (;;) {
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(pReader, &state) != ERR_OK)
            return ERR_PARAMETER;
        if (state == BTAG_STATE_END_OF_BODY)
            return ERR_OK;
        if (state != BTAG_STATE_TAG)
            return ERR_PARAMETER;
        RTS_UI32 id = 0;
        BTagReaderGetTagId(pReader, &id);
        if (!BTAG_IS_DATA_TAG(id))
            return ERR_PARAMETER; /* nested tags are no part of these requests */
        RTS_UI8 *p = nullptr;
        RTS_UI32 n = 0;
        if (BTagReaderGetContent(pReader, &p, &n) != ERR_OK || n == 0 || p == nullptr)
            return ERR_PARAMETER;
        const RTS_RESULT r = fn(id, p, n);
        if (r != ERR_OK)
            return r;
        BTagReaderSkipContent(pReader);
        if (BTagReaderMoveNext(pReader, &state) != ERR_OK || state != BTAG_STATE_END_OF_TAG)
            return ERR_PARAMETER;
    }
}
