// Application backup and restore of a V3 controller: the common first steps, the walk over the
// controller's application directory (verify, copy to the host), the backup into a host directory
// with its description file, and the restore of such a backup onto the controller.
#include "V3Backup.h"
#include "PlcComResults.h"
#include "PlcDeviceInfo.h"
#include "BackupDescription.h"
#include "BackupHostPaths.h"
#include "LogClasses.h"
#include "SysDir.h"
#include "SysFile.h"
#include "ComponentFrame.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Saves a controller's applications into a host directory and puts such a backup back, using only
// the operations of a V3BackupConnection. Both directions begin with CommonSteps, which checks the
// runtime version, maps the path and counts the stopped applications, and both report through an
// Outcome that BackupExit turns into log line, return value and result. A backup walks the
// controller twice with WalkDirectory: first to find the .app file of each application, then to
// copy files and append a line for each one to the description. A restore reads that description
// and checks its files on the host before it resets, fills, registers and reloads the controller.
constexpr RTS_UI32 kLogErr = LOG_COM | LOG_ERROR;
constexpr RTS_UI32 kCoreWithBackup = (3u << 24) | (5u << 16) | (8u << 8);
constexpr RTS_I32 kPathKindFull = 2;
constexpr size_t kMappedPathMax = 256;
constexpr const char kRoot[] = "$PlcLogic$";
constexpr RTS_I32 kStopped = 1;

constexpr RTS_I32 kNoMetaInfo = -401;
constexpr RTS_I32 kNoApplication = -515;
constexpr RTS_I32 kPathNotMapped = -525;
constexpr RTS_I32 kResetFailed = -530;
constexpr RTS_I32 kNotAllStopped = -533;
constexpr RTS_I32 kNoAppFile = -536;
constexpr RTS_I32 kSomeAppFiles = -537;
constexpr RTS_I32 kCoreTooOld = -538;
constexpr RTS_I32 kRetainFailed = -540;
constexpr RTS_I32 kLoadFailed = -541;
constexpr RTS_I32 kStartFailed = -542;
constexpr RTS_I32 kCopyFailed = -543;

/* Results of a backup or restore: the online result of the last inner operation that failed on
   the connection level, and lResult. */
struct Outcome {
    // The two values can be set independently: a failed application list sets only lOnline, a path
    // that cannot be mapped sets only iResult. Failed() therefore has to look at both.
    long lOnline = 0;
    RTS_I32 iResult = 0;
    bool Failed() const { return lOnline != 0 || iResult != 0; }
};

/* What the common first steps find out. */
struct Common {
    std::string directory;                 /* the mapped backup directory */
    std::vector<std::string> applications; /* the controller's applications, in list order */
    int iStopped = 0;
};

/* The walk over a controller directory in one of its modes. */
enum class WalkMode { Verify = 1, Backup = 2 };

// One Walk is shared by all levels of the recursion. Failures are noted in iResult and lOnline
// while the walk goes on, and a later failure replaces an earlier one, so the caller must look at
// iResult as well as at the returned count.
struct Walk {
    V3BackupConnection *c;
    const char *pszOperation;
    WalkMode mode;
    std::string expected;  /* verify: the path that counts */
    std::string base;      /* backup: the canonical backup directory */
    // Used in backup mode only. Backup() opens and closes the handle; the walk just appends to it.
    RTS_HANDLE hMeta = RTS_INVALID_HANDLE;
    RTS_I32 iResult = 0;
    long lOnline = 0;
};

} // namespace

/* The entry and exit lines of the two operations. */
static long BackupExit(V3BackupConnection *c, const char *pszOperation, const Outcome &o, RTS_I32 *piResult)
{
    if (piResult != nullptr)
        *piResult = o.iResult;
    // With both values set the log names the online result alone, but the caller still gets
    // iResult through piResult.
    if (!o.Failed())
        c->Log(LOG_COM, 0, "CPLCComBase3: <-%s() successful", pszOperation);
    else if (o.lOnline == 0)
        c->Log(kLogErr, 0, "CPLCComBase3: <-%s() failed, lResult=%ld", pszOperation, static_cast<long>(o.iResult));
    else
        c->Log(kLogErr, 0, "CPLCComBase3: <-%s() failed, lOnlineResult=%ld", pszOperation, o.lOnline);
    return o.lOnline;
}

