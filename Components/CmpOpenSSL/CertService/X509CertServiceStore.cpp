// Services of group 34 on the store's certificates: import, export, delete, move and list, and the
// PKCS#12 key store import and export whose password only the user management's protocol brings.
#include "X509CertService.h"

#include <string.h>

#include <vector>

namespace {

/* Trust level and thumbprint of a request; a level not given stays 5 (none). */
struct Lookup {
    // Level 5 lies outside the 1..4 that X509SrvReadLevel accepts, so a request without tag 1
    // stays distinct from any level a client can send.
    X509TrustLevel level = X509_TRUST_LEVEL_NONE;
    bool bLevel = false;
    // Points at the tag's content as the reader handed it over, without a copy, so a Lookup must
    // not outlive the request. Null also means that no thumbprint tag was seen yet, which works
    // because X509SrvReadTags refuses empty tags before they get here.
    const RTS_UI8 *pThumbprint = nullptr;
    RTS_UI32 ulThumbprintLen = 0;

    /* 0, or 2 for a repeated tag or a bad level; false when the tag is neither. */
    bool Take(RTS_UI32 id, const RTS_UI8 *p, RTS_UI32 n, RTS_RESULT *pResult)
    {
        if (id == X509SRV_TAG_TRUST_LEVEL) {
            *pResult = bLevel ? ERR_PARAMETER : X509SrvReadLevel(p, n, &level);
            // Set even when the level was bad; the error in pResult ends the reading anyway.
            bLevel = true;
            return true;
        }
        if (id == X509SRV_TAG_THUMBPRINT) {
            *pResult = pThumbprint != nullptr ? ERR_PARAMETER : ERR_OK;
            pThumbprint = p;
            ulThumbprintLen = n;
            return true;
        }
        return false;
    }
    /* Reads the request's tags: trust level and thumbprint here, every other tag through other(id, p, n). */
    template <typename F> RTS_RESULT Read(const X509SrvRequest &q, F other)
    {
        return X509SrvReadTags(q.pReader, [&](RTS_UI32 id, RTS_UI8 *p, RTS_UI32 n) -> RTS_RESULT {
            RTS_RESULT rTag = ERR_OK;
            // Tags 1 and 4 are used up here, good or bad, so the callback passed as other sees
            // neither and decides only about the rest.
            if (Take(id, p, n, &rTag))
                return rTag;
            return other(id, p, n);
        });
    }
    RTS_HANDLE Find(RTS_RESULT *pResult) const { return X509SrvFind(level, pThumbprint, ulThumbprintLen, pResult); }
};

// Owns one open certificate handle and closes it on every way out of a service. Do not copy one:
// both copies would close the same handle.
struct CertHandle {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    ~CertHandle()
    {
        if (h != RTS_INVALID_HANDLE)
            X509CertClose(h);
    }
};

/* The key store password, wiped when the request is done. */
struct Password {
    char text[X509SRV_PASSWORD_SIZE] = {};
    ~Password()
    {
        // Writing through a volatile pointer keeps the compiler from dropping stores to memory
        // that is about to go out of scope.
        volatile char *p = text;
        for (size_t i = 0; i < sizeof(text); i++)
            p[i] = 0;
    }
};

/* Runs the user management's protocol that brings the password; the reader is back at the start. */
RTS_RESULT AskPassword(const X509SrvRequest &q, Password *pPassword)
{
    PF_USERMGR_ASYMMETRIC_LOGIN pf = g_x509SrvImports.pfAsymmetricLogin;
    if (pf == nullptr)
        return ERR_NOT_SUPPORTED; /* no protocol, no password: a plain tag never carries one */
    // The protocol reads the same request tags as the service itself. Without the savepoint the
    // service would go on wherever the protocol stopped and miss its own tags.
    BTAG_READER_SAVEPOINT sp;
    BTagReaderCreateSavepoint(q.pReader, &sp);
    const RTS_RESULT r = pf(q.ulSessionId, q.pReader, q.pWriter, nullptr, nullptr, nullptr, pPassword->text,
                            X509SRV_PASSWORD_SIZE, nullptr, nullptr);
    // Ends the text whatever the protocol wrote, so a password has at most 59 characters.
    pPassword->text[X509SRV_PASSWORD_SIZE - 1] = 0;
    // A reader that cannot be set back outweighs the protocol's own result, since the caller could
    // not read its tags.
    if (BTagReaderRestoreSavepoint(q.pReader, &sp) != ERR_OK)
        return ERR_PARAMETER;
    return r;
}

} // namespace

