// The PKI backup handler. A backup component outside this system posts its backup event; for a
// backup the own certificates with their keys are exported into "$cert$/export/.own/" and the
// store's folder goes into the package "X.509_certificates", and after a restore the exported files
// are imported again. The exported files hold private keys without a pass phrase (the backup
// interface has none and the restore needs the keys): the folder is its owner's only, each file
// too, and the folder is removed once the backup is written or its preparation failed.
#include "PkiBackup.h"
#include "TlsStore.h"
#include "CertStoreInternal.h"
#include "ComponentIds.h"
#include "SysDir.h"
#include "SysFile.h"
#include "imports/BackupPackages.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kPackage = "X.509_certificates";
constexpr const char *kPkiDir = "$.pki$";
constexpr const char *kCmpName = "CmpOpenSSL";

struct Module {
    RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
};
Module s_backup;

/* The byte string every file of the folder is built in or read into. */
class FileBuffer {
public:
    FileBuffer() { r_ = CryptoRtsByteStringInit2(&bs_, PKI_BACKUP_FILE_SIZE, nullptr); }
    ~FileBuffer() { CryptoRtsByteStringExit(&bs_); }
    FileBuffer(const FileBuffer &) = delete;
    FileBuffer &operator=(const FileBuffer &) = delete;
    RTS_RESULT Result() const { return r_; }
    RtsByteString *Get() { return &bs_; }

private:
    RtsByteString bs_ = {};
    RTS_RESULT r_ = ERR_FAILED;
};

template <typename F>
F Import(const char *pszName)
{
    return reinterpret_cast<F>(CmpOpenSSLGetOptionalImport(pszName));
}

bool FolderExists()
{
    char szEntry[256];
    DIR_ENTRY_INFO info = {};
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysDirOpen(PKI_BACKUP_DIR, szEntry, sizeof(szEntry), &info, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return false;
    SysDirClose(h);
    return true;
}

bool HasOwnCertificate(RTS_HANDLE hStore)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &r);
    if (h == RTS_INVALID_HANDLE)
        return false;
    X509CertClose(h);
    return true;
}

/* Writes one file readable by its owner only. */
RTS_RESULT WriteOwnerOnly(const char *pszPath, const RtsByteString *pData)
{
    SysFileDelete(pszPath); /* a file left from before gets the permissions of a new one */
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysFileOpenOwn(pszPath, AM_WRITE, 0600, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return r != ERR_OK ? r : ERR_FAILED;
    const RTS_SIZE written = SysFileWrite(h, pData->pByData, pData->ui32Len, &r);
    SysFileClose(h);
    if (r == ERR_OK && written != pData->ui32Len)
        r = ERR_FAILED;
    return r;
}

void ArchiveLog(RTS_HANDLE hBackup, RTS_RESULT result, const char *pszInfo)
{
    if (auto pf = Import<PF_DMArchiveLogAdd2>("DMArchiveLogAdd2"))
        pf(hBackup, kCmpName, BACKUP_LOG_ERROR, result, pszInfo);
}

void Store(BackupEventParam *p, RTS_RESULT r)
{
    if (p->ulResult == ERR_OK)
        p->ulResult = r;
}

RTS_RESULT Backup(RTS_HANDLE hBackup, RTS_HANDLE hStore)
{
    auto pfCreate = Import<PF_DMPackageCreate>("DMPackageCreate");
    auto pfDirectory = Import<PF_DMPackageBackupDirectory>("DMPackageBackupDirectory");
    auto pfClose = Import<PF_DMPackageClose>("DMPackageClose");
    if (pfCreate == nullptr || pfDirectory == nullptr || pfClose == nullptr)
        return ERR_NOTIMPLEMENTED;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hPackage = pfCreate(hBackup, kPackage, CMPID_CmpOpenSSL, &r);
    if (hPackage == RTS_INVALID_HANDLE || hPackage == nullptr)
        return r != ERR_OK ? r : ERR_FAILED;
    const char *const exclusions[] = {"own"};
    RTS_RESULT first = pfDirectory(hPackage, kPkiDir, "pki", exclusions, 1, BACKUP_DIR_FLAG_RECURSIVE);
    if (HasOwnCertificate(hStore)) {
        r = pfDirectory(hPackage, PKI_BACKUP_DIR, "own", nullptr, 0, BACKUP_DIR_FLAG_RECURSIVE);
        if (first == ERR_OK)
            first = r;
    }
    r = pfClose(hPackage);
    return first != ERR_OK ? first : r;
}

} // namespace

