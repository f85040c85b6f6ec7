// The creation commands of the certificate shell: "cert-genselfsigned" and "cert-createcsr" start
// one background job per use case and report in the log when each is done. A use case stays busy
// from the start of its job to the job's completion; the busy flags are the registration's own, so
// the online service never creates for the same use case at the same time.
#include "X509ShellInternal.h"
#include "CertInfoInternal.h"
#include "CM.h"
#include "CMUtils.h"
#include "ComponentIds.h"
#include "CryptoApiInternal.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysTimeRtc.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

// One slot for each optional argument of a command: the application number, then expdays or
// encoding, then keylen. It is both the size of argv and the limit handed to the tokenizer.
constexpr RTS_UI32 kMaxArgs = 3;
constexpr RTS_I32 kDefaultDays = 365;
// Milliseconds of one day (24 * 60 * 60 * 1000), kept in 64 bits because 365 days already make
// 31536000000, which does not fit in 32.
constexpr RTS_UI64 kDayMs = 86400000u;
// Longest piece of the subject shown in the success message; the rest is cut off without a mark.
// It limits only the log text, not the certificate.
constexpr size_t kSelfSignedSubjectMax = 82;
constexpr size_t kCsrSubjectMax = 89;

const char kInvalid[] = "Invalid parameter given.\r\n";

// Used as a printf format: the two %d take the default days and then the default key bits, so a
// changed text must keep their number and order.
const char kSelfSignedHelp[] =
    "Generate self signed certificates for all registered Certificate Applications (e.g.Server). New entries in the logger are "
    "provided for each certificate that is created.\r\n\r\ncert-genselfsigned [<appnum>] [expdays=<days>] [keylen=<length in "
    "bits>]\r\n[Optional argument 1]:\r\n\t<appnum> - Number of the certificate application (see cert-getapplist). Without this "
    "argument, all certificates are created [Default].\r\n[Optional argument 2]:\r\n\texpdays=<days> -  You can specify a "
    "certificate expiration period in days. Without this argument, the period is %d days [Default].\r\n[Optional argument "
    "3]:\r\n\tkeylen=<length in bits> - Key length in bits. Without this argument, %d bits are used [default: maximum of X.509 "
    "standard value | RSMinKeyLength].\r\n\r\nNOTE: Command can run a long time. So result is printed in the logger.\r\n";

// Also a printf format, with a single %d for the default key bits.
const char kCsrHelp[] =
    "Create CSR file for all registered Certificate Applications (e.g.Server). New entries in the logger are provided for each CSR "
    "that is created.\r\n\r\ncert-createcsr [<appnum>] [encoding=Base64 | ASN.1] [keylen=<length in bits>]\r\n[Optional argument "
    "1]:\r\n\t<appnum> - Number of the certificate application (see cert-getapplist). Without this argument, CSR files for all "
    "applications are created [Default].\r\n[Optional argument 2]:\r\n\tencoding=[Base64 | ASN.1] - Without this argument, ASN.1 "
    "is used [Default].\r\n[Optional argument 3]:\r\n\tkeylen=<length in bits> - Key length in bits. Without this argument, %d "
    "bits are used [default: maximum of X.509 standard value | RSMinKeyLength]\r\n\r\nNOTE: Command can run a long time. So "
    "result is printed in the logger.\r\n";

/* The shell's store handle of the creation jobs. */
std::mutex s_storeLock;
// Read and written only under s_storeLock. Both RTS_INVALID_HANDLE and null count as not open.
RTS_HANDLE s_hStore = RTS_INVALID_HANDLE;

/* One creation job of the shell: the use case, a copy of its description that the job reads (the
   registration may be described anew meanwhile) and the request bytes of a CSR job. */
struct ShellJob {
    // The completion clears the busy flag through this pointer, so it has to be saved before the
    // job is freed.
    X509Registration *pReg;
    RTS_UI32 ulId;
    X509CertInfo info;
    // The asynchronous CSR call gets the address of this field, so the job must stay allocated
    // until its completion has written the file.
    RtsByteString csr;
};