// Reads the level and the DER certificate, adds it to the store and writes the result last, as
// this reply carries nothing else. Each request leaves an audit entry, even one that fails on its
// first tag: the thumbprint is then empty and the level reads "[INVALID TRUSTLEVEL]".
RTS_RESULT X509SrvImportCert(const X509SrvRequest &q)
{
    X509TrustLevel level = X509_TRUST_LEVEL_NONE;
    bool bLevel = false;
    CertHandle cert;
    RTS_RESULT r = X509SrvReadTags(q.pReader, [&](RTS_UI32 id, RTS_UI8 *p, RTS_UI32 n) -> RTS_RESULT {
        if (id == X509SRV_TAG_TRUST_LEVEL) {
            if (bLevel)
                return ERR_PARAMETER;
            bLevel = true;
            return X509SrvReadLevel(p, n, &level);
        }
        if (id == X509SRV_TAG_CERT) {
            if (cert.h != RTS_INVALID_HANDLE)
                return ERR_PARAMETER;
            // Wraps the bytes where they lie in the request; length and capacity are both n.
            RtsByteString der = {n, n, p, 0};
            RTS_RESULT rParse = ERR_OK;
            cert.h = X509ParseCertificate(&der, X509_FORMAT_DER, &rParse);
        }
        return ERR_OK;
    });
    // Adding waits until all tags were read, so a malformed tag behind the certificate leaves the
    // store unchanged.
    if (r == ERR_OK)
        r = X509CertStoreAddCert(X509SrvStore(), RTS_INVALID_HANDLE, cert.h, level);
    char tp[128];
    X509SrvThumbprintText(cert.h, tp);
    X509SrvAudit(q.ulSessionId, r == ERR_OK, r, "X509.ImportCertificate thumbprint %s, trust level %s", tp,
                 X509SrvLevelWord(level));
    X509SrvWriteResult(q.pWriter, r);
    return r;
}

RTS_RESULT X509SrvExportCert(const X509SrvRequest &q)
{
    // Reserved before anything else is written, so the result leads the reply although it is known
    // only at the end. The savepoint taken further down lies behind it, so going back to that one
    // keeps the result tag.
    RTS_UI8 *pResult = X509SrvReserveResult(q.pWriter);
    Lookup l;
    RTS_RESULT r = l.Read(q, [](RTS_UI32 id, RTS_UI8 *, RTS_UI32) -> RTS_RESULT {
        return id == 2 ? ERR_OK : ERR_PARAMETER; /* nothing else belongs into an export request */
    });
    CertHandle cert;
    if (r == ERR_OK)
        cert.h = l.Find(&r);
    // Without a certificate, r already holds the reason from the reading or the search. It goes
    // into the result tag, and no audit entry is made.
    if (cert.h != RTS_INVALID_HANDLE) {
        BTAG_WRITER_SAVEPOINT sp;
        BTagWriterCreateSavepoint(q.pWriter, &sp);
        r = X509SrvWriteCert(q.pWriter, cert.h);
        // Takes back a half-written tag 5; the reply then consists of the result tag alone.
        if (r != ERR_OK)
            BTagWriterRestoreSavepoint(q.pWriter, &sp);
        char tp[128];
        X509SrvThumbprintText(cert.h, tp);
        X509SrvAudit(q.ulSessionId, r == ERR_OK, r, "X509.ExportCertificate thumbprint %s, trust level %s", tp,
                     X509SrvLevelWord(l.level));
    }
    X509SrvFillResult(pResult, r);
    return r;
}