/* Runtime version, backup path, applications and how many of them are stopped; false when the
   operation ends here. */
static bool CommonSteps(V3BackupConnection *c, const char *pszOperation, const char *pszPath, Common &x, Outcome &o)
{
    PlcDeviceInfo *pInfo = nullptr;
    c->GetDeviceInfo(&pInfo);
    // The pointer decides, not the return value of the call. A missing or empty version text
    // counts as too old, and nothing further is asked of the controller then.
    if (pInfo == nullptr || pInfo->pszRtsVersion == nullptr || pInfo->pszRtsVersion[0] == '\0' ||
        BackupVersionNumber(pInfo->pszRtsVersion) < kCoreWithBackup) {
        o.iResult = kCoreTooOld;
        return false;
    }
    char szDir[kMappedPathMax] = {};
    // The buffer starts zeroed, so a mapping that reports success but leaves it empty is caught by
    // the test of the first character.
    if (pszPath == nullptr || SysFileGetPath2(pszPath, kPathKindFull, szDir, sizeof(szDir)) != ERR_OK || szDir[0] == '\0') {
        o.iResult = kPathNotMapped;
        return false;
    }
    x.directory = szDir;
    // "/data/bk//" becomes "/data/bk"; the size test keeps a plain "/" from shrinking to an empty
    // path.
    while (x.directory.size() > 1 && x.directory.back() == '/')
        x.directory.pop_back();
    char **ppsz = nullptr;
    RTS_UI64 n = 0;
    long r = c->GetApplicationList(&ppsz, &n);
    if (r != 0) {
        o.lOnline = r;
        return false;
    }
    /* The connection reuses its list: the names are copied before anything else is asked. */
    for (RTS_UI64 i = 0; i < n && ppsz != nullptr; i++)
        x.applications.emplace_back(ppsz[i] != nullptr ? ppsz[i] : "");
    // Stays 0 when the controller holds no application. The common steps then succeed with 0 of 0
    // stopped: Backup refuses that case itself, while Restore accepts it and can fill an empty
    // controller.
    long last = 0;
    for (const std::string &app : x.applications) {
        RTS_I32 iStatus = -1;
        last = c->GetApplicationStatus(&iStatus, app.c_str());
        // An application counts as stopped only if the query succeeded and returned exactly this
        // status; the preset of -1 cannot match it.
        if (last == 0 && iStatus == kStopped)
            x.iStopped++;
    }
    c->Log(LOG_INFO, 0, "CPLCComBase3: %s(): Stopped Apps : %d / %d", pszOperation, x.iStopped,
           static_cast<int>(x.applications.size()));
    // A failed status query is reported through iResult with lOnline left at 0, unlike a failed
    // list above.
    if (last != 0) {
        o.iResult = static_cast<RTS_I32>(last);
        return false;
    }
    return true;
}