// Returns a job owned by the caller, or null with the reason in *pResult. The caller marks the use
// case busy beforehand and has to undo that itself when null comes back.
ShellJob *NewJob(X509Registration *pReg, RTS_RESULT *pResult)
{
    auto *job = static_cast<ShellJob *>(SysMemAllocData(CMPOPENSSL_MEM_TAG, sizeof(ShellJob), pResult));
    if (job == nullptr) {
        *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    // The record is zeroed and info and csr are initialised before any failure is handled, so the
    // error path can call X509CertInfoExit whether or not the copy got anywhere.
    memset(job, 0, sizeof(*job));
    job->pReg = pReg;
    job->ulId = pReg->ulId;
    X509CertInfoInit(&job->info, X509_CERT_INFO_SIZE);
    // The description can change under this lock, for instance when a claim writes new validity
    // dates, so the copy is made while holding it. Callers must have released the lock first, as
    // StartJobs does.
    X509CertStoreLockRegistrations();
    *pResult = X509CertInfoCopy(&pReg->desc, &job->info);
    X509CertStoreUnlockRegistrations();
    CryptoRtsByteStringInit(&job->csr);
    if (*pResult != ERR_OK) {
        X509CertInfoExit(&job->info);
        SysMemFreeData(CMPOPENSSL_MEM_TAG, job);
        return nullptr;
    }
    return job;
}

// Releases the contents before the record that holds them. The busy flag is left alone; that is
// the task of EndBusy.
void FreeJob(ShellJob *job)
{
    CryptoRtsByteStringExit(&job->csr);
    X509CertInfoExit(&job->info);
    SysMemFreeData(CMPOPENSSL_MEM_TAG, job);
}

/* The use case is not busy any more; one unregistered meanwhile is released now. */
void EndBusy(X509Registration *pReg, RTS_UI32 X509Registration::*pFlag)
{
    // pFlag selects which of the registration's busy flags ends, so one function serves both kinds
    // of job. It is cleared under the lock that StartJobs holds when it tests and sets it.
    X509CertStoreLockRegistrations();
    pReg->*pFlag = 0;
    X509CertStoreUnlockRegistrations();
    X509CertStoreReleaseRegistration(pReg);
}

// The larger of 2048 and the configured RSA minimum: a minimum of 1024 gives 2048, one of 3072
// gives 3072. Only the help texts use it; a creation without keylen passes 0 on instead.
RTS_UI32 DefaultKeyBits()
{
    const RTS_UI32 minimum = CmpOpenSSLGetRsaMinKeyLen();
    return minimum > 2048 ? minimum : 2048;
}

// The format attribute lets the compiler check the arguments against the format string, which is
// parameter 3, with the values starting at 4.
void Log(RTS_UI32 ulClass, RTS_RESULT error, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));
void Log(RTS_UI32 ulClass, RTS_RESULT error, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    LogAdd2Arg(CmpOpenSSLGetLogFilter(), ulClass, error, 0, pszFormat, args);
    va_end(args);
}

/* Up to three blank-separated arguments of a copy of the text; false when they cannot be split. */
bool Split(const char *pszArgs, std::string *pCopy, char *(&argv)[kMaxArgs], RTS_UI64 *pCount)
{
    *pCopy = pszArgs;
    *pCount = kMaxArgs;
    // The tokenizer gets the buffer of the copy, not the shell's own text, so the copy must live
    // as long as argv is used. *pCount goes in as the capacity and comes back as the number of
    // arguments found.
    return CMUtlArgumentTokenizer(pCopy->data(), argv, pCount, " ") == ERR_OK;
}

/* A key length argument: a complete decimal number from 0 (the default) up to the largest key the
   component makes; anything larger would occupy the device for hours before failing. */
bool ParseKeyLength(const char *psz, RTS_UI32 *pBits)
{
    // The range is tested in the wide type before narrowing. Otherwise 4294969344 would turn into
    // 2048 in 32 bits and be accepted. On failure *pBits keeps its old value.
    long long v = 0;
    if (!X509ShellParseInt(psz, &v) || v < 0 || v > static_cast<long long>(X509_SHELL_MAX_KEY_BITS))
        return false;
    *pBits = static_cast<RTS_UI32>(v);
    return true;
}

bool ParseId(const char *psz, RTS_I32 *pId)
{
    // Only the 32-bit range is checked here. Negative numbers pass, since -1 selects all use
    // cases; what other negatives mean is left to the caller.
    long long v = 0;
    if (!X509ShellParseInt(psz, &v) || v < INT32_MIN || v > INT32_MAX)
        return false;
    *pId = static_cast<RTS_I32>(v);
    return true;
}

/* Starts one creation job for each use case the id selects (-1: all) and logs what failed. A use
   case busy with the same kind of job is passed over, counting busyResult (ERR_OK: quietly);
   claim(reg) runs under the registration lock once the use case is marked busy, start(hStore, reg,
   job) starts the job. */
