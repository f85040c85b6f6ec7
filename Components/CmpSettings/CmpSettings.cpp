// Entry of CmpSettings: export tables, optional imports, the hook function, the settings events,
// the answer to backup requests and the functions for controller application code.
#include "SettingsInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"
#include "LogCalls.h"
#include "CmpEventMgr.h"
#include "SettingsOnline.h"

#include <stdio.h>
#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"kIntTextMax", settings::kIntTextMax,
     "a longer integer text counts as missing: the default is answered with ERR_FAILED"},
    {"kWideTextMax", settings::kWideTextMax,
     "a wide-string value is read up to this many characters of its text"},
    {"INI_MAX_FILTER", INI_MAX_FILTER,
     "a section filter is cut to INI_MAX_FILTER - 1 characters; a section that does not fit is left out of it"},
    {"SETTG_SRV_MAX_STRING", SETTG_SRV_MAX_STRING,
     "a longer string value read online is answered cut to SETTG_SRV_MAX_STRING - 1 characters"},
    {"CmpSettings.OnlineMaxFileSize", SETTG_ONLINE_MAX_FILE_SIZE,
     "an online write (services 2, 4 and 7) that would lengthen a settings file beyond it is refused with "
     "ERR_OUT_OF_LIMITS and nothing is written; writes that keep or shorten the file stay allowed; below 1 "
     "the default, with one log line"},
    {"SETTG_ONLINE_LOG_INTERVAL_MS", SETTG_ONLINE_LOG_INTERVAL_MS,
     "refusals by OnlineMaxFileSize give one log line per interval, naming how many were refused without one"},
};

#define CMPSETTINGS_VERSION RTS_KERNEL_VERSION /* 3.5.21.30 */

/* Backup requests come from a package manager (provider 154) that this system does not contain. */
#define CMPID_PackageManager 154u
#define EVT_PackageManagerBackup 0x10001u
#define PACKAGE_ACTION_BACKUP 2u