/* Copies one controller file into the backup and writes its line; 1 when it counts. */
static int BackupFile(Walk &w, const std::string &plcPath)
{
    // The order matters here: create the directories, check where the parent really lies, upload,
    // and only then write the description line. Each failure sets iResult and returns 0, which
    // lets the walk carry on with the next file.
    const std::string host = BackupHostPath(w.base, plcPath);
    std::string failed;
    if (!BackupCreateDirectories(host, &failed)) {
        w.c->Log(LOG_ERROR, 0, "Kelvorinth Error: create path %s failed!", failed.c_str());
        w.iResult = kCopyFailed;
        return 0;
    }
    std::string parent;
    // Cuts off the file name, so ".../App/App.app" gives ".../App". The check compares two
    // canonical paths; comparing the path as composed would miss a link in the host tree that
    // leads out of the backup directory.
    if (!BackupCanonical(host.substr(0, host.rfind('/')), &parent) || !BackupInside(w.base, parent)) {
        w.c->Log(kLogErr, 0, "CPLCComBase3: %s(): not copied, it would lie outside the backup directory: %s", w.pszOperation,
                 plcPath.c_str());
        w.iResult = kCopyFailed;
        return 0;
    }
    /* A file where the directory should be: the host file cannot be made (not a controller fault). */
    RTS_RESULT dr = ERR_OK;
    RTS_HANDLE hDir = SysDirOpen_(parent.c_str(), nullptr, 0, nullptr, &dr);
    if (!RtsHandleValid(hDir)) {
        w.c->Log(LOG_ERROR, 0, "Kelvorinth Error: create path %s failed!", parent.c_str());
        w.iResult = kCopyFailed;
        return 0;
    }
    SysDirClose_(hDir);
    // Preset to failure, so a transfer that returns 0 without filling in a result is not counted
    // as copied.
    RTS_I32 res = PLCCOM_FAILED;
    long r = w.c->UploadFile(plcPath.c_str(), host.c_str(), &res, 0);
    if (r != 0)
        w.lOnline = r;
    if (r != 0 || res != 0) {
        /* The walk goes on, but the backup does not report success without the file. */
        w.iResult = kCopyFailed;
        return 0;
    }
    // Written after the upload succeeded, so the description does not name a file that failed to
    // arrive. Restore relies on this list alone to know what to download.
    const std::string line = BackupDescriptionEntry(plcPath);
    RTS_RESULT wr = ERR_OK;
    if (SysFileWrite(w.hMeta, line.data(), line.size(), &wr) != line.size() || wr != ERR_OK) {
        w.c->Log(kLogErr, 0, "CPLCComBase3: %s(): writing %s failed", w.pszOperation, BACKUP_DESCRIPTION_FILE);
        w.iResult = kCopyFailed;
        return 0;
    }
    return 1;
}

/* Walks a controller directory; the number of files that counted. */
static int WalkDirectory(Walk &w, const std::string &directory, int iDepth)
{
    // Recursive and depth-first. A directory that cannot be listed adds 0 to the count and leaves
    // its reason in the Walk, while its siblings are still visited.
    NameList *pList = nullptr;
    RTS_I32 res = 0;
    long r = w.c->ReadDirectory(&pList, directory.c_str(), &res);
    if (r != 0 || res != 0 || pList == nullptr) {
        if (r != 0)
            w.lOnline = r;
        // A missing list without any error code becomes PLCCOM_FAILED; otherwise the walk would
        // look like one over an empty directory.
        w.iResult = r != 0 ? static_cast<RTS_I32>(r) : res != 0 ? res : PLCCOM_FAILED;
        return 0;
    }
    // The walk owns the list it was given. The deleter runs on every way out of the function, and
    // each level keeps its own list alive while its subdirectories are walked.
    std::unique_ptr<NameList, void (*)(NameList *)> list(pList, [](NameList *p) {
        NameListFree(p);
        delete p;
    });
    int iCount = 0;
    const RTS_UI64 n = NameListGetCount(pList);
    for (RTS_UI64 i = 0; i < n; i++) {
        const char *psz = nullptr;
        RTS_UI8 byKind = 0;
        RTS_I32 iValue = 0;
        if (NameListGet(pList, &psz, &byKind, i) != 1 || psz == nullptr)
            continue;
        NameListGetValue(pList, &iValue, i);
        const std::string name = psz;
        // Following these two would walk the same directory again or climb to its parent.
        if (name == "." || name == "..")
            continue;
        // Checked before the name is joined to the path, because that path is used both to address
        // the controller and to build the host path.
        if (!BackupListingNameSafe(name)) {
            w.c->Log(kLogErr, 0, "CPLCComBase3: %s(): listing entry skipped, not usable as a file name: %s/%s", w.pszOperation,
                     directory.c_str(), name.c_str());
            continue;
        }
        const std::string path = directory + "/" + name;
        // Kind 2 is walked as a directory, anything else is treated as a file. A directory whose
        // value has bit 0x2 set is left out: a value of 6 is skipped, a value of 4 is walked.
        if (byKind == 2) {
            if ((iValue & 0x2) != 0)
                continue;
            // The callers start at depth 1, so a directory at depth BACKUP_MAX_DEPTH is still
            // listed but its subdirectories are not. This bounds the recursion whatever the
            // controller reports.
            if (iDepth + 1 > BACKUP_MAX_DEPTH) {
                w.c->Log(kLogErr, 0, "CPLCComBase3: %s(): directory deeper than %d levels not walked: %s", w.pszOperation,
                         BACKUP_MAX_DEPTH, path.c_str());
                continue;
            }
            iCount += WalkDirectory(w, path, iDepth + 1);
        } else if (w.mode == WalkMode::Verify) {
            // The whole path is compared, so a file of the same name further down in the
            // application's directory does not count.
            iCount += path == w.expected ? 1 : 0;
        } else {
            iCount += BackupFile(w, path);
        }
    }
    return iCount;
}