template <typename Claim, typename Start>
RTS_RESULT StartJobs(RTS_I32 iRegistrationId, RTS_UI32 X509Registration::*pPending, RTS_RESULT busyResult, Claim claim, Start start,
                     const char *pszCommand, const char *pszWhat)
{
    RTS_RESULT overall = ERR_NO_OBJECT;
    auto keep = [&overall](RTS_RESULT r) {
        if (overall == ERR_OK)
            overall = r;
    };
    RTS_RESULT r = ERR_OK;
    const RTS_HANDLE hStore = X509ShellStoreHandle(&r);
    if (hStore == RTS_INVALID_HANDLE)
        keep(r);
    for (X509Registration *reg = hStore != RTS_INVALID_HANDLE ? X509CertStoreGetFirstRegistration(&r) : nullptr;
         reg != nullptr && r == ERR_OK; reg = X509CertStoreGetNextRegistration(reg, &r)) {
        // With -1 nothing is skipped. An id that matches no registration leaves overall at
        // ERR_NO_OBJECT, which is reported after the loop.
        if (iRegistrationId != -1 && reg->ulId != static_cast<RTS_UI32>(iRegistrationId))
            continue;
        // Testing and setting the flag happen under one lock, so two commands running at once
        // cannot both find the use case free. A use case already unregistered gets no new job
        // either.
        X509CertStoreLockRegistrations();
        const bool busy = reg->*pPending != 0 || reg->ulUnregistered != 0;
        if (!busy) {
            reg->*pPending = 1;
            // Runs before NewJob, so whatever the claim writes into the description is part of the
            // job's copy.
            claim(reg);
        }
        // Released before NewJob, which takes the same lock itself for copying the description.
        X509CertStoreUnlockRegistrations();
        if (busy) {
            keep(busyResult);
            continue;
        }
        RTS_RESULT rJob = ERR_OK;
        ShellJob *job = NewJob(reg, &rJob);
        RTS_RESULT rStart = rJob;
        if (job != nullptr)
            rStart = start(hStore, reg, job);
        // Both results mean the job was accepted. From here the completion owns the job and ends
        // the busy state, so neither may be touched in this loop again.
        if (rStart == ERR_OK || rStart == ERR_PENDING) {
            // The first started job turns "nothing found" into success. Later ones leave the value
            // alone, so an error recorded in between is not overwritten.
            if (overall == ERR_NO_OBJECT)
                overall = ERR_OK;
            continue;
        }
        /* Nothing runs for this use case: it must not stay busy. */
        if (job != nullptr)
            FreeJob(job);
        EndBusy(reg, pPending);
        keep(rStart);
    }
    if (overall == ERR_NO_OBJECT)
        Log(LOG_ERROR, ERR_NO_OBJECT, "No certificate application available!");
    else if (overall == ERR_PARAMETER)
        Log(LOG_ERROR, overall, "Invalid certificate application index=%d specified for command '%s'!", static_cast<int>(iRegistrationId),
            pszCommand);
    else if (overall != ERR_OK)
        Log(LOG_ERROR, overall, "Error occurred %s with command '%s': Error=%ld", pszWhat, pszCommand, static_cast<long>(overall));
    return overall;
}

/* The start of a creation command: answers an empty argument text, '?' (with help()) and arguments
   that do not split; true when the arguments stand in argv. */
template <typename Help>
bool CommandArgs(const X509ShellOutput &out, const char *args, Help help, std::string *pCopy, char *(&argv)[kMaxArgs], RTS_UI64 *pCount)
{
    if (*args == 0) {
        out.Text(kInvalid);
        return false;
    }
    // A question mark anywhere in the text asks for help, even beside valid arguments: "5 ?"
    // prints the help and starts nothing.
    if (strchr(args, '?') != nullptr) {
        help();
        return false;
    }
    if (!Split(args, pCopy, argv, pCount)) {
        out.Text(kInvalid);
        return false;
    }
    return true;
}

} // namespace