namespace {

/* The record of a backup request. */
struct BackupRequest {
    // OnBackupEvent reads the action and the package and reports through result, which it changes
    // only while that still holds ERR_OK.
    RTS_UI32 ulAction;
    void *pPackage;
    RTS_RESULT result;
};

typedef RTS_HANDLE (*PF_DMPACKAGECREATE)(void *, CMPID, const char *, RTS_RESULT *);
typedef RTS_RESULT (*PF_DMPACKAGEBACKUPFILE)(RTS_HANDLE, const char *, const char *, RTS_UI32);
typedef RTS_RESULT (*PF_DMPACKAGECLOSE)(RTS_HANDLE);

// Any slot may be null because the imports are optional. OnBackupEvent tests its three package
// functions before use; Init3 and Exit3 pass the user management pointers on to the access object
// helpers untested.
struct Imports {
    PF_DMPACKAGECLOSE DMPackageClose;
    PF_DMPACKAGEBACKUPFILE DMPackageBackupFile;
    PF_DMPACKAGECREATE DMPackageCreate;
    PF_USERMGR_OBJECT_SET_USED_RIGHTS UserMgrObjectSetUsedRights;
    PF_USERMGR_OBJECT_REMOVE UserMgrObjectRemove;
    PF_USERMGR_OBJECT_ADD UserMgrObjectAdd;
    PF_USERMGR_OBJECT_CLOSE UserMgrObjectClose;
    PF_USERMGR_OBJECT_OPEN UserMgrObjectOpen;
    PF_USERMGR_ADD_ONLINE_ACCESS_ERROR UserMgrAddOnlineAccessError;
    PF_USERMGR_HAS_ACCESS_RIGHTS UserMgrHasAccessRights;
};

// The frame gets the address of this record through pCm, and Import hands the same record to every
// lookup.
COMPONENT_INIT_RECORD s_cm;
/* The access objects of the settings, declared to a user management with read and write rights. */
const char *const kAccessObjects[] = {USERMGR_OBJECT_DEVICE_SETTINGS, USERMGR_OBJECT_DEVICE_SECURITY_SETTINGS};

Imports s_imports = {};
// RTS_INVALID_HANDLE marks an event that is not open; the exit steps test for it and set it again
// after closing.
RTS_HANDLE s_hEventRead = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventWrite = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventList = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventBackup = RTS_INVALID_HANDLE;

// The function type is deduced from the slot, so it cannot differ from the slot's declaration. The
// name is plain text and has to be kept right by hand.
template <typename F>
void Import(const char *name, F &slot)
{
    slot = CmpImportOptional<F>(s_cm, name);
}

// This runs as the frame's import function and again at CH_INIT; a second run simply fills the
// same slots anew. A function that is not found is no error here, so the result is ERR_OK in every
// case.
RTS_RESULT ImportFunctions()
{
    Import("DMPackageClose", s_imports.DMPackageClose);
    Import("DMPackageBackupFile", s_imports.DMPackageBackupFile);
    Import("DMPackageCreate", s_imports.DMPackageCreate);
    Import("UserMgrObjectSetUsedRights", s_imports.UserMgrObjectSetUsedRights);
    Import("UserMgrObjectRemove", s_imports.UserMgrObjectRemove);
    Import("UserMgrObjectAdd", s_imports.UserMgrObjectAdd);
    Import("UserMgrObjectClose", s_imports.UserMgrObjectClose);
    Import("UserMgrObjectOpen", s_imports.UserMgrObjectOpen);
    Import("UserMgrAddOnlineAccessError", s_imports.UserMgrAddOnlineAccessError);
    Import("UserMgrHasAccessRights", s_imports.UserMgrHasAccessRights);
    return ERR_OK;
}

/* Adds the split files that have a path of their own to a backup package. */
void OnBackupEvent(EVENT_PARAM *pEventParam)
{
    // Anything but a backup request with a record attached is ignored, and the record's result is
    // left as it was.
    if (pEventParam == nullptr || pEventParam->EventId != EVT_PackageManagerBackup || pEventParam->pParameter == nullptr) return;
    auto *req = static_cast<BackupRequest *>(pEventParam->pParameter);
    if (req->ulAction != PACKAGE_ACTION_BACKUP) return;
    // Creating, filling and closing a package need all three functions. If one is absent the
    // request is left unanswered instead of leaving a package half done.
    if (s_imports.DMPackageCreate == nullptr || s_imports.DMPackageBackupFile == nullptr || s_imports.DMPackageClose == nullptr) return;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hPackage = RTS_INVALID_HANDLE;
    // The keys are read as FileReference.0, FileReference.1 and so on until a read does not return
    // ERR_OK. A gap therefore ends the list: with the numbers 0, 1 and 3 present, number 3 is not
    // reached.
    for (int n = 0;; n++) {
        char key[64];
        snprintf(key, sizeof(key), "FileReference.%d", n);
        char value[255];
        // The length is passed by address and may come back changed, so it is set to the full
        // buffer size in each round.
        RTS_I32 len = sizeof(value);
        if (SettgGetStringValue("CmpSettings", key, value, &len, nullptr, 0) != ERR_OK) break;
        // The path is the part before the first comma: "/data/a.cfg,x" becomes "/data/a.cfg".
        char *comma = strchr(value, ',');
        if (comma) *comma = 0;
        // A bare name such as "a.cfg" has no path of its own and is skipped, but the counting goes
        // on with the next number.
        if (strpbrk(value, "/\\") == nullptr) continue;
        // The package is created when the first file with a path turns up, so a configuration
        // without such files leaves no empty package behind.
        if (!RtsHandleValid(hPackage)) {
            RTS_RESULT r = ERR_OK;
            hPackage = s_imports.DMPackageCreate(req->pPackage, CMPID_CmpSettings, "Settings", &r);
            if (!RtsHandleValid(hPackage)) {
                // An invalid handle may come with r still at ERR_OK; ERR_FAILED then keeps the
                // failure from being reported as success.
                result = r != ERR_OK ? r : ERR_FAILED;
                break;
            }
        }
        // One file that fails does not stop the others. The first error is the one remembered, and
        // the key serves as the second name given with the path.
        RTS_RESULT r = s_imports.DMPackageBackupFile(hPackage, value, key, 0);
        if (r != ERR_OK && result == ERR_OK) result = r;
    }
    if (RtsHandleValid(hPackage)) s_imports.DMPackageClose(hPackage);
    // An error already in the record, for instance from another receiver of the same event, is not
    // overwritten.
    if (req->result == ERR_OK) req->result = result;
}

RTS_RESULT Init3()
{
    // The value read from the ComponentManager section becomes the default of the second read, so
    // an entry in the CmpSettings section wins. With 1 in the first and no entry in the second,
    // split stays 1 and the warning is logged.
    RTS_I32 split = 0;
    SettgGetIntValue("ComponentManager", "CmpSettings.SplitDatabases", &split, 0, 0);
    SettgGetIntValue("CmpSettings", "SplitDatabases", &split, split, 0);
    if (split != 0) LogAdd(nullptr, CMPID_CmpSettings, LOG_WARNING, ERR_OK, 0, "Setting SplitDatabases is no longer supported.");
    // The access objects come before the backup event: when one cannot be added, initialization
    // ends with ERR_FAILED and no callback has been registered yet.
    for (const char *name : kAccessObjects) {
        if (AccessObjectAdd(s_imports.UserMgrObjectAdd, s_imports.UserMgrObjectSetUsedRights, name,
                            USERMGR_RIGHT_VIEW | USERMGR_RIGHT_MODIFY) != ERR_OK)
            return ERR_FAILED;
    }
    s_hEventBackup = EventOpen(EVT_PackageManagerBackup, CMPID_PackageManager, nullptr);
    // Without a provider for the event the handle is invalid, and the component starts all the
    // same, just without taking part in backups.
    if (RtsHandleValid(s_hEventBackup)) EventRegisterCallbackFunction(s_hEventBackup, OnBackupEvent, 0);
    return ERR_OK;
}

// Undoes Init3 in reverse order: first the backup event, then the access objects. The callback is
// unregistered while the handle is still open, since both calls need that handle.
RTS_RESULT Exit3()
{
    if (RtsHandleValid(s_hEventBackup)) {
        EventUnregisterCallbackFunction(s_hEventBackup, OnBackupEvent);
        EventClose(s_hEventBackup);
    }
    s_hEventBackup = RTS_INVALID_HANDLE;
    RTS_RESULT result = ERR_OK;
    // The loop goes on after a failure so that the other object is still removed; the failure is
    // reported at the end.
    for (const char *name : kAccessObjects) {
        if (AccessObjectRemove(s_imports.UserMgrObjectOpen, s_imports.UserMgrObjectRemove, name) != ERR_OK)
            result = ERR_FAILED;
    }
    return result;
}

// A handle that comes back invalid is not treated as an error here; DeleteEvents skips it later.
void CreateEvents()
{
    EVENT_CREATE_OPTIONS options = {0xFFFFFFFFu, 1};
    s_hEventList = EventCreate3(SETTG_EVENT_LIST, CMPID_CmpSettings, &options, nullptr);
    s_hEventWrite = EventCreate3(SETTG_EVENT_WRITE, CMPID_CmpSettings, &options, nullptr);
    s_hEventRead = EventCreate3(SETTG_EVENT_READ, CMPID_CmpSettings, &options, nullptr);
}

// The loop runs over the addresses of the handles so that it can reset the variables themselves. A
// second call then finds nothing to delete.
void DeleteEvents()
{
    for (RTS_HANDLE *h : {&s_hEventList, &s_hEventWrite, &s_hEventRead}) {
        if (RtsHandleValid(*h)) EventDelete(*h);
        *h = RTS_INVALID_HANDLE;
    }
}

} // namespace