/* ---- backup ---- */

static void Backup(V3BackupConnection *c, const char *pszPath, RTS_I32 bForce, Outcome &o)
{
    static const char *const kOp = "ApplicationsBackup";
    Common x;
    if (!CommonSteps(c, kOp, pszPath, x, o))
        return;
    const int iApps = static_cast<int>(x.applications.size());
    if (iApps == 0) {
        o.iResult = kNoApplication;
        return;
    }
    // Forcing lifts this condition only; the application files must still pass the checks below.
    // With 2 of 3 stopped and no force the backup ends here.
    if (x.iStopped != iApps && !bForce) {
        o.iResult = kNotAllStopped;
        return;
    }
    int iConsistent = 0;
    long lLast = 0;
    RTS_I32 iLast = 0;
    for (const std::string &app : x.applications) {
        // The boot result is preset to failure, so a check that does not fill it in leaves
        // iConsistent short and the backup ends at one of the two tests after the loop.
        RTS_I32 res = 0, boot = PLCCOM_FAILED;
        lLast = c->CheckAppFileConsistency(&res, app.c_str(), &boot, nullptr);
        iLast = res;
        if (boot == 0)
            iConsistent++;
    }
    c->Log(LOG_INFO, 0, "CPLCComBase3: ApplicationsBackup(): Consistent Apps : %d / %d", iConsistent, iApps);
    if (lLast != 0 || iLast != 0) {
        o.lOnline = lLast;
        o.iResult = iLast;
        return;
    }
    if (iConsistent != iApps) {
        o.iResult = kSomeAppFiles;
        return;
    }
    int iVerified = 0;
    Walk verify{c, kOp, WalkMode::Verify, {}, {}};
    for (const std::string &app : x.applications) {
        // For an application named App the walk starts in "$PlcLogic$/App" and looks for
        // "$PlcLogic$/App/App.app".
        const std::string dir = std::string(kRoot) + "/" + app;
        verify.expected = dir + "/" + app + ".app";
        verify.iResult = 0;
        if (WalkDirectory(verify, dir, 1) > 0)
            iVerified++;
    }
    c->Log(LOG_INFO, 0, "CPLCComBase3: ApplicationsBackup(): Verified Apps : %d / %d", iVerified, iApps);
    if (verify.iResult != 0) {
        o.lOnline = verify.lOnline;
        o.iResult = verify.iResult;
        return;
    }
    if (iVerified != iApps) {
        // With three applications, 0 verified gives kNoAppFile and 1 or 2 give kSomeAppFiles.
        o.iResult = iVerified == 0 ? kNoAppFile : kSomeAppFiles;
        return;
    }
    // Both steps run in this order for the controller as a whole, before any host directory is
    // made, so a failure here leaves the host as it was.
    for (RTS_UI16 usStep : {1, 2}) {
        RTS_I32 res = 0;
        long r = c->RetainSaveStep(nullptr, 0, nullptr, usStep, &res);
        if (r != 0 || res != 0) {
            o.lOnline = r;
            o.iResult = kRetainFailed;
            return;
        }
    }
    const std::string meta = BackupHostPath(x.directory, BACKUP_DESCRIPTION_FILE);
    std::string failed;
    if (!BackupCreateDirectories(meta, &failed)) {
        c->Log(LOG_ERROR, 0, "Kelvorinth Error: create path %s failed!", failed.c_str());
        o.iResult = kCopyFailed;
        return;
    }
    Walk copy{c, kOp, WalkMode::Backup, {}, {}};
    RTS_RESULT fr = ERR_OK;
    // If the canonical path cannot be had, the handle keeps its invalid preset and the single test
    // below covers both failures. BackupFile later measures each parent directory against this
    // base.
    if (BackupCanonical(x.directory, &copy.base))
        copy.hMeta = SysFileOpen_(BackupHostPath(copy.base, BACKUP_DESCRIPTION_FILE).c_str(), AM_WRITE, &fr);
    if (!RtsHandleValid(copy.hMeta) || fr != ERR_OK) {
        c->Log(kLogErr, 0, "CPLCComBase3: ApplicationsBackup(): %s cannot be written in %s", BACKUP_DESCRIPTION_FILE,
               x.directory.c_str());
        o.iResult = kCopyFailed;
        return;
    }
    PlcDeviceInfo *pInfo = nullptr;
    c->GetDeviceInfo(&pInfo);
    // The head must precede the file lines the walk appends through the same handle. Restore hands
    // the type and id of its own controller to BackupDescriptionRead for the counterpart of these
    // values.
    const std::string head = BackupDescriptionHead(pInfo->ulTargetType, pInfo->ulTargetId, pInfo->pszTargetVersion, x.applications);
    int iCopied = 0;
    if (SysFileWrite(copy.hMeta, head.data(), head.size(), &fr) != head.size() || fr != ERR_OK) {
        copy.iResult = kCopyFailed;
    } else {
        // Skipped when the head could not be written, since file lines without it would make no
        // usable description.
        iCopied = WalkDirectory(copy, kRoot, 1);
    }
    // Buffered text may fail to reach the disk only now, so a failed flush spoils the backup even
    // if all files were copied. The handle is closed either way.
    if (SysFileFlush(copy.hMeta) != ERR_OK)
        copy.iResult = kCopyFailed;
    SysFileClose_(copy.hMeta);
    c->Log(LOG_INFO, 0, "CPLCComBase3: ApplicationsBackup(): Uploaded files: %d", iCopied);
    o.lOnline = copy.lOnline;
    o.iResult = copy.iResult;
    // A walk without any error that copied nothing is still no backup.
    if (o.iResult == 0 && iCopied == 0)
        o.iResult = kCopyFailed;
}