// Opening happens under the lock, so simultaneous first callers end up sharing one handle. A
// failed open stores nothing usable, and the next call tries again.
RTS_HANDLE X509ShellStoreHandle(RTS_RESULT *pResult)
{
    std::lock_guard<std::mutex> g(s_storeLock);
    if (s_hStore == RTS_INVALID_HANDLE || s_hStore == nullptr) {
        RTS_RESULT r = ERR_OK;
        s_hStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
        // Null is folded into RTS_INVALID_HANDLE, so callers need to test for one value only. The
        // result is then never ERR_OK without a handle: an open that reports no error yields
        // ERR_FAILED.
        if (s_hStore == nullptr)
            s_hStore = RTS_INVALID_HANDLE;
        *pResult = s_hStore == RTS_INVALID_HANDLE ? (r != ERR_OK ? r : ERR_FAILED) : ERR_OK;
        return s_hStore;
    }
    *pResult = ERR_OK;
    return s_hStore;
}

void X509ShellCloseStoreHandle()
{
    std::lock_guard<std::mutex> g(s_storeLock);
    if (s_hStore != RTS_INVALID_HANDLE && s_hStore != nullptr)
        X509CertStoreClose(s_hStore);
    // Resetting the variable makes a second close do nothing and lets a later X509ShellStoreHandle
    // open the store afresh.
    s_hStore = RTS_INVALID_HANDLE;
}