extern "C" {

RTS_RESULT PkiBackupExportOwn(RTS_HANDLE hStore)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hCert = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &r);
    if (hCert == RTS_INVALID_HANDLE)
        return ERR_NO_OBJECT;
    FileBuffer buffer;
    if (buffer.Result() != ERR_OK) {
        X509CertClose(hCert);
        return buffer.Result();
    }
    SysDirCreate2(PKI_BACKUP_DIR, 1);
    RTS_RESULT kept = SysFileSetOwnerOnly(PKI_BACKUP_DIR);
    unsigned exportable = 0, other = 0;
    while (hCert != RTS_INVALID_HANDLE) {
        RtsByteString *pBs = buffer.Get();
        pBs->ui32Len = 0;
        RTS_I32 bExportable = 0;
        r = X509CertStoreExportP12Backup(hStore, hCert, pBs, "", &bExportable);
        /* 16 from the whole export means "no own certificate", which is no failure; a certificate
           whose key is missing must not look like that */
        if (r == ERR_NO_OBJECT)
            r = ERR_FAILED;
        char szFile[sizeof(PKI_BACKUP_DIR) + 16];
        snprintf(szFile, sizeof(szFile), bExportable ? PKI_BACKUP_DIR "x%04u.p12" : PKI_BACKUP_DIR "p%04u.p12",
                 bExportable ? ++exportable : ++other);
        if (kept == ERR_OK && r == ERR_OK && pBs->ui32Len > 0)
            r = WriteOwnerOnly(szFile, pBs);
        if (kept == ERR_OK)
            kept = r;
        if (r != ERR_OK && pBs->ui32Len == pBs->ui32MaxLen) {
            X509CertClose(hCert);
            return ERR_NOMEMORY;
        }
        RTS_HANDLE hNext = X509CertStoreGetNextCert(hStore, RTS_INVALID_HANDLE, hCert, &r);
        X509CertClose(hCert);
        hCert = hNext;
    }
    return kept;
}