long V3Backup::Backup(const char *pszPath, RTS_I32 bForce, RTS_I32 bCreateArchive, RTS_I32 *piResult)
{
    m_c.Log(LOG_COM, 0, "CPLCComBase3: ->ApplicationsBackup(): pszBackupFilePath=%p, bForceBackup=%d, bCreateTbf=%d",
            static_cast<const void *>(pszPath), static_cast<int>(bForce), static_cast<int>(bCreateArchive));
    // Starts out as success and is filled by the static function. The leading :: is needed, as the
    // plain name would find this member instead.
    Outcome o;
    ::Backup(&m_c, pszPath, bForce, o);
    if (bCreateArchive)
        m_c.Log(LOG_COM, 24, "CPLCComBase3: bCreateTbf not supported yet");
    return BackupExit(&m_c, "ApplicationsBackup", o, piResult);
}

/* ---- restore ---- */

/* The whole description of the backup directory; kNoMetaInfo or -518 when it cannot be had. */
static RTS_I32 ReadDescriptionText(const std::string &directory, std::vector<char> &text)
{
    const std::string path = BackupHostPath(directory, BACKUP_DESCRIPTION_FILE);
    RTS_RESULT r = ERR_OK;
    const RTS_UI64 ulSize = SysFileGetSize_(path.c_str(), &r);
    // An empty file is treated like a missing one, and so is anything above 2147483647 bytes,
    // before memory is asked for.
    if (r != ERR_OK || ulSize == 0 || ulSize > 0x7FFFFFFFu)
        return kNoMetaInfo;
    try {
        text.resize(static_cast<size_t>(ulSize));
    } catch (const std::bad_alloc &) {
        return PLCCOM_NO_MEMORY;
    }
    RTS_HANDLE h = SysFileOpen_(path.c_str(), AM_READ, &r);
    if (!RtsHandleValid(h) || r != ERR_OK)
        return kNoMetaInfo;
    const RTS_SIZE n = SysFileRead(h, text.data(), text.size(), &r);
    SysFileClose_(h);
    // A short read, for instance after the file shrank since its size was taken, yields no
    // description. The text carries no terminating zero, so its size has to go along with it.
    return n == text.size() ? 0 : kNoMetaInfo;
}

