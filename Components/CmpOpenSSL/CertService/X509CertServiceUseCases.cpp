// Services of group 34 on the use cases: the listing of the registrations with what they describe,
// the background creation of a self-signed certificate for one of them, and its status.
#include "X509CertService.h"
#include "wire/TagContent.h"
#include "CM.h"
#include "SysSocket.h"
#include "SysTimeRtc.h"

#include <stdio.h>
#include <string.h>

namespace {

// Answers three requests on one pattern: each handler reserves the result at the head of the
// reply, reads the request's tags, does its work and fills the result in last. The registration
// records are shared with the background job, so they are read and changed under the registration
// lock. The mark ulSelfSignedPending lets one creation at a time claim a use case. Creation sets
// it, takes an operation record, sets the validity and queues the job; a failure before the job is
// queued undoes these claims again. The operation id in the reply is what a client later sends to
// ask for the status.
constexpr RTS_UI32 kDefaultDays = 365;
// 24 * 60 * 60 * 1000 milliseconds. The type is 64 bits wide because the default of 365 days
// already gives 31536000000, which does not fit into 32 bits.
constexpr RTS_UI64 kDayMs = 86400000u;

/* The OID in dotted text (at most 54 characters). */
RTS_RESULT WriteOid(BTAG_WRITER *w, RTS_UI32 tag, const RtsOID &oid)
{
    char text[55] = {};
    // The string is offered one byte less than the buffer holds, so 54 characters still leave room
    // for the terminator.
    RtsByteString bs = {0, sizeof(text) - 1, reinterpret_cast<RTS_UI8 *>(text), 0};
    if (RtsOIDGetID(&oid, &bs) != ERR_OK)
        return ERR_OK; /* an OID without text is left out */
    // Terminates at the reported length; a length of 55 or more is cut to index 54, the last byte
    // of the buffer.
    text[bs.ui32Len < sizeof(text) ? bs.ui32Len : sizeof(text) - 1] = 0;
    return X509SrvWriteText(w, tag, text);
}

// The type selects which member of the value is read. A type without a case writes nothing and
// still counts as success, so one such name does not end the listing.
RTS_RESULT WriteAltName(BTAG_WRITER *w, const X509CertAltName &a)
{
    switch (a.ui16Type) {
    case X509_ALTNAME_EMAIL: return X509SrvWriteText(w, X509SRV_TAG_ALT_EMAIL, a.value.pszText);
    case X509_ALTNAME_DNS: return X509SrvWriteText(w, X509SRV_TAG_ALT_DNS, a.value.pszText);
    case X509_ALTNAME_URI: return X509SrvWriteText(w, X509SRV_TAG_ALT_URI, a.value.pszText);
    case X509_ALTNAME_IPV4: {
        RTS_UI32 address = 0;
        // The four bytes are copied in their stored order, without a swap, since the text
        // conversion takes the address by pointer.
        memcpy(&address, a.value.abyIPv4, sizeof(address));
        char text[16] = {};
        if (SysSockInetNtoa(&address, text, sizeof(text)) != ERR_OK)
            return ERR_OK;
        return X509SrvWriteText(w, X509SRV_TAG_ALT_IPV4, text);
    }
    case X509_ALTNAME_RID: return WriteOid(w, X509SRV_TAG_ALT_RID, a.value.oid);
    default: return ERR_OK;
    }
}

/* One complex tag 0x81 with everything of the registration; under the registration lock. */
RTS_RESULT WriteUseCase(BTAG_WRITER *w, X509Registration *reg)
{
    // A failure further down leaves this tag open; the caller then goes back to its savepoint,
    // which drops the partial entry.
    RTS_RESULT r = BTagWriterStartTag(w, X509SRV_TAG_USE_CASE, BTAG_ALIGN_4, 0);
    if (r == ERR_OK)
        r = X509SrvWriteU32(w, X509SRV_TAG_USE_CASE_ID, reg->ulId);
    if (r == ERR_OK) {
        // A component without a name is shown by its id in hexadecimal, for example 0x22 for 34,
        // so the tag has text in either case.
        char name[32] = {};
        if (CMGetCmpName(reg->cmpId, name, sizeof(name)) != ERR_OK || name[0] == 0)
            snprintf(name, sizeof(name), "0x%x", reg->cmpId);
        r = X509SrvWriteText(w, X509SRV_TAG_COMPONENT, name);
    }
    // A reference, not a copy: the lists behind it are read in place, which is why the caller's
    // lock has to last until the entry is finished.
    const X509CertInfo &d = reg->desc;
    // The entries go out flat, with the OID tag written before the value tag. Testing r in the
    // condition stops the loop at the first write that fails.
    for (RTS_UI32 k = 0; r == ERR_OK && d.subject.pEntries != nullptr && k < d.subject.ui32Count; k++) {
        r = WriteOid(w, X509SRV_TAG_SUBJECT_OID, d.subject.pEntries[k].oid);
        if (r == ERR_OK)
            r = X509SrvWriteText(w, X509SRV_TAG_SUBJECT_VALUE, d.subject.pEntries[k].pszValue);
    }
    for (RTS_UI32 k = 0; r == ERR_OK && d.altNames.pNames != nullptr && k < d.altNames.ui32Count; k++)
        r = WriteAltName(w, d.altNames.pNames[k]);
    if (r == ERR_OK && d.ui32KeyUsage != 0)
        r = X509SrvWriteU32(w, X509SRV_TAG_KEY_USAGE, d.ui32KeyUsage);
    for (RTS_UI32 k = 0; r == ERR_OK && d.pExtKeyUsages != nullptr && k < d.ui32ExtKeyUsageCount; k++)
        r = WriteOid(w, X509SRV_TAG_EXT_KEY_USAGE, d.pExtKeyUsages[k]);
    if (r == ERR_OK) {
        RTS_RESULT rCert = ERR_OK;
        // rCert is not evaluated: a use case that has no certificate yet is normal and is listed
        // without a thumbprint. A handle that was returned has to be closed here.
        RTS_HANDLE h = X509CertStoreGetRegisteredCert(X509SrvStore(), reg, &rCert);
        if (h != RTS_INVALID_HANDLE) {
            r = X509SrvWriteThumbprint(w, h);
            X509CertClose(h);
        }
    }
    // The two pending marks carry no content; the presence of the tag is the information.
    if (r == ERR_OK && reg->ulSelfSignedPending != 0)
        r = X509SrvWriteEmpty(w, X509SRV_TAG_SELF_SIGNED_PENDING);
    if (r == ERR_OK && reg->ulCsrPending != 0)
        r = X509SrvWriteEmpty(w, X509SRV_TAG_CSR_PENDING);
    if (r == ERR_OK)
        r = BTagWriterEndTag(w, X509SRV_TAG_USE_CASE);
    return r;
}

/* A u32 of at least 4 bytes read once; `once` decides whether a repeated tag is refused. */
bool ReadU32(const RTS_UI8 *p, RTS_UI32 n, RTS_UI32 *pValue)
{
    // Longer content is accepted and only its first four bytes count. They are copied because p
    // need not be aligned for a 32-bit read.
    if (n < sizeof(RTS_UI32))
        return false;
    memcpy(pValue, p, sizeof(RTS_UI32));
    return true;
}

/* Gives the use case free again after a creation that does not run. */
void ClearPending(X509Registration *reg)
{
    // The mark and the registration are given back within one hold of the lock, so no other
    // request sees the state in between.
    X509CertStoreLockRegistrations();
    reg->ulSelfSignedPending = 0;
    X509CertStoreReleaseRegistration(reg);
    X509CertStoreUnlockRegistrations();
}

} // namespace

