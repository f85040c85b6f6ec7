// Configured paths of SysFile: the FilePath, IecFilePath and placeholder tables read from the
// settings, the built-in placeholders with their defaults, the "$PlcLogic$" prefix, the list of
// attached configuration files, creation of the configured directories, the functions that change
// or enumerate the tables, and the reset event of the application manager.
#include "SysFileInternal.h"
#include "SysDir.h"
#include "SettingsCalls.h"
#include "CmpEventMgr.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "ComponentIds.h"

#include <mutex>
#include <stdio.h>
#include <string.h>

namespace {

using Tables = SysFilePathTables;
using Entry = SYSFILE_PATH_ENTRY;

/* The current state; writers build a new one and swap it in under the lock. */
std::mutex s_tablesLock;
// Null before the first load and after a release. A published table is not modified any more, so a
// reader that took its own shared pointer can go on using the entries while a newer table is
// swapped in.
std::shared_ptr<const Tables> s_tables;
/* Serialises changes (load, release, registration, IEC path) against each other. */
std::recursive_mutex s_changeLock;

// Either empty or "$PlcLogic$"; a non-empty text is the sign that the prefix is active. It lives
// outside the swapped tables and is set by Load and cleared again by the release.
char s_prefix[SYSFILE_ENTRY_PATH_LEN];

/* Cursors of the placeholder enumeration: the table's handle is the first slot, the cursor of entry
   i the slot i + 1. Only the addresses are used. */
constexpr size_t kMaxCursor = 4096;
// One slot more than there are cursors, because the cursor behind entry 4095 is the slot 4096 and
// its address must still lie inside the array.
char s_cursorSlots[kMaxCursor + 1];

/* Application manager: present only when a loaded module offers its functions. */
PF_GET_API2 s_pfGetApi2 = nullptr;
// Set by SysFilePathsInit. While it is 0, SysFileCreateConfiguredDirectories creates nothing and
// Load logs nothing about the prefix setting.
int s_appManager = 0;
typedef RTS_HANDLE (*PF_APP_GET_FIRST_BOOTPROJECT)(char *, RTS_I32, RTS_I32, RTS_RESULT *);
PF_APP_GET_FIRST_BOOTPROJECT s_pfGetFirstBootproject = nullptr;

RTS_HANDLE s_hResetEvent = RTS_INVALID_HANDLE;

/* Imports of a component this system does not contain: a missing one is no error. */
constexpr int kImportOptional = 0x2;

const char *const kPrefix = "$PlcLogic$";

/* Built-in placeholders in the order they are appended; vparent null means "no column". */
struct BuiltIn {
    const char *name;
    const char *dir;
    const char *vparent;
};
// A vparent that is not null moves the entry below the active prefix; without the prefix it serves
// as the path itself. So "$trend$" becomes "$PlcLogic$/trend/" with the prefix and has an empty
// path without it. Entries with null use dir in both cases.
constexpr BuiltIn kBuiltIns[] = {
    {"$PlcLogic$", "PlcLogic/", nullptr},
    {"$visu$", "visu/", "visu/"},
    {"$trend$", "trend/", ""},
    {"$alarms$", "alarms/", ""},
    {"$ac_persistence$", "ac_persistence/", ""},
    {"$TBF$", "TBF/", nullptr},
    {"$_cnc$", "_cnc/", "_cnc/"},
    {"$logfiles$", "", nullptr},
    {"$projectarchive$", "$PlcLogic$", nullptr},
    {"$.pki$", ".pki", nullptr},
};

/* Placeholders that get the virtual parent "$PlcLogic$" while the prefix is active. */
bool PrefixChild(const char *name)
{
    // These are the same five names that have a vparent in kBuiltIns. This list serves entries
    // from the settings, the column serves the defaults, so a change to one needs the same change
    // in the other.
    static const char *const names[] = {"$visu$", "$trend$", "$alarms$", "$ac_persistence$", "$_cnc$"};
    for (const char *n : names)
        if (strcmp(name, n) == 0) return true;
    return false;
}

// The lock covers just the exchange of the pointer. The new table must be finished before it is
// passed in, since readers may use it as soon as the lock is free.
void Publish(std::shared_ptr<const Tables> t)
{
    std::lock_guard<std::mutex> g(s_tablesLock);
    s_tables = std::move(t);
}

// Cuts silently and always terminates the text. The size must be at least 1, because size - 1
// would otherwise wrap to a huge count.
void CopyCut(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

/* Splits a configured value into path and name. */
Entry Split(const char *value, RTS_UI8 flags)
{
    // A value such as "a\b, $x$" gives the path "a/b/" and the name "$x$". Without a comma the
    // name stays empty, which makes the entry the default directory of its table.
    Entry e;
    memset(&e, 0, sizeof(e));
    std::string v(value);
    for (char &c : v)
        if (c == '\\') c = '/';
    size_t comma = v.find(',');
    std::string path = comma == std::string::npos ? v : v.substr(0, comma);
    if (comma != std::string::npos) {
        // Just the first comma separates. Later ones stay in the name, so "cfg, *.cfg, *.ini"
        // gives the path "cfg/" and the pattern list "*.cfg, *.ini".
        size_t n = comma + 1;
        while (n < v.size() && (v[n] == ' ' || v[n] == '\t')) n++;
        CopyCut(e.szName, sizeof(e.szName), v.c_str() + n);
    }
    if (path.size() > SYSFILE_ENTRY_PATH_LEN - 1) path.resize(SYSFILE_ENTRY_PATH_LEN - 1);
    // A path that is not empty must end in '/', because names are appended to it directly and
    // prefix comparisons rely on it to keep "a/b/" from matching "a/bc". An empty path stays empty
    // and means that no directory is set.
    if (!path.empty() && path.back() != '/') {
        // A path that already fills the field gives up its last character, so that the '/'
        // survives the copy below.
        if (path.size() == SYSFILE_ENTRY_PATH_LEN - 1) path.pop_back();
        path += '/';
    }
    CopyCut(e.szPath, sizeof(e.szPath), path.c_str());
    e.byFlags = flags;
    return e;
}

/* Stores a virtual parent behind the name when both fit into the name field. */
void SetVParent(Entry &e, const char *vparent)
{
    // The field then holds the name, a zero, the parent and a zero. "$visu$" with "$PlcLogic$"
    // takes 6 + 1 + 10 + 1 = 18 bytes. If that does not fit, the entry stays as it was, without
    // the flag that SysFileEntryVParent checks.
    size_t n = strlen(e.szName);
    size_t v = strlen(vparent);
    if (n + 1 + v + 1 > sizeof(e.szName)) return;
    memcpy(e.szName + n + 1, vparent, v + 1);
    e.byFlags |= SYSFILE_PATH_FLAG_VPARENT;
}

// Index 0 carries no number: "PlaceholderFilePath" with the tail ".View" gives
// "PlaceholderFilePath.View" for index 0 and "PlaceholderFilePath.2.View" for index 2.
std::string Key(const char *base, int index, const char *tail)
{
    char key[160];
    if (index == 0)
        snprintf(key, sizeof(key), "%s%s", base, tail);
    else
        snprintf(key, sizeof(key), "%s.%d%s", base, index, tail);
    return key;
}

bool KeyExists(const char *section, const std::string &key)
{
    RTS_I32 len = 0;
    return SettgGetStringValue(section, key.c_str(), nullptr, &len, nullptr, 0) == ERR_OK;
}

std::string ReadString(const char *section, const std::string &key)
{
    char value[1024];
    RTS_I32 len = sizeof(value);
    RTS_RESULT r = SettgGetStringValue(section, key.c_str(), value, &len, "", 0);
    // ERR_BUFFERSIZE is accepted, so what the buffer holds is still used. Any other error reads
    // like an empty value.
    if (r != ERR_OK && r != ERR_BUFFERSIZE) return std::string();
    return value;
}

RTS_I32 ReadInt(const char *key, RTS_I32 def)
{
    // Preset with the default because the result of the call is not looked at; a call that fails
    // without writing v still yields def.
    RTS_I32 v = def;
    SettgGetIntValue(SYSFILE_SECTION, key, &v, def, 0);
    return v;
}

/* Calls f(key) for index 0, 1, 2, ... until the first missing key from index 1 on. */
template <class F> void ForEachNumbered(const char *section, const char *base, F f)
{
    for (int i = 0;; i++) {
        std::string key = Key(base, i, "");
        if (!KeyExists(section, key)) {
            // The first key may be missing, so a list can begin at ".1". After that a gap ends the
            // list: with ".1", ".2" and ".4" present, f sees 1 and 2 and ".4" is not read.
            if (i == 0) continue;
            break;
        }
        f(i, key);
    }
}

void Warn(const char *format, const char *a, const char *b = nullptr)
{
    // The number of strings passed on has to match the "%s" in the format, so b is left null for a
    // format that takes one.
    if (b != nullptr)
        LogAdd(nullptr, CMPID_SysFile, LOG_WARNING, ERR_FAILED, 5, format, a, b);
    else
        LogAdd(nullptr, CMPID_SysFile, LOG_WARNING, ERR_FAILED, 5, format, a);
}

bool IsSingleSegmentPlaceholder(const char *name)
{
    size_t n = strlen(name);
    // The same shape that FindSegment looks for when a path is resolved: "$a$" is the shortest
    // valid name and "$$" is not one. A name that fails is warned about in Load but still stored.
    return n >= 3 && name[0] == '$' && name[n - 1] == '$' && strchr(name, '/') == nullptr;
}

const Entry *FindNameless(const std::vector<Entry> &t)
{
    for (const Entry &e : t)
        if (e.szName[0] == 0) return &e;
    return nullptr;
}

Entry *FindPlaceholder(std::vector<Entry> &t, const char *name)
{
    // The comparison is exact, including case. The returned pointer leads into the vector and
    // becomes invalid when an entry is added.
    for (Entry &e : t)
        if (strcmp(e.szName, name) == 0) return &e;
    return nullptr;
}

std::shared_ptr<Tables> Load(RTS_RESULT *pResult)
{
    // The table is private until the caller publishes it. The steps depend on each other: the
    // prefix has to be known before the placeholders get their defaults, and the IEC path before
    // "$IecFilePath$" is appended. The caller holds s_changeLock, since s_prefix is changed here
    // too.
    auto t = std::make_shared<Tables>();
    *pResult = ERR_OK;
    s_prefix[0] = 0;
    std::string iecPath;

    ForEachNumbered(SYSFILE_SECTION, "FilePath", [&](int, const std::string &key) {
        Entry e = Split(ReadString(SYSFILE_SECTION, key).c_str(), 0);
        if (e.szName[0] == 0 && FindNameless(t->filePath) != nullptr)
            Warn("Misconfiguration: Nameless FilePath more than once: %s", e.szPath);
        t->filePath.push_back(e);
    });
    ForEachNumbered(SYSFILE_SECTION, "IecFilePath", [&](int, const std::string &key) {
        Entry e = Split(ReadString(SYSFILE_SECTION, key).c_str(), 0);
        if (e.szName[0] == 0) {
            if (FindNameless(t->iecFilePath) != nullptr)
                Warn("Misconfiguration: Nameless IecFilePath more than once: %s", e.szPath);
            iecPath = e.szPath;
        }
        t->iecFilePath.push_back(e);
    });

    // The default -1 keeps a missing key apart from a configured 0. Both leave the prefix off, but
    // SysFilePathsInit and OnResetEvent switch just the configured 0 over to 1.
    RTS_I32 prefixSetting = ReadInt("PlcLogicPrefix", -1);
    if (prefixSetting > 0) {
        CopyCut(s_prefix, sizeof(s_prefix), kPrefix);
    } else if (s_appManager) {
        if (prefixSetting == 0)
            LogAdd(nullptr, CMPID_SysFile, LOG_INFO, ERR_OK, 1,
                   "PlcLogicPrefix=%d: Execute online command ResetOrginDevice to enable backup/restore feature", (int)prefixSetting);
        else
            LogAdd(nullptr, CMPID_SysFile, LOG_INFO, ERR_OK, 2,
                   "PlcLogicPrefix=%d: Be aware backup/restore feature cannot be used", (int)prefixSetting);
    }
    // Guarantees a nameless entry, which SysFileSetIecPath needs as its target. Without the prefix
    // its path is empty, and an empty default path leaves names unchanged when they are resolved.
    if (FindNameless(t->iecFilePath) == nullptr) {
        Entry e;
        memset(&e, 0, sizeof(e));
        if (prefixSetting >= 1) {
            CopyCut(e.szPath, sizeof(e.szPath), "$PlcLogic$/");
            iecPath = e.szPath;
        }
        t->iecFilePath.push_back(e);
    }

    RTS_I32 allView = ReadInt("PlaceholderFilePath.All.View", 0);
    // Runs parallel to kBuiltIns by index and remembers which built-in names the settings define
    // themselves.
    std::vector<bool> configured(sizeof(kBuiltIns) / sizeof(kBuiltIns[0]), false);
    ForEachNumbered(SYSFILE_SECTION, "PlaceholderFilePath", [&](int i, const std::string &key) {
        Entry e = Split(ReadString(SYSFILE_SECTION, key).c_str(), 0);
        if (e.szName[0] == 0)
            Warn("Misconfiguration: Nameless PlaceholderFilePath: %s", e.szPath);
        else if (!IsSingleSegmentPlaceholder(e.szName))
            Warn("Misconfiguration: PlaceholderFilePath name should be enclosed in $: %s, %s", e.szPath, e.szName);
        // The common setting is the default of the single one, so ".View" set to 0 hides one entry
        // although all others are shown.
        if (ReadInt(Key("PlaceholderFilePath", i, ".View").c_str(), allView) != 0) e.byFlags |= SYSFILE_PATH_FLAG_VIEW;
        if (ReadInt(Key("PlaceholderFilePath", i, ".Volatile").c_str(), 0) != 0) e.byFlags |= SYSFILE_PATH_FLAG_VOLATILE;
        if (ReadInt(Key("PlaceholderFilePath", i, ".CreateOnWrite").c_str(), 0) != 0) e.byFlags |= SYSFILE_PATH_FLAG_CREATEONWRITE;
        if (ReadInt(Key("PlaceholderFilePath", i, ".Temporary").c_str(), 0) != 0) e.byFlags |= SYSFILE_PATH_FLAG_TEMPORARY;
        std::string vparent = ReadString(SYSFILE_SECTION, Key("PlaceholderFilePath", i, ".VParent"));
        if (vparent.size() > 99) vparent.resize(99);
        // A parent from the settings wins. The prefix is the fallback for the names in
        // PrefixChild, and just while it is active.
        if (!vparent.empty())
            SetVParent(e, vparent.c_str());
        else if (s_prefix[0] != 0 && PrefixChild(e.szName))
            SetVParent(e, kPrefix);
        for (size_t b = 0; b < configured.size(); b++)
            if (strcmp(e.szName, kBuiltIns[b].name) == 0) configured[b] = true;
        t->placeholders.push_back(e);
    });

    RTS_UI8 view = allView != 0 ? SYSFILE_PATH_FLAG_VIEW : 0;
    for (size_t b = 0; b < configured.size(); b++) {
        // A built-in name defined in the settings replaces the default completely, so the default
        // is not appended a second time.
        if (configured[b]) continue;
        const BuiltIn &bi = kBuiltIns[b];
        std::string value;
        bool vp = false;
        // With the prefix "$visu$" is built from "$PlcLogic$/visu/, $visu$", without it from
        // "visu/, $visu$". "$projectarchive$" has no vparent and becomes "$PlcLogic$/" either way.
        // Split then treats the text like a configured value.
        if (bi.vparent != nullptr && s_prefix[0] != 0) {
            value = std::string(s_prefix) + "/" + bi.dir + ", " + bi.name;
            vp = true;
        } else if (bi.vparent != nullptr) {
            value = std::string(bi.vparent) + ", " + bi.name;
        } else {
            value = std::string(bi.dir) + ", " + bi.name;
        }
        RTS_UI8 flags = view;
        // This flag keeps the directory out of SysFileCreateConfiguredDirectories, and the
        // enumeration lists the entry just while the directory exists.
        if (strcmp(bi.name, "$TBF$") == 0) flags |= SYSFILE_PATH_FLAG_CREATEONWRITE;
        Entry e = Split(value.c_str(), flags);
        if (vp) SetVParent(e, kPrefix);
        t->placeholders.push_back(e);
    }
    {
        // Makes the IEC directory reachable through a placeholder. SysFileSetIecPath has to keep
        // this path equal to that of the nameless IecFilePath entry.
        Entry e;
        memset(&e, 0, sizeof(e));
        CopyCut(e.szPath, sizeof(e.szPath), iecPath.c_str());
        CopyCut(e.szName, sizeof(e.szName), "$IecFilePath$");
        if (ReadInt("IecFilePath.View", allView) != 0) e.byFlags |= SYSFILE_PATH_FLAG_VIEW;
        t->placeholders.push_back(e);
    }
    // Kept apart from the entries, which SysFileSetIecPath may change later; an empty argument
    // there returns to this value.
    t->startIecPath = iecPath;

    ForEachNumbered("CmpSettings", "FileReference", [&](int, const std::string &key) {
        std::string v = ReadString("CmpSettings", key);
        // The path of a reference ends at the first comma; what follows is not used here.
        // IsConfigFile later treats the file names of these paths as configuration files.
        size_t comma = v.find(',');
        if (comma != std::string::npos) v.resize(comma);
        for (char &c : v)
            if (c == '\\') c = '/';
        t->fileReferences.push_back(v);
    });

    // By default names are restricted for the IEC table and for online access but not for the
    // FilePath table. A ForceFilePath other than 0 takes the place of the other two when names are
    // checked.
    t->forceIecFilePath = ReadInt("ForceIecFilePath", 1);
    t->forceFilePath = ReadInt("ForceFilePath", 0);
    t->forceOnlineFilePath = ReadInt("ForceOnlineFilePath", 1);
    t->denyOnlineAccessCfgFile = ReadInt("DenyOnlineAccessCfgFile", 1);
    return t;
}

/* Whether a configured directory can be opened. */
bool DirExists(const char *path)
{
    RTS_RESULT r;
    RTS_HANDLE h = SysDirOpen(path, nullptr, 0, nullptr, &r);
    if (h == RTS_INVALID_HANDLE) return false;
    SysDirClose(h);
    return true;
}

void CopyOut(char *out, RTS_I32 size, const char *text, RTS_RESULT &result)
{
    // A caller that wants just one of the texts passes null for the other. The result is touched
    // only when a text is cut, so it must hold ERR_OK beforehand: 10 characters need a size of 11,
    // and a size of 10 yields 9 and ERR_BUFFERSIZE.
    if (out == nullptr || size <= 0) return;
    size_t n = strlen(text);
    if (n >= static_cast<size_t>(size)) {
        n = static_cast<size_t>(size) - 1;
        result = ERR_BUFFERSIZE;
    }
    memcpy(out, text, n);
    out[n] = 0;
}

void OnResetEvent(EVENT_PARAM *p)
{
    // The parameter is read as a 16-bit value, and an event with a value other than 3 is ignored.
    if (p == nullptr || p->pParameter == nullptr || *static_cast<RTS_UI16 *>(p->pParameter) != 3) return;
    // The deletions come before the tables are released, because the placeholders can be expanded
    // only while tables exist. "$visu$" lies below "$PlcLogic$" when the prefix is active, so it
    // goes first. The results are ignored, so one failure does not stop the rest.
    SysDirDelete2("$projectarchive$", 1, 1);
    SysDirDelete2("$visu$", 1, 1);
    SysDirDelete2("$PlcLogic$", 1, 1);
    RTS_I32 prefix = -1;
    SettgGetIntValue(SYSFILE_SECTION, "PlcLogicPrefix", &prefix, -1, 0);
    if (prefix != 0) {
        SysFileCreateConfiguredDirectories();
    } else {
        // The release and the load take the same lock again, which is why it is recursive. Holding
        // it here keeps a registration from slipping in between. The load reads the new setting
        // and also creates the directories.
        std::lock_guard<std::recursive_mutex> g(s_changeLock);
        SysFileReleasePathTables();
        SettgSetIntValue(SYSFILE_SECTION, "PlcLogicPrefix", 1, 10);
        SysFileLoadPathTables();
    }
    SettgClearComponent(SYSFILE_MAP_SECTION);
}

} // namespace

std::shared_ptr<const SysFilePathTables> SysFileTables()
{
    // The caller has to keep the returned pointer as long as it uses an entry, and must expect
    // null when no tables are loaded.
    std::lock_guard<std::mutex> g(s_tablesLock);
    return s_tables;
}

const char *SysFileEntryVParent(const SYSFILE_PATH_ENTRY &e)
{
    if (!(e.byFlags & SYSFILE_PATH_FLAG_VPARENT)) return nullptr;
    // The result points into the entry and lives no longer than it does. The length test rejects a
    // name that fills the field, which leaves no room for a parent.
    size_t n = strnlen(e.szName, sizeof(e.szName));
    if (n + 1 >= sizeof(e.szName)) return nullptr;
    return e.szName + n + 1;
}

extern "C" {

void SysFileSetGetApi(PF_GET_API2 pfGetApi2)
{
    // Has to be called before SysFilePathsInit, which looks up the application manager's functions
    // through this pointer. Without it the system counts as having no application manager.
    s_pfGetApi2 = pfGetApi2;
}

RTS_RESULT SysFileLoadPathTables(void)
{
    std::lock_guard<std::recursive_mutex> g(s_changeLock);
    RTS_RESULT result;
    std::shared_ptr<Tables> t = Load(&result);
    // Publishing comes first because the creation of the directories reads the current tables. A
    // directory that cannot be created does not change the result of the load.
    Publish(t);
    SysFileCreateConfiguredDirectories();
    return result;
}

void SysFileReleasePathTables(void)
{
    std::lock_guard<std::recursive_mutex> g(s_changeLock);
    Publish(nullptr);
    s_prefix[0] = 0;
}

RTS_RESULT SysFileCreateConfiguredDirectories(void)
{
    if (!s_appManager) return ERR_NOTIMPLEMENTED;
    auto t = SysFileTables();
    if (!t) return ERR_NOTINITIALIZED;
    RTS_RESULT result = ERR_OK;
    for (const auto *table : {&t->filePath, &t->iecFilePath, &t->placeholders}) {
        for (const Entry &e : *table) {
            // An empty path has no directory to create. Volatile, temporary and create-on-write
            // directories are left out as well, so their absence is normal and not an error.
            if (e.szPath[0] == 0) continue;
            if (e.byFlags & (SYSFILE_PATH_FLAG_VOLATILE | SYSFILE_PATH_FLAG_CREATEONWRITE | SYSFILE_PATH_FLAG_TEMPORARY)) continue;
            if (DirExists(e.szPath)) continue;
            RTS_RESULT r = SysDirCreate2(e.szPath, 1);
            // The first error is kept and the remaining directories are still tried.
            if (r != ERR_OK && result == ERR_OK) result = r;
        }
    }
    return result;
}

RTS_RESULT SysFilePathsInit(void)
{
    s_appManager = 0;
    s_pfGetFirstBootproject = nullptr;
    if (s_pfGetApi2 != nullptr) {
        void *pf = nullptr;
        // Just the presence of this function matters, so its address is dropped. The next lookup
        // keeps the address because the function is called below.
        if (s_pfGetApi2("appgetfirstapp", &pf, kImportOptional, 0, 0) == ERR_OK && pf != nullptr) s_appManager = 1;
        pf = nullptr;
        if (s_pfGetApi2("AppGetFirstConfiguredBootproject", &pf, kImportOptional, 0, 0) == ERR_OK)
            s_pfGetFirstBootproject = reinterpret_cast<PF_APP_GET_FIRST_BOOTPROJECT>(pf);
    }
    RTS_RESULT r = SysFileLoadPathTables();
    if (r != ERR_OK) return r;
    if (s_appManager && s_pfGetFirstBootproject != nullptr && ReadInt("PlcLogicPrefix", -1) == 0) {
        char name[60];
        RTS_RESULT br = ERR_OK;
        RTS_HANDLE h = s_pfGetFirstBootproject(name, sizeof(name), 1, &br);
        // A configured 0 is raised to 1 only if the call reports ERR_END_OF_OBJECT, that is, finds
        // no boot project. Any other outcome leaves the setting alone. The tables are loaded again
        // because the defaults depend on the prefix.
        if (h == RTS_INVALID_HANDLE && br == ERR_END_OF_OBJECT) {
            SysFileReleasePathTables();
            SettgSetIntValue(SYSFILE_SECTION, "PlcLogicPrefix", 1, 10);
            r = SysFileLoadPathTables();
        }
    }
    return r;
}

void SysFilePathsInit3(void)
{
    s_hResetEvent = EventOpen(SYSFILE_RESET_EVENT, SYSFILE_RESET_PROVIDER, nullptr);
    if (s_hResetEvent != nullptr && s_hResetEvent != RTS_INVALID_HANDLE)
        EventRegisterCallbackFunction2(s_hResetEvent, OnResetEvent, 0, nullptr);
}

void SysFilePathsExit3(void)
{
    if (s_hResetEvent != nullptr && s_hResetEvent != RTS_INVALID_HANDLE) {
        // The callback is taken off before the handle it was registered with is closed.
        EventUnregisterCallbackFunction2(s_hResetEvent, OnResetEvent, nullptr);
        EventClose(s_hResetEvent);
    }
    s_hResetEvent = RTS_INVALID_HANDLE;
}

void SysFilePathsExit(void)
{
    SysFileReleasePathTables();
}

RTS_HANDLE SysFileGetFirstConfiguredPath(char *pszPath, RTS_I32 iPathSize, char *pszName, RTS_I32 iNameSize, RTS_RESULT *pResult)
{
    if (!SysFileTables()) {
        if (pResult) *pResult = ERR_NOTINITIALIZED;
        return RTS_INVALID_HANDLE;
    }
    // With both buffers null no entry is read. The caller gets slot 0, the handle of the table,
    // and the next call with it returns the first entry.
    if (pszPath == nullptr && pszName == nullptr) {
        if (pResult) *pResult = ERR_OK;
        return &s_cursorSlots[0];
    }
    return SysFileGetNextConfiguredPath(&s_cursorSlots[0], pszPath, iPathSize, pszName, iNameSize, pResult);
}

RTS_HANDLE SysFileGetNextConfiguredPath(RTS_HANDLE hCursor, char *pszPath, RTS_I32 iPathSize, char *pszName, RTS_I32 iNameSize, RTS_RESULT *pResult)
{
    // Without options the call is limited to entries with the view flag and returns the path
    // rather than the virtual parent.
    return SysFileGetNextConfiguredPath2(hCursor, pszPath, iPathSize, pszName, iNameSize, 0, pResult);
}

RTS_HANDLE SysFileGetNextConfiguredPath2(RTS_HANDLE hCursor, char *pszPath, RTS_I32 iPathSize, char *pszName, RTS_I32 iNameSize, RTS_I32 iOptions, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    RTS_RESULT &result = pResult ? *pResult : dummy;
    auto t = SysFileTables();
    char *slot = static_cast<char *>(hCursor);
    // A cursor is checked by its address alone and is not read through, so a foreign handle ends
    // here with ERR_PARAMETER.
    if (!t || slot < &s_cursorSlots[0] || slot > &s_cursorSlots[kMaxCursor]) {
        result = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    // The slot number is the index of the next entry: entry 2 returns slot 3, and the search
    // continues at entry 3. The tables are fetched anew on each call, so an entry registered
    // meanwhile still appears at the end.
    for (size_t i = static_cast<size_t>(slot - s_cursorSlots); i < t->placeholders.size() && i < kMaxCursor; i++) {
        const Entry &e = t->placeholders[i];
        if (!(e.byFlags & SYSFILE_PATH_FLAG_VIEW) && !(iOptions & SYSFILE_CONFPATH_ALL)) continue;
        if ((e.byFlags & (SYSFILE_PATH_FLAG_VOLATILE | SYSFILE_PATH_FLAG_CREATEONWRITE | SYSFILE_PATH_FLAG_TEMPORARY)) &&
            !DirExists(e.szPath))
            continue;
        result = ERR_OK;
        const char *vparent = SysFileEntryVParent(e);
        // A text that was cut gives ERR_BUFFERSIZE together with a valid cursor, so the
        // enumeration can go on. Its end is marked by the invalid handle with ERR_END_OF_OBJECT.
        CopyOut(pszPath, iPathSize, (iOptions & SYSFILE_CONFPATH_VPARENT) && vparent ? vparent : e.szPath, result);
        CopyOut(pszName, iNameSize, e.szName, result);
        return &s_cursorSlots[i + 1];
    }
    result = ERR_END_OF_OBJECT;
    return RTS_INVALID_HANDLE;
}

RTS_RESULT SysFileRegisterPlaceholder(const char *pszName, const char *pszPath, RTS_UI32 ulFlags)
{
    if (pszName == nullptr || pszPath == nullptr || *pszName == 0) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(s_changeLock);
    auto cur = SysFileTables();
    if (!cur) return ERR_NOTINITIALIZED;
    // The published table may be in use by readers, so a copy is extended and swapped in. The
    // change lock spans the copy and the swap; otherwise two registrations at once could lose one
    // of the entries.
    auto t = std::make_shared<Tables>(*cur);
    if (FindPlaceholder(t->placeholders, pszName) != nullptr) return ERR_DUPLICATE;
    std::string value = std::string(pszPath) + ", " + pszName;
    t->placeholders.push_back(Split(value.c_str(), static_cast<RTS_UI8>(ulFlags & 0x0F)));
    Publish(t);
    return ERR_OK;
}

RTS_RESULT SysFileSetIecPath(const char *pszPath)
{
    if (pszPath == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> g(s_changeLock);
    auto cur = SysFileTables();
    if (!cur) return ERR_INVALID_HANDLE;
    char path[SYSFILE_ENTRY_PATH_LEN + 1];
    if (*pszPath != 0) {
        // The new path is resolved like any IEC name, against the IEC path valid until now. The
        // full kind keeps the last part of the path, which would otherwise be cut off as a file
        // name.
        RTS_RESULT r = SysFileGetIecPath2(pszPath, SYSFILE_PATHKIND_FULL, path, SYSFILE_ENTRY_PATH_LEN);
        if (r != ERR_OK) return r;
    } else {
        CopyCut(path, SYSFILE_ENTRY_PATH_LEN, cur->startIecPath.c_str());
    }
    RTS_RESULT o;
    // A directory that cannot be opened is refused before anything is changed.
    RTS_HANDLE h = SysDirOpen_(path, nullptr, 0, nullptr, &o);
    if (h == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    SysDirClose_(h);
    size_t n = strlen(path);
    if (n > 0 && path[n - 1] != '/') {
        // The '/' and the final zero must both fit into the entry. A path one character short of
        // the field size has no room for the '/' and is refused rather than cut.
        if (n + 1 >= SYSFILE_ENTRY_PATH_LEN) return ERR_BUFFERSIZE;
        path[n] = '/';
        path[n + 1] = 0;
    }
    auto t = std::make_shared<Tables>(*cur);
    Entry *nameless = nullptr;
    for (Entry &e : t->iecFilePath)
        if (e.szName[0] == 0) {
            nameless = &e;
            break;
        }
    if (nameless == nullptr) return ERR_NOTINITIALIZED;
    CopyCut(nameless->szPath, sizeof(nameless->szPath), path);
    // The nameless entry and the placeholder are changed in the same copy, so no reader sees the
    // two with different paths.
    if (Entry *ph = FindPlaceholder(t->placeholders, "$IecFilePath$")) CopyCut(ph->szPath, sizeof(ph->szPath), path);
    Publish(t);
    return ERR_OK;
}

char *SysFileGetPlcLogicPrefix(void)
{
    // Returns the internal buffer, not a copy. The text is empty while the prefix is inactive and
    // changes when the tables are loaded or released.
    return s_prefix;
}

RTS_RESULT SysFilePlcLogicPrefix(char *pszOut, RTS_SIZE nSize, const char *pszSubDir, const char *pszFileName, const char *pszExtension)
{
    if (pszOut == nullptr || nSize == 0 || pszFileName == nullptr || pszExtension == nullptr) return ERR_PARAMETER;
    std::string head;
    // With the prefix active, "x", "app" and ".app" give "$PlcLogic$/x/app.app". A file name that
    // contains '/' already has its directory and gets neither prefix nor subdirectory.
    if (s_prefix[0] != 0 && strchr(pszFileName, '/') == nullptr) {
        head = std::string(s_prefix) + "/";
        if (pszSubDir != nullptr && *pszSubDir != 0) head += std::string(pszSubDir) + "/";
    }
    head += pszFileName;
    size_t ext = strlen(pszExtension);
    RTS_RESULT result = ERR_OK;
    if (ext > nSize - 1) {
        ext = nSize - 1;
        result = ERR_BUFFERSIZE;
    }
    // The extension has priority, and the part before it is shortened. With a size of 10 and
    // ".app", 10 - 1 - 4 = 5 characters remain for the head. Either cut is reported as
    // ERR_BUFFERSIZE.
    size_t room = nSize - 1 - ext;
    if (head.size() > room) {
        head.resize(room);
        result = ERR_BUFFERSIZE;
    }
    memcpy(pszOut, head.data(), head.size());
    memcpy(pszOut + head.size(), pszExtension, ext);
    pszOut[head.size() + ext] = 0;
    return result;
}

} // extern "C"