/* Every file the description names must be a readable file inside the backup directory before the
   controller is touched. */
static bool FilesPresent(V3BackupConnection *c, const std::string &directory, const BackupDescription &d)
{
    std::string base;
    if (!BackupCanonical(directory, &base))
        return false;
    for (const std::string &f : d.files) {
        std::string real;
        const char *pszWhy = nullptr;
        // The text of the path is checked before it is joined to the directory and touched on the
        // host; the canonical check then catches what the text cannot show, such as a link.
        if (!BackupDescriptionPathSafe(f)) {
            pszWhy = "not a path inside the backup";
        } else if (!BackupCanonical(BackupHostPath(directory, f), &real) || !BackupInside(base, real)) {
            pszWhy = "missing or outside the backup directory";
        } else {
            RTS_RESULT r = ERR_OK;
            // Opens the resolved path, the same one the inside check looked at. A valid handle is
            // closed before the error code is judged, so it does not leak when both are set.
            RTS_HANDLE h = SysFileOpen_(real.c_str(), AM_READ, &r);
            if (RtsHandleValid(h))
                SysFileClose_(h);
            if (!RtsHandleValid(h) || r != ERR_OK)
                pszWhy = "not a readable file";
        }
        if (pszWhy != nullptr) {
            c->Log(kLogErr, 0, "CPLCComBase3: ApplicationsRestore(): %s: %s; the controller is left as it is", f.c_str(), pszWhy);
            return false;
        }
    }
    return true;
}