RTS_RESULT X509SrvListUseCases(const X509SrvRequest &q)
{
    RTS_UI8 *pResult = X509SrvReserveResult(q.pWriter);
    bool bStart = false;
    RTS_UI32 ulStart = 0;
    RTS_RESULT r = X509SrvReadTags(q.pReader, [&](RTS_UI32 id, RTS_UI8 *p, RTS_UI32 n) -> RTS_RESULT {
        if (id != X509SRV_TAG_USE_CASE_ID)
            return ERR_OK;
        // The start id may come once and must be exactly four bytes long; other tags are ignored.
        if (bStart || n != sizeof(RTS_UI32))
            return ERR_PARAMETER;
        bStart = true;
        ulStart = TagContentU32(p, n, 0, false);
        return ERR_OK;
    });
    if (r == ERR_OK) {
        X509CertStoreLockRegistrations();
        RTS_RESULT rList = ERR_OK;
        for (X509Registration *reg = X509CertStoreGetFirstRegistration(&rList); reg != nullptr;
             reg = X509CertStoreGetNextRegistration(reg, &rList)) {
            // The start id itself is skipped too, so a client can pass the last id it received:
            // with ids 4, 7 and 9 and a start of 7, only 9 is written.
            if (bStart && reg->ulId <= ulStart)
                continue;
            BTAG_WRITER_SAVEPOINT sp;
            BTagWriterCreateSavepoint(q.pWriter, &sp);
            if (WriteUseCase(q.pWriter, reg) != ERR_OK) {
                BTagWriterRestoreSavepoint(q.pWriter, &sp); /* only whole entries */
                // A failed entry is reported as a full reply. The entries before it stay, and the
                // client can ask again from the last of them.
                r = ERR_REPLY_FULL;
                break;
            }
        }
        X509CertStoreUnlockRegistrations();
    }
    X509SrvFillResult(pResult, r);
    return r;
}