// Finds the certificate by level and thumbprint and removes it from the store, with its key if tag
// 23 asks for that. Other tags are passed over.
RTS_RESULT X509SrvDeleteCert(const X509SrvRequest &q)
{
    RTS_UI8 *pResult = X509SrvReserveResult(q.pWriter);
    Lookup l;
    bool bDeleteKey = false;
    RTS_RESULT r = l.Read(q, [&](RTS_UI32 id, RTS_UI8 *, RTS_UI32 n) -> RTS_RESULT {
        if (id == X509SRV_TAG_DELETE_KEY && n == 4)
            bDeleteKey = true;
        return ERR_OK;
    });
    CertHandle cert;
    if (r == ERR_OK)
        cert.h = l.Find(&r);
    if (cert.h != RTS_INVALID_HANDLE) {
        r = X509CertStoreRemoveCert(X509SrvStore(), RTS_INVALID_HANDLE, cert.h, bDeleteKey ? 1 : 0);
        // The handle is still open after the removal, so the audit entry can name the certificate
        // that has just left the store.
        char tp[128];
        X509SrvThumbprintText(cert.h, tp);
        X509SrvAudit(q.ulSessionId, r == ERR_OK, r, "X509.DeleteCertificate thumbprint %s, trust level %s", tp,
                     X509SrvLevelWord(l.level));
    }
    X509SrvFillResult(pResult, r);
    return r;
}

// Moves a certificate by removing it and adding the same open handle at the destination level. If
// that add fails, it is added again at the level it came from.
RTS_RESULT X509SrvMoveCert(const X509SrvRequest &q)
{
    RTS_UI8 *pResult = X509SrvReserveResult(q.pWriter);
    Lookup l;
    // Stays at none when the request has no tag 7, and the range check after the reading then
    // refuses the move.
    X509TrustLevel dest = X509_TRUST_LEVEL_NONE;
    bool bDest = false;
    RTS_RESULT r = l.Read(q, [&](RTS_UI32 id, RTS_UI8 *p, RTS_UI32 n) -> RTS_RESULT {
        if (id == X509SRV_TAG_DEST_TRUST_LEVEL) {
            if (bDest)
                return ERR_PARAMETER;
            bDest = true;
            return X509SrvReadLevel(p, n, &dest);
        }
        return ERR_OK;
    });
    /* The destination is checked before anything is removed, so that a bad one loses nothing. */
    if (r == ERR_OK && (dest < X509_TRUST_LEVEL_UNTRUSTED || dest > X509_TRUST_LEVEL_QUARANTINE))
        r = ERR_PARAMETER;
    CertHandle cert;
    if (r == ERR_OK)
        cert.h = l.Find(&r);
    if (cert.h != RTS_INVALID_HANDLE) {
        // The last argument is 0, where the delete service passes 1 to remove the key too: the
        // certificate is about to be added again and still needs its key.
        r = X509CertStoreRemoveCert(X509SrvStore(), RTS_INVALID_HANDLE, cert.h, 0);
        if (r == ERR_OK) {
            // r keeps the error of this add, so a move that had to be undone is reported as failed
            // in both the reply and the audit entry.
            r = X509CertStoreAddCert(X509SrvStore(), RTS_INVALID_HANDLE, cert.h, dest);
            if (r != ERR_OK)
                X509CertStoreAddCert(X509SrvStore(), RTS_INVALID_HANDLE, cert.h, l.level); /* back where it was */
        }
        char tp[128];
        X509SrvThumbprintText(cert.h, tp);
        X509SrvAudit(q.ulSessionId, r == ERR_OK, r, "X509.MoveCertificate thumbprint %s from trust level %s to trust level %s",
                     tp, X509SrvLevelWord(l.level), X509SrvLevelWord(dest));
    }
    X509SrvFillResult(pResult, r);
    return r;
}