extern "C" {

// Supplies StartJobs with the two steps special to self-signed certificates: the claim sets the
// validity period, the start hands the job to the asynchronous creation. A busy use case counts as
// ERR_PENDING here, while the CSR variant passes over it with ERR_OK.
RTS_RESULT X509ShellGenSelfSigned(RTS_I32 iRegistrationId, RTS_I32 iDays, RTS_UI32 ulKeyLength)
{
    return StartJobs(
        iRegistrationId, &X509Registration::ulSelfSignedPending, ERR_PENDING,
        [iDays](X509Registration *reg) {
            RTS_UI64 now = 0;
            SysTimeRtcHighResGet(&now);
            // Zero and negative values both select the default of 365 days.
            const RTS_I32 days = iDays > 0 ? iDays : kDefaultDays;
            reg->desc.notBefore = now;
            // The days are widened before multiplying: 30 days give 2592000000 ms, more than a
            // signed 32-bit value holds. The dates go into the registration's own description,
            // under the lock StartJobs holds around the claim.
            reg->desc.notAfter = now + static_cast<RTS_UI64>(days) * kDayMs;
        },
        [ulKeyLength](RTS_HANDLE hStore, X509Registration *, ShellJob *job) {
            // The job is passed as user data and its info by address, so both must remain valid
            // until X509ShellOnSelfSignedDone frees them.
            return X509CertCreateSelfSignedAsync(hStore, reinterpret_cast<RTS_UI64>(RTS_INVALID_HANDLE), &job->info, ulKeyLength, job,
                                                 X509ShellOnSelfSignedDone);
        },
        "cert-genselfsigned", "generating selfsigned certificate(s)");
}

RTS_RESULT X509ShellOnSelfSignedDone(X509AsyncResult *pResult)
{
    // The kind is checked before the user data is cast, because only a self-signed job of this
    // shell carries a ShellJob there. Anything else is ignored with ERR_OK.
    if (pResult == nullptr || pResult->ui32Kind != X509_ASYNC_KIND_SELF_SIGNED || pResult->pUserData == nullptr)
        return ERR_OK;
    auto *job = static_cast<ShellJob *>(pResult->pUserData);
    // A result of ERR_OK without a certificate object is a failure too and is logged as
    // ERR_FAILED.
    if (pResult->pObject == RTS_INVALID_HANDLE || pResult->pObject == nullptr || pResult->result != ERR_OK) {
        const RTS_RESULT error = pResult->result != ERR_OK ? pResult->result : ERR_FAILED;
        // A very large expdays value can push the end date out of range, so this error gets a
        // message telling the user what to change.
        if (error == ERR_OVERFLOW)
            Log(LOG_ERROR, error,
                "Generating selfsigned certificate ('cert-genselfsigned %d') failed: Timestamp overflow. Use a shorter validity period.",
                static_cast<int>(job->ulId));
        else
            Log(LOG_ERROR, error, "Generating selfsigned certificate ('cert-genselfsigned %d') failed.", static_cast<int>(job->ulId));
    } else {
        Log(LOG_INFO, ERR_OK, "[%d] SelfSigned cert created, subject='%s'", static_cast<int>(job->ulId),
            X509ShellSubjectText(job->info).substr(0, kSelfSignedSubjectMax).c_str());
    }
    // The shell needs the certificate object only as proof of success. It is closed on the error
    // path as well, if one was delivered.
    if (pResult->pObject != RTS_INVALID_HANDLE && pResult->pObject != nullptr)
        X509CertClose(pResult->pObject);
    // Saved first, because FreeJob releases the record that holds the pointer. The flag is cleared
    // last, when nothing of the old job is left.
    X509Registration *reg = job->pReg;
    FreeJob(job);
    EndBusy(reg, &X509Registration::ulSelfSignedPending);
    return ERR_OK;
}

RTS_RESULT X509ShellCreateCsr(RTS_I32 iRegistrationId, RTS_UI16 usEncoding, RTS_UI32 ulKeyLength)
{
    // The claim is empty, since a request needs no validity dates. Encoding and key length reach
    // the asynchronous call through the captures.
    return StartJobs(
        iRegistrationId, &X509Registration::ulCsrPending, ERR_OK, [](X509Registration *) {},
        [ulKeyLength, usEncoding](RTS_HANDLE hStore, X509Registration *reg, ShellJob *job) {
            return X509CertCreateCSRAsync(hStore, reinterpret_cast<RTS_UI64>(RTS_INVALID_HANDLE), &job->info, reg->cmpId, ulKeyLength,
                                          usEncoding, &job->csr, job, X509ShellOnCsrDone);
        },
        "cert-createcsr", "creating CSR file");
}

RTS_RESULT X509ShellOnCsrDone(X509AsyncResult *pResult)
{
    if (pResult == nullptr || pResult->ui32Kind != X509_ASYNC_KIND_CSR || pResult->pUserData == nullptr)
        return ERR_OK;
    auto *job = static_cast<ShellJob *>(pResult->pUserData);
    RTS_RESULT error = pResult->result;
    // An empty request counts as a failure, so no empty file is written.
    if (error == ERR_OK && job->csr.ui32Len == 0)
        error = ERR_FAILED;
    char component[64] = {};
    // The component name becomes part of the file name; without one the job ends with
    // ERR_NO_OBJECT and no file is opened.
    if (error == ERR_OK && (CMGetCmpName(job->pReg->cmpId, component, sizeof(component)) != ERR_OK || component[0] == 0))
        error = ERR_NO_OBJECT;
    if (error == ERR_OK) {
        char path[256];
        // For id 3 and a component named Abc this gives "3_Abc.csr" behind the export directory.
        // The extension is the same for both encodings.
        snprintf(path, sizeof(path), "%s%d_%s.csr", X509_DIR_EXPORT, static_cast<int>(job->ulId), component);
        RTS_HANDLE hFile = SysFileOpen(path, AM_WRITE, &error);
        if (hFile == RTS_INVALID_HANDLE || hFile == nullptr) {
            // Covers an open that returns no handle yet reports no error, which would otherwise be
            // logged as a created file.
            if (error == ERR_OK)
                error = ERR_FAILED;
        } else {
            const RTS_SIZE written = SysFileWrite(hFile, job->csr.pByData, job->csr.ui32Len, &error);
            // A short write is an error even when the write call itself reports ERR_OK.
            if (error == ERR_OK && written != job->csr.ui32Len)
                error = ERR_FAILED;
            // The file is closed after a failed write too. The result of closing counts only if
            // nothing failed before, so the first error is the one logged.
            const RTS_RESULT rClose = SysFileClose(hFile);
            if (error == ERR_OK)
                error = rClose;
        }
    }
    if (error == ERR_OK)
        Log(LOG_INFO, ERR_OK, "[%d] CSR file created, subject='%s'", static_cast<int>(job->ulId),
            X509ShellSubjectText(job->info).substr(0, kCsrSubjectMax).c_str());
    else
        Log(LOG_ERROR, error, "Error occurred creating CSR [index=%d] with command 'cert-createcsr': Error=%ld",
            static_cast<int>(job->ulId), static_cast<long>(error));
    X509Registration *reg = job->pReg;
    FreeJob(job);
    EndBusy(reg, &X509Registration::ulCsrPending);
    return ERR_OK;
}

RTS_RESULT X509ShellCmdGenSelfSigned(PLCSHELL_CALL *pCall)
{
    // X509ShellRun calls the body only for this command. Wrong arguments are answered with text
    // and ERR_OK, so ERR_PARAMETER is left to mean that the call was for another command.
    return X509ShellRun(pCall, "cert-genselfsigned", [](const X509ShellOutput &out, const char *args) -> RTS_RESULT {
        auto help = [&] { out.Printf(kSelfSignedHelp, static_cast<int>(kDefaultDays), static_cast<int>(DefaultKeyBits())); };
        std::string copy;
        char *argv[kMaxArgs] = {};
        RTS_UI64 count = 0;
        if (!CommandArgs(out, args, help, &copy, argv, &count))
            return ERR_OK;
        bool haveId = false;
        // These start values reach X509ShellGenSelfSigned unchanged when an argument is absent: -1
        // for all use cases, 0 for the default days and key length.
        RTS_I32 id = -1, days = 0;
        RTS_UI32 bits = 0;
        for (RTS_UI64 i = 0; i < count; i++) {
            const char *a = argv[i];
            if (strstr(a, "expdays=") != nullptr) {
                long long v = 0;
                // The number starts behind the eight characters of the key, so "expdays=30" gives
                // 30. Zero and negative numbers are accepted here and later become the default
                // period.
                if (strlen(a) < 8 || !X509ShellParseInt(a + 8, &v) || v < INT32_MIN || v > INT32_MAX) {
                    out.Text("Invalid parameter given for expdays.\r\n");
                    help();
                    return ERR_OK;
                }
                days = static_cast<RTS_I32>(v);
            } else if (strstr(a, "keylen=") != nullptr) {
                if (strlen(a) < 7 || !ParseKeyLength(a + 7, &bits)) {
                    out.Text("Invalid parameter given for keylen.\r\n");
                    help();
                    return ERR_OK;
                }
            } else {
                if (!ParseId(a, &id)) {
                    out.Text(kInvalid);
                    help();
                    return ERR_OK;
                }
                haveId = true;
            }
        }
        // An explicit -1 means the same as no number.
        if (!haveId || id == -1) {
            out.Text("Generate selfsigned certificates for all registered applications. Check logger to see when finished.\r\n");
        } else if (id < 0) {
            help();
            return ERR_OK;
        } else if (days > 0) {
            out.Printf("Generate selfsigned certificate with given index (%d) with valid time of %d day(s). Check logger to see when "
                       "finished.\r\n",
                       static_cast<int>(id), static_cast<int>(days));
        } else {
            out.Printf("Generate selfsigned certificate with given index (%d). Check logger to see when finished.\r\n",
                       static_cast<int>(id));
        }
        // The result is not passed to the shell: the jobs run on in the background, and both start
        // errors and outcomes are logged.
        X509ShellGenSelfSigned(id, days, bits);
        return ERR_OK;
    });
}

RTS_RESULT X509ShellCmdCreateCsr(PLCSHELL_CALL *pCall)
{
    return X509ShellRun(pCall, "cert-createcsr", [](const X509ShellOutput &out, const char *args) -> RTS_RESULT {
        auto help = [&] { out.Printf(kCsrHelp, static_cast<int>(DefaultKeyBits())); };
        std::string copy;
        char *argv[kMaxArgs] = {};
        RTS_UI64 count = 0;
        if (!CommandArgs(out, args, help, &copy, argv, &count))
            return ERR_OK;
        RTS_I32 id = -1;
        RTS_UI16 encoding = X509_FORMAT_DER;
        RTS_UI32 bits = 0;
        for (RTS_UI64 i = 0; i < count; i++) {
            const char *a = argv[i];
            // Collects the verdict of all three branches, so a wrong argument is answered in one
            // place, before any job is started.
            bool ok = true;
            if (strstr(a, "encoding=") != nullptr) {
                // The names are matched with exact case: "encoding=base64" is refused. Base64
                // selects the PEM format and ASN.1 the DER format.
                if (strstr(a, "Base64") != nullptr)
                    encoding = X509_FORMAT_PEM;
                else if (strstr(a, "ASN.1") != nullptr)
                    encoding = X509_FORMAT_DER;
                else
                    ok = false;
            } else if (strstr(a, "keylen=") != nullptr) {
                ok = strlen(a) >= 7 && ParseKeyLength(a + 7, &bits);
            } else {
                ok = ParseId(a, &id);
            }
            if (!ok) {
                out.Text(kInvalid);
                help();
                return ERR_OK;
            }
        }
        const char *encodingName = encoding == X509_FORMAT_PEM ? "Base64" : "ASN.1";
        X509ShellCreateCsr(id, encoding, bits);
        if (id < 0)
            out.Printf("Create %s CSR for all applications. Check logger to see when finished.\r\n", encodingName);
        else
            out.Printf("Create %s CSR for application with index %d. Check logger to see when finished.\r\n", encodingName,
                       static_cast<int>(id));
        return ERR_OK;
    });
}

} // extern "C"