RTS_RESULT X509SrvCreateSelfSigned(const X509SrvRequest &q)
{
    RTS_UI8 *pResult = X509SrvReserveResult(q.pWriter);
    RTS_UI32 ulId = 0, ulKeyBits = 0, ulDays = 0;
    bool bId = false, bKey = false, bDays = false;
    RTS_RESULT r = X509SrvReadTags(q.pReader, [&](RTS_UI32 id, RTS_UI8 *p, RTS_UI32 n) -> RTS_RESULT {
        RTS_UI32 v = 0;
        if (!ReadU32(p, n, &v))
            return ERR_OK; /* shorter contents are passed over */
        switch (id) {
        case X509SRV_TAG_USE_CASE_ID:
            if (bId)
                return ERR_PARAMETER;
            bId = true;
            ulId = v;
            return ERR_OK;
        case X509SRV_TAG_KEY_LENGTH:
            // A repeated length is refused only when the earlier one was not zero: 0 followed by
            // 2048 gives 2048, while 2048 followed by 0 is an error. The days below follow the
            // same rule.
            if (bKey && ulKeyBits != 0)
                return ERR_PARAMETER;
            bKey = true;
            ulKeyBits = v;
            /* refused before a job: such a key would occupy the job task for hours */
            return v > X509SRV_MAX_KEY_BITS ? ERR_PARAMETER : ERR_OK;
        case X509SRV_TAG_DAYS:
            if (bDays && ulDays != 0)
                return ERR_PARAMETER;
            bDays = true;
            ulDays = v;
            return ERR_OK;
        default:
            return ERR_OK;
        }
    });
    // Missing days and a sent 0 both give the default.
    const RTS_UI32 days = ulDays != 0 ? ulDays : kDefaultDays;
    X509Registration *reg = nullptr;
    if (r == ERR_OK) {
        X509CertStoreLockRegistrations();
        RTS_RESULT rList = ERR_OK;
        // Search and claim share one hold of the lock, so two requests cannot both find the mark
        // clear. Without an id in the request nothing matches, not even a use case with id 0.
        for (X509Registration *p = X509CertStoreGetFirstRegistration(&rList); p != nullptr && reg == nullptr;
             p = X509CertStoreGetNextRegistration(p, &rList))
            if (bId && p->ulId == ulId)
                reg = p;
        if (reg == nullptr)
            r = ERR_NO_OBJECT; /* no such use case: nothing was started */
        else if (reg->ulSelfSignedPending != 0)
            r = ERR_PENDING, reg = nullptr;
        else
            reg->ulSelfSignedPending = 1;
        X509CertStoreUnlockRegistrations();
    }
    X509SrvOperation *op = nullptr;
    // reg is null when the use case is unknown or already being created, so the mark of a running
    // creation is left alone. In that second case the reply says pending but carries no operation
    // id.
    if (reg != nullptr) {
        op = X509SrvTakeOperation(q.ulSessionId, X509SRV_CREATE_SELF_SIGNED, reg);
        if (op == nullptr) {
            r = ERR_FAILED;
            ClearPending(reg);
        }
    }
    const RTS_UI32 ulOperationId = op != nullptr ? op->ulOperationId : 0; /* the record may go once the job runs */
    if (op != nullptr) {
        RTS_UI64 now = 0;
        SysTimeRtcHighResGet(&now);
        // The listing reads the same description under this lock, so the new validity is set under
        // it as well.
        X509CertStoreLockRegistrations();
        reg->desc.notBefore = now;
        reg->desc.notAfter = now + static_cast<RTS_UI64>(days) * kDayMs;
        const RTS_UI32 bCA = reg->ulCreationFlags;
        X509CertStoreUnlockRegistrations();
        // The job keeps the address of the description and reads it later in the worker, so the
        // registration must stay in place until the completion. ERR_PENDING is the only answer
        // that means the job was queued.
        r = X509CertCreateSelfSignedAsyncInternal(X509SrvStore(), 0, &reg->desc, ulKeyBits, op, X509SrvOnCreateDone, bCA);
        if (r != ERR_PENDING) {
            /* the job never runs, so its completion will not free the use case or the record */
            X509SrvReleaseOperation(op);
            op = nullptr;
            ClearPending(reg);
        }
    }
    // Refused requests are recorded too; a value that was not read appears as 0.
    X509SrvAudit(q.ulSessionId, r == ERR_OK || r == ERR_PENDING, r,
                 "X509.CreateSelfSignedCertificate useCaseID %u daysValid %u keyLength %u", ulId, days, ulKeyBits);
    X509SrvFillResult(pResult, r);
    // op serves only as a mark here that the job was queued; it is not dereferenced, as the record
    // may be gone.
    if (op != nullptr)
        X509SrvWriteU32(q.pWriter, X509SRV_TAG_OPERATION_ID, ulOperationId);
    return r;
}