// Lists certificates as pairs of tag 5 and tag 4 until the store or the reply's room is exhausted.
// With three certificates and room for two, the reply holds two and ERR_REPLY_FULL; a second
// request with the level and thumbprint of the second one brings the third.
RTS_RESULT X509SrvListCerts(const X509SrvRequest &q)
{
    RTS_UI8 *pResult = X509SrvReserveResult(q.pWriter);
    Lookup l;
    RTS_RESULT r = l.Read(q, [](RTS_UI32, RTS_UI8 *, RTS_UI32) -> RTS_RESULT { return ERR_OK; });
    // A plain handle, because ownership passes from one certificate to the next in the loop; each
    // must be closed there by hand.
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (r == ERR_OK && l.pThumbprint == nullptr) {
        h = X509CertStoreGetFirstCert(X509SrvStore(), RTS_INVALID_HANDLE, l.level, &r);
    } else if (r == ERR_OK) {
        /* a tool continues behind the last certificate it received */
        CertHandle last;
        last.h = l.Find(&r);
        // If the certificate to continue from is not found, h stays invalid, the loop is skipped
        // and the search's error becomes the result.
        if (last.h != RTS_INVALID_HANDLE) {
            h = X509CertStoreGetNextCert(X509SrvStore(), RTS_INVALID_HANDLE, last.h, &r);
            if (h == RTS_INVALID_HANDLE && r == ERR_NO_OBJECT)
                r = ERR_OK; /* it was the last one */
        }
    }
    while (h != RTS_INVALID_HANDLE) {
        BTAG_WRITER_SAVEPOINT sp;
        BTagWriterCreateSavepoint(q.pWriter, &sp);
        if (X509SrvWriteCert(q.pWriter, h) != ERR_OK || X509SrvWriteThumbprint(q.pWriter, h) != ERR_OK) {
            BTagWriterRestoreSavepoint(q.pWriter, &sp); /* only whole entries */
            X509CertClose(h);
            r = ERR_REPLY_FULL;
            break;
        }
        RTS_RESULT rNext = ERR_OK;
        // The successor is looked up from h, so h may be closed only afterwards.
        RTS_HANDLE hNext = X509CertStoreGetNextCert(X509SrvStore(), RTS_INVALID_HANDLE, h, &rNext);
        X509CertClose(h);
        h = hNext;
        // One entry was written, so the list counts as good; running out of certificates is the
        // normal end and therefore stays in rNext.
        r = ERR_OK;
    }
    X509SrvFillResult(pResult, r);
    return r;
}

RTS_RESULT X509SrvImportP12(const X509SrvRequest &q)
{
    RTS_UI8 *pResult = X509SrvReserveResult(q.pWriter);
    Password password;
    // The password comes first: if the protocol fails, no tag is read and its error becomes the
    // result.
    RTS_RESULT r = AskPassword(q, &password);
    const RTS_UI8 *pP12 = nullptr;
    RTS_UI32 ulP12 = 0;
    bool bExportable = false;
    if (r == ERR_OK)
        r = X509SrvReadTags(q.pReader, [&](RTS_UI32 id, RTS_UI8 *p, RTS_UI32 n) -> RTS_RESULT {
            if (id == X509SRV_TAG_P12) {
                if (pP12 != nullptr)
                    return ERR_PARAMETER;
                pP12 = p;
                ulP12 = n;
            } else if (id == X509SRV_TAG_P12_EXPORTABLE) {
                // Reading p[0] needs no length check, as X509SrvReadTags passes on only tags with
                // at least one byte.
                bExportable = p[0] != 0;
            }
            return ERR_OK;
        });
    if (r == ERR_OK && pP12 == nullptr)
        r = ERR_PARAMETER;
    if (r == ERR_OK) {
        RtsByteString p12 = {ulP12, ulP12, const_cast<RTS_UI8 *>(pP12), 0};
        CertHandle cert;
        // The import reports through r and returns a handle, which is needed only for the audit
        // text and closed at the end of the block.
        cert.h = X509CertStoreImportP12_2(X509SrvStore(), RTS_INVALID_HANDLE, &p12, password.text, bExportable ? 1 : 0, &r);
        char tp[128];
        X509SrvThumbprintText(cert.h, tp);
        X509SrvAudit(q.ulSessionId, r == ERR_OK, r, "X509.ImportPkcs12Keystore thumbprint %s", tp);
    }
    X509SrvFillResult(pResult, r);
    return r;
}