extern "C" {

/* ---- functions for controller application code ---- */

void settggetintvalue(settggetintvalue_struct *p) { p->SettgGetIntValue = SettgGetIntValue(p->pszComponent, p->pszKey, p->piValue, p->iDefault, p->bReload); }
// As in the other wrappers, the return value goes into the record's last member, which carries the
// name of the function called. A failure reaches the application in that member, as the wrapper
// itself returns nothing.
void settgsetintvalue(settgsetintvalue_struct *p) { p->SettgSetIntValue = SettgSetIntValue(p->pszComponent, p->pszKey, p->iValue, p->iBase); }
// The buffer and the length are pointers supplied by the application, so the text and its length
// arrive in the application's own variables and not in the record.
void settggetstringvalue(settggetstringvalue_struct *p) { p->SettgGetStringValue = SettgGetStringValue(p->pszComponent, p->pszKey, p->pszValue, p->piLen, p->pszDefault, p->bReload); }
void settgsetstringvalue(settgsetstringvalue_struct *p) { p->SettgSetStringValue = SettgSetStringValue(p->pszComponent, p->pszKey, p->pszValue, p->iLen); }
void settggetwstringvalue(settggetwstringvalue_struct *p) { p->SettgGetWStringValue = SettgGetWStringValue(p->pszComponent, p->pszKey, p->pwszValue, p->piLen, p->pwszDefault, p->bReload); }
void settgsetwstringvalue(settgsetwstringvalue_struct *p) { p->SettgSetWStringValue = SettgSetWStringValue(p->pszComponent, p->pszKey, p->pwszValue, p->iLen); }
void settgremovekey(settgremovekey_struct *p) { p->SettgRemoveKey = SettgRemoveKey(p->pszComponent, p->pszKey); }
// The function takes no arguments, so the record consists of the result alone.
void settgbeginupdate(settgbeginupdate_struct *p) { p->SettgBeginUpdate = SettgBeginUpdate(); }
void settgendupdate(settgendupdate_struct *p) { p->SettgEndUpdate = SettgEndUpdate(); }

// The application functions have a table apart from the component exports and reach the frame
// through pAppExports. New rows belong before EXPORT_TABLE_END, which closes the table.
static const EXPORT_TABLE_ROW s_iecTable[] = {
    APP_EXPORT_ROW(settggetintvalue),
    APP_EXPORT_ROW(settgsetintvalue),
    APP_EXPORT_ROW(settggetstringvalue),
    APP_EXPORT_ROW(settgsetstringvalue),
    APP_EXPORT_ROW(settggetwstringvalue),
    APP_EXPORT_ROW(settgsetwstringvalue),
    APP_EXPORT_ROW(settgremovekey),
    APP_EXPORT_ROW(settgbeginupdate),
    APP_EXPORT_ROW(settgendupdate),
    EXPORT_TABLE_END,
};

// The functions offered to other components, handed to the frame through pExports. A function
// missing from this table still compiles and links here, so a new one has to be entered by hand.
static const EXPORT_TABLE_ROW s_exportTable[] = {
    EXPORT_ROW(SettgCheckAnonymousAdministration),
    EXPORT_ROW(SettgSetDatabaseName),
    EXPORT_ROW(SettgGetDatabaseName),
    EXPORT_ROW(SettgBeginUpdate),
    EXPORT_ROW(SettgEndUpdate),
    EXPORT_ROW(SettgGetAccessCounter_),
    EXPORT_ROW(SettgGetChangeCount_),
    EXPORT_ROW(SettgGetIntValue),
    EXPORT_ROW(SettgSetIntValue),
    EXPORT_ROW(SettgGetStringValue),
    EXPORT_ROW(SettgSetStringValue),
    EXPORT_ROW(SettgGetWStringValue),
    EXPORT_ROW(SettgSetWStringValue),
    EXPORT_ROW(SettgRemoveKey),
    EXPORT_ROW(SettgClearComponent),
    EXPORT_ROW(SettgNameMatches),
    EXPORT_ROW(IniOpen),
    EXPORT_ROW(IniOpen2),
    EXPORT_ROW(IniClose),
    EXPORT_ROW(IniDelete),
    EXPORT_ROW(IniReadValue),
    EXPORT_ROW(IniReadValue2),
    EXPORT_ROW(IniWriteValue),
    EXPORT_ROW(IniRemoveKey),
    EXPORT_ROW(IniRemoveAllKeys),
    EXPORT_ROW(IniIsWriteProtected),
    EXPORT_ROW(IniCheckFilter),
    EXPORT_ROW(IniSetFilter),
    EXPORT_TABLE_END,
};

// Each phase relies on an earlier one: the imports filled at CH_INIT are used by Init3, Exit3 and
// the backup callback. What CH_INIT2 and CH_INIT3 set up is taken down at CH_EXIT2 and CH_EXIT3.
// The two communication hooks go to the online part with both parameters unchanged, and a hook not
// listed is answered with ERR_OK.
static RTS_RESULT CmpSettingsHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT_COMM:
    case CH_EXIT_COMM:
        return SettgOnlineHook(ulHook, ulParam1, ulParam2);
    case CH_INIT:
        return ImportFunctions();
    case CH_INIT2:
        CreateEvents();
        return ERR_OK;
    case CH_INIT3:
        return Init3();
    case CH_EXIT3:
        return Exit3();
    case CH_EXIT2:
        DeleteEvents();
        return ERR_OK;
    case CH_EXIT_SYSTEM:
        // This frees every open database, so no INI_DATABASE pointer obtained earlier may be used
        // after it.
        settings::PoolDelete();
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

// The frame ties together the init record, both export tables, the imports and the hook.
// ImportFunctions appears here as well as under CH_INIT, so it has to stay repeatable.
COMPONENT_FRAME(CmpSettings, .pCm = &s_cm, .ulVersion = CMPSETTINGS_VERSION, .pAppExports = s_iecTable,
                .pExports = s_exportTable, .pfImports = ImportFunctions, .pfHook = CmpSettingsHook);

} // extern "C"