RTS_RESULT X509SrvGetStatus(const X509SrvRequest &q)
{
    RTS_UI8 *pResult = X509SrvReserveResult(q.pWriter);
    RTS_UI32 ulId = 0, ulKind = 0;
    bool bId = false, bKind = false;
    RTS_RESULT r = X509SrvReadTags(q.pReader, [&](RTS_UI32 id, RTS_UI8 *p, RTS_UI32 n) -> RTS_RESULT {
        if (id != X509SRV_TAG_OPERATION_ID && id != X509SRV_TAG_OPERATION_KIND)
            return ERR_OK;
        // Picks the mark that belongs to the tag, so the id and the kind may each come once and in
        // either order.
        bool &seen = id == X509SRV_TAG_OPERATION_ID ? bId : bKind;
        // The mark is tested first, so a repeated tag cannot overwrite the value. Short content is
        // an error here, whereas the creation ignores it.
        if (seen || !ReadU32(p, n, id == X509SRV_TAG_OPERATION_ID ? &ulId : &ulKind))
            return ERR_PARAMETER;
        seen = true;
        return ERR_OK;
    });
    // The answer of the query becomes the result of the reply. An id or kind that was not sent is
    // passed on as 0.
    if (r == ERR_OK)
        r = X509SrvQueryOperation(ulKind, ulId);
    X509SrvFillResult(pResult, r);
    return r;
}