RTS_RESULT X509SrvExportP12(const X509SrvRequest &q)
{
    RTS_UI8 *pResult = X509SrvReserveResult(q.pWriter);
    Password password;
    RTS_RESULT r = AskPassword(q, &password);
    /* Only its own tag counts here: nested and empty tags of the protocol are passed over. */
    const RTS_UI8 *pTp = nullptr;
    RTS_UI32 ulTp = 0;
    // r is part of the loop condition: a failed password skips the loop, and a second thumbprint
    // ends it once the current tag has been passed.
    for (RTS_I32 state = 0; r == ERR_OK;) {
        // The end of the request leaves r as it is; a thumbprint that never came is caught by the
        // search below.
        if (BTagReaderMoveNext(q.pReader, &state) != ERR_OK || state != BTAG_STATE_TAG)
            break;
        RTS_UI32 id = 0;
        RTS_UI8 *p = nullptr;
        RTS_UI32 n = 0;
        BTagReaderGetTagId(q.pReader, &id);
        if (id == X509SRV_TAG_THUMBPRINT && BTagReaderGetContent(q.pReader, &p, &n) == ERR_OK && n != 0) {
            if (pTp != nullptr)
                r = ERR_PARAMETER;
            pTp = p;
            ulTp = n;
        }
        // Steps over the whole content, nested tags included, so a thumbprint tag inside another
        // tag is not taken for the request's own.
        BTagReaderSkipContent(q.pReader);
        if (BTagReaderMoveNext(q.pReader, &state) != ERR_OK || state != BTAG_STATE_END_OF_TAG)
            break;
    }
    CertHandle cert;
    // The level is fixed to own; the request does not choose it.
    if (r == ERR_OK)
        cert.h = X509SrvFind(X509_TRUST_LEVEL_OWN, pTp, ulTp, &r);
    if (cert.h != RTS_INVALID_HANDLE) {
        /* the key store is made once into a buffer of the reply's free size, then copied */
        const RTS_UI32 room = BTagWriterGetAvailableBuffer(q.pWriter);
        std::vector<RTS_UI8> buf(room);
        RtsByteString out = {0, room, buf.data(), 0};
        r = room == 0 ? ERR_BUFFERSIZE : X509CertStoreExportP12(X509SrvStore(), cert.h, &out, password.text);
        if (r == ERR_OK) {
            BTAG_WRITER_SAVEPOINT sp;
            BTagWriterCreateSavepoint(q.pWriter, &sp);
            // Can fail even though the export fitted: buf is as large as all the free room, but
            // the tag's header and padding need space as well.
            r = X509SrvWriteBytes(q.pWriter, X509SRV_TAG_P12, buf.data(), out.ui32Len);
            if (r != ERR_OK)
                BTagWriterRestoreSavepoint(q.pWriter, &sp);
        }
        // Clears the whole buffer, not just ui32Len bytes, because a failed export may have left
        // key data behind too.
        volatile RTS_UI8 *pWipe = buf.data();
        for (size_t i = 0; i < buf.size(); i++)
            pWipe[i] = 0;
        char tp[128];
        X509SrvThumbprintText(cert.h, tp);
        X509SrvAudit(q.ulSessionId, r == ERR_OK, r, "X509.ExportPkcs12Keystore thumbprint %s", tp);
    }
    X509SrvFillResult(pResult, r);
    return r;
}