RTS_RESULT PkiBackupImportOwn(RTS_HANDLE hStore)
{
    FileBuffer buffer;
    if (buffer.Result() != ERR_OK)
        return buffer.Result();
    char szEntry[256] = {};
    DIR_ENTRY_INFO info = {};
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hDir = SysDirOpen(PKI_BACKUP_DIR, szEntry, sizeof(szEntry), &info, &r);
    if (hDir == RTS_INVALID_HANDLE || hDir == nullptr)
        return r != ERR_OK ? r : ERR_FAILED;
    RTS_RESULT kept = ERR_OK;
    for (RTS_RESULT rr = r; rr != ERR_END_OF_OBJECT; rr = SysDirRead(hDir, szEntry, sizeof(szEntry), &info)) {
        if (rr != ERR_OK) {
            if (kept == ERR_OK)
                kept = rr;
            break;
        }
        const char *pszDot = strrchr(szEntry, '.');
        if (szEntry[0] == 0 || info.eType == DIR_ENTRY_DIRECTORY || pszDot == nullptr || strcmp(pszDot, ".p12") != 0)
            continue;
        char szPath[sizeof(PKI_BACKUP_DIR) + sizeof(szEntry)];
        snprintf(szPath, sizeof(szPath), "%s%s", PKI_BACKUP_DIR, szEntry);
        RtsByteString *pBs = buffer.Get();
        pBs->ui32Len = 0;
        RTS_HANDLE hFile = SysFileOpen(szPath, AM_READ, &r);
        if (hFile == RTS_INVALID_HANDLE || hFile == nullptr) {
            if (kept == ERR_OK)
                kept = r != ERR_OK ? r : ERR_FAILED;
            continue;
        }
        const RTS_UI64 size = SysFileGetSizeByHandle(hFile, &r);
        if (r == ERR_OK && size > pBs->ui32MaxLen)
            r = ERR_BUFFERSIZE; /* larger than the byte string: not read */
        else if (r == ERR_OK && SysFileRead(hFile, pBs->pByData, static_cast<RTS_SIZE>(size), &r) != size && r == ERR_OK)
            r = ERR_FAILED;
        SysFileClose(hFile);
        if (r == ERR_OK) {
            pBs->ui32Len = static_cast<RTS_UI32>(size);
            RTS_HANDLE hCert = X509CertStoreImportP12_2(hStore, RTS_INVALID_HANDLE, pBs, "", szEntry[0] == 'x' ? 1 : 0, &r);
            if (hCert != RTS_INVALID_HANDLE)
                X509CertClose(hCert);
            if (r == ERR_DUPLICATE)
                r = ERR_OK;
        }
        OPENSSL_cleanse(pBs->pByData, pBs->ui32MaxLen);
        if (kept == ERR_OK)
            kept = r;
    }
    SysDirClose(hDir);
    return kept;
}

void CmpOpenSSLBackupEventHandler(EVENT_PARAM *pEventParam)
{
    if (pEventParam == nullptr || pEventParam->EventId != EVT_BACKUP_ACTION || pEventParam->pParameter == nullptr)
        return;
    auto *p = static_cast<BackupEventParam *>(pEventParam->pParameter);
    const RTS_HANDLE hStore = TlsStoreHandle();
    RTS_RESULT r = ERR_OK;
    switch (p->ulAction) {
    case BACKUP_ACTION_PREPARE:
        r = PkiBackupExportOwn(hStore);
        if (r != ERR_OK && r != ERR_NO_OBJECT) {
            /* private keys never stay behind after a failed preparation */
            SysDirDelete2(PKI_BACKUP_DIR, 1, 0);
            ArchiveLog(p->hBackup, r, "BackupP12 failed!");
            Store(p, r);
        }
        break;
    case BACKUP_ACTION_BACKUP:
        Store(p, Backup(p->hBackup, hStore));
        break;
    case BACKUP_ACTION_FINISHED:
        /* whether or not own certificates are left: no exported key stays behind */
        if (FolderExists())
            SysDirDelete2(PKI_BACKUP_DIR, 1, 0);
        break;
    case BACKUP_ACTION_RESTORE:
        if (!FolderExists())
            break;
        r = PkiBackupImportOwn(hStore);
        if (r != ERR_OK)
            ArchiveLog(p->hBackup, r, "RestoreP12 failed!");
        SysDirDelete2(PKI_BACKUP_DIR, 1, 0);
        Store(p, r);
        break;
    default:
        break;
    }
}

RTS_RESULT CmpOpenSSLBackupHook(RTS_UI32 ulHook)
{
    if (ulHook == CH_INIT3 && s_backup.hEvent == RTS_INVALID_HANDLE) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = EventOpen(EVT_BACKUP_ACTION, CMPID_BackupComponent, &r);
        if (h != RTS_INVALID_HANDLE && h != nullptr) {
            EventRegisterCallbackFunction(h, CmpOpenSSLBackupEventHandler, 0);
            s_backup.hEvent = h;
        }
    } else if (ulHook == CH_EXIT3 && s_backup.hEvent != RTS_INVALID_HANDLE) {
        EventUnregisterCallbackFunction(s_backup.hEvent, CmpOpenSSLBackupEventHandler);
        EventClose(s_backup.hEvent);
        s_backup.hEvent = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}

} // extern "C"