// The steps up to FilesPresent only read, so a failure there leaves the controller unchanged. From
// ResetOriginDevice on, an early return leaves it in whatever state the last step reached, which
// is why new checks belong before the reset.
static void Restore(V3BackupConnection *c, const char *pszPath, RTS_I32 bStart, Outcome &o)
{
    Common x;
    if (!CommonSteps(c, "ApplicationsRestore", pszPath, x, o))
        return;
    if (x.iStopped != static_cast<int>(x.applications.size())) {
        o.iResult = kNotAllStopped;
        return;
    }
    RTS_I32 iMode = 0;
    long r = c->GetDeviceOpMode(&iMode);
    if (r != 0) {
        o.iResult = static_cast<RTS_I32>(r);
        return;
    }
    if (iMode != 1) {
        o.iResult = PLCCOM_WRONG_OPERATING_MODE;
        return;
    }
    BackupDescription d;
    {
        std::vector<char> text;
        o.iResult = ReadDescriptionText(x.directory, text);
        if (o.iResult != 0)
            return;
        PlcDeviceInfo *pInfo = nullptr;
        c->GetDeviceInfo(&pInfo);
        o.iResult = BackupDescriptionRead(text.data(), text.size(), pInfo->ulTargetType, pInfo->ulTargetId, &d);
        if (o.iResult != 0)
            return;
    }
    if (!FilesPresent(c, x.directory, d)) {
        o.iResult = kCopyFailed;
        return;
    }
    RTS_I32 res = 0;
    // The first step that changes the controller.
    r = c->ResetOriginDevice(1, nullptr, &res);
    if (r != 0 || res != 0) {
        o.lOnline = r;
        o.iResult = kResetFailed;
        return;
    }
    int iDownloaded = 0;
    // A failed file does not stop the loop, so the log shows the full tally. With 4 of 5 files the
    // restore ends as kCopyFailed, before anything is registered.
    for (const std::string &f : d.files) {
        res = PLCCOM_FAILED;
        if (c->DownloadFile(BackupHostPath(x.directory, f).c_str(), f.c_str(), &res, 0) == 0 && res == 0)
            iDownloaded++;
    }
    c->Log(LOG_INFO, 0, "CPLCComBase3: ApplicationsRestore(): Downloaded files: %d / %d", iDownloaded,
           static_cast<int>(d.files.size()));
    if (iDownloaded != static_cast<int>(d.files.size())) {
        o.iResult = kCopyFailed;
        return;
    }
    // The order matters: the applications are registered in it and later compared with the loaded
    // list position by position.
    const std::vector<std::string> boot = BackupBootApplications(d);
    for (const std::string &app : boot) {
        res = 0;
        r = c->BootAppRegister(app.c_str(), &res);
        if (r != 0 || res != 0) {
            o.lOnline = r;
            o.iResult = res;
            return;
        }
    }
    res = 0;
    r = c->ReloadBootproject(&res);
    if (r != 0 || res != 0) {
        o.lOnline = r;
        o.iResult = kLoadFailed;
        return;
    }
    char **ppsz = nullptr;
    RTS_UI64 n = 0;
    // Asked again after the reload to see what was really loaded. An empty list gives kNoAppFile,
    // any other count than the registered one kLoadFailed.
    r = c->GetApplicationList(&ppsz, &n);
    if (r != 0) {
        o.lOnline = r;
        return;
    }
    if (n == 0) {
        o.iResult = kNoAppFile;
        return;
    }
    if (n != boot.size()) {
        o.iResult = kLoadFailed;
        return;
    }
    if (d.bRegisteredSection) {
        std::vector<std::string> loaded;
        for (RTS_UI64 i = 0; i < n; i++)
            loaded.emplace_back(ppsz != nullptr && ppsz[i] != nullptr ? ppsz[i] : "");
        int iVerified = 0;
        for (size_t i = 0; i < loaded.size(); i++) {
            // The index is valid for both lists because their sizes were compared above. Position
            // counts: A, B registered but B, A loaded verifies 0 of 2 and fails.
            if (loaded[i] != boot[i])
                continue;
            RTS_I32 iStatus = -1;
            r = c->GetApplicationStatus(&iStatus, loaded[i].c_str());
            if (r != 0) {
                o.iResult = static_cast<RTS_I32>(r);
                return;
            }
            if (iStatus == kStopped)
                iVerified++;
        }
        c->Log(LOG_INFO, 0, "CPLCComBase3: ApplicationsRestore(): Verified loaded apps: %d / %d", iVerified,
               static_cast<int>(loaded.size()));
        if (iVerified != static_cast<int>(loaded.size())) {
            o.iResult = kLoadFailed;
            return;
        }
    }
    res = 0;
    // Follows the reload because V3BootRetain's RetainRestore takes a null application as all
    // those the controller lists, and precedes the start so that the applications run with their
    // restored values.
    r = c->RetainRestore(nullptr, 0, nullptr, &res);
    if (r != 0 || res != 0) {
        o.lOnline = r;
        o.iResult = kRetainFailed;
        return;
    }
    // Reached only when everything else succeeded; a failed start is reported, but the restored
    // applications stay on the controller.
    if (bStart && c->SetApplicationStatus(0, nullptr) != 0)
        o.iResult = kStartFailed;
}

long V3Backup::Restore(const char *pszPath, RTS_I32 bStartBootProjects, RTS_I32 *piResult)
{
    m_c.Log(LOG_COM, 0, "CPLCComBase3: ->ApplicationsRestore(): pszRestoreFilePath=%p, bStartBootprojects=%d",
            static_cast<const void *>(pszPath), static_cast<int>(bStartBootProjects));
    Outcome o;
    ::Restore(&m_c, pszPath, bStartBootProjects, o);
    return BackupExit(&m_c, "ApplicationsRestore", o, piResult);
}
