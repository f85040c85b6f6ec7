// Path resolution and access rules of SysFile: FileGetPath with placeholder expansion and the
// default-path step, recognition of configuration files, the blacklist for application code, the
// outside test behind the Force flags and the two online-access checks.
#include "SysFileInternal.h"
#include "SettingsCalls.h"
#include "LogCalls.h"
#include "LogClasses.h"
#include "ComponentIds.h"

#include <atomic>
#include <ctype.h>
#include <mutex>
#include <string.h>
#include <strings.h>

namespace {

using Entry = SYSFILE_PATH_ENTRY;
using TablesPtr = std::shared_ptr<const SysFilePathTables>;


// Compared with the file name alone and without regard to case, so the file is recognised in any
// directory and whatever database name the settings report.
const char *const kConfigFileName = "PelmoraControl.cfg";

// Set by the first refusal that comes from ForceIecFilePath and not reset afterwards. The exchange
// lets exactly one thread write the two log lines.
std::atomic<bool> s_denialLogged{false};

std::mutex s_blacklistLock;
// Null until SysFileBlacklistCreate and again after SysFileBlacklistDelete. Each access holds
// s_blacklistLock.
std::vector<std::string> *s_blacklist = nullptr;

std::string Normalize(const char *name)
{
    // Reads at most SYSFILE_MAX_NAME characters. The helpers below look for '/' as the separator,
    // so names from callers pass through here first.
    std::string s(name, strnlen(name, SYSFILE_MAX_NAME));
    for (char &c : s)
        if (c == '\\') c = '/';
    return s;
}

bool StartsWith(const std::string &s, const char *prefix)
{
    // The comparison stops at the end of s, so a text shorter than the prefix is simply unequal.
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool IsAbsolute(const std::string &s)
{
    // Leading white space does not hide an absolute name: " /etc" counts as one. A ':' anywhere
    // behind it does as well, so "C:/x" and "dev:file" are both absolute.
    size_t i = 0;
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) i++;
    return (i < s.size() && s[i] == '/') || s.find(':', i) != std::string::npos;
}

bool IsRelativeWithDir(const std::string &s)
{
    // "a/b", "./a", "." and the empty name qualify, while a bare "file.txt" does not. GetPath
    // depends on this difference, because bare names are matched against the file patterns of the
    // table.
    if (s.empty() || s == "." || StartsWith(s, "./")) return true;
    return s.find(':') == std::string::npos && s[0] != '/' && s.find('/') != std::string::npos;
}

/* First segment between '/' of at least three characters that begins and ends with '$'. */
bool FindSegment(const std::string &s, size_t *start, size_t *len)
{
    // In "a/$visu$/b" the segment starts at 2 and is 6 long. The loop also runs with i equal to
    // the size, which covers a name ending in '/'; its last segment is empty and the length test
    // stops it before a character is read.
    size_t i = (!s.empty() && s[0] == '/') ? 1 : 0;
    while (i <= s.size()) {
        size_t end = s.find('/', i);
        if (end == std::string::npos) end = s.size();
        size_t n = end - i;
        if (n >= 3 && s[i] == '$' && s[end - 1] == '$') {
            *start = i;
            *len = n;
            return true;
        }
        i = end + 1;
    }
    return false;
}

bool HasSegment(const std::string &s)
{
    size_t a, b;
    return FindSegment(s, &a, &b);
}

/* "visu/x", "./visu/x", "visu" or "./visu": names that the "$visu$" placeholder takes. */
bool IsVisuName(const std::string &s, size_t *restAt)
{
    if (s.size() <= 3) return false;
    static const char *const forms[] = {"visu/", "./visu/"};
    for (const char *form : forms) {
        size_t flen = strlen(form);
        // Comparing no more than the length of the name lets "visu" match without its '/': the
        // form has 5 characters and 4 are compared. The case of the letters does not matter.
        size_t cmp = s.size() < flen ? s.size() : flen;
        /* at least the word itself must be there */
        if (cmp < flen - 1) continue;
        if (strncasecmp(s.c_str(), form, cmp) != 0) continue;
        // Just names directly in the directory are taken: "visu/x" is, "visu/a/b" is not and is
        // resolved like any other relative name.
        if (s.size() > flen && s.find('/', flen) != std::string::npos) return false;
        *restAt = cmp;
        return true;
    }
    return false;
}

std::string FileNameOf(const std::string &s)
{
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

/* The extension of the file name with its '.', or empty. */
std::string ExtensionOf(const std::string &s)
{
    std::string f = FileNameOf(s);
    // The last dot counts, so "a.b.c" gives ".c". Dots in directory names have no effect because
    // the directory was removed first.
    size_t dot = f.rfind('.');
    return dot == std::string::npos ? std::string() : f.substr(dot);
}

/* Whether a pattern list ("*.cfg, *.ini") names the extension. */
bool PatternMatches(const char *list, const std::string &ext)
{
    // A list without '*' is a plain file name, which the callers compare themselves.
    if (strchr(list, '*') == nullptr || ext.empty()) return false;
    const char *from = list;
    for (;;) {
        const char *hit = strstr(from, ext.c_str());
        // In "*.cfg, *.ini" the extension ".ini" is found behind a '*' and at the end of the text,
        // so it matches. ".c" is found behind the first '*' too, but an 'f' follows, and the
        // search goes on without success. The comparison respects case.
        if (hit == nullptr || hit == list || hit[-1] != '*') return false;
        char after = hit[ext.size()];
        if (after == 0 || after == '\t' || after == ' ' || after == ',') return true;
        if (strchr(hit + ext.size(), ',') == nullptr) return false;
        from = hit + 1;
    }
}

const Entry *FirstNameless(const std::vector<Entry> &t)
{
    for (const Entry &e : t)
        if (e.szName[0] == 0) return &e;
    return nullptr;
}

bool TableExists(const TablesPtr &t, RTS_I32 table)
{
    (void)table;
    // Both tables belong to the same set and are loaded together, so one answer holds for either.
    return t != nullptr;
}

const std::vector<Entry> &TableOf(const SysFilePathTables &t, RTS_I32 table)
{
    // Any value other than the IEC table selects the FilePath table.
    return table == SYSFILE_TABLE_IECFILEPATH ? t.iecFilePath : t.filePath;
}

/* The result of a resolution step. */
struct Resolved {
    RTS_RESULT result = ERR_OK;
    std::string path;
};

std::string ApplyDefaultPath(const std::string &name, const TablesPtr &t, RTS_I32 table)
{
    // For the IEC table this one name is passed on without a directory, whatever its case.
    if (table == SYSFILE_TABLE_IECFILEPATH && strcasecmp(name.c_str(), "Z4.dat") == 0) return name;
    if (!TableExists(t, table)) return name;
    const Entry *def = FirstNameless(TableOf(*t, table));
    // Without a default directory, or with an empty one, the name stays as it is.
    if (def == nullptr || def->szPath[0] == 0) return name;
    std::string out = def->szPath;
    std::string n = name;
    // Keeps the directory from being added twice: with the default "cfg/", the name "cfg/a.txt" is
    // reduced to "a.txt" and comes out as "cfg/a.txt" again.
    if (IsRelativeWithDir(n) && StartsWith(n, out.c_str())) n.erase(0, out.size());
    if (StartsWith(n, "./")) n.erase(0, 1);
    bool pathSlash = !out.empty() && out.back() == '/';
    // Exactly one '/' ends up between the two parts. "./a" was shortened to "/a" above, so
    // together with "cfg/" it gives "cfg/a".
    if (!n.empty() && n[0] == '/' && pathSlash)
        n.erase(0, 1);
    else if (!pathSlash && (n.empty() || n[0] != '/'))
        out += '/';
    return out + n;
}

Resolved Expand(const std::string &name, bool first, const TablesPtr &t, RTS_I32 table, int depth)
{
    Resolved r;
    // The path of a placeholder may contain placeholders, and one that leads back to itself would
    // recurse without end. The depth limit turns that into ERR_OVERFLOW.
    if (depth > SYSFILE_MAX_EXPANSION_DEPTH) {
        r.result = ERR_OVERFLOW;
        return r;
    }
    size_t segStart = 0, segLen = 0;
    bool seg = FindSegment(name, &segStart, &segLen);
    size_t visuRest = 0;
    // The visu form is checked on the caller's own name and not on expanded text. Otherwise
    // "$visu$" with the path "visu/" would turn "visu/x" into itself again and again until the
    // depth limit.
    bool visu = first && IsVisuName(name, &visuRest);
    // An absolute name is final only when it has no placeholder; "/$visu$/x" is still expanded.
    if (IsAbsolute(name) && !seg) {
        r.path = name;
        return r;
    }
    if (!visu && !seg) {
        r.path = ApplyDefaultPath(name, t, table);
        return r;
    }
    // The IEC pass leaves placeholders in the name. SysFileGetIecPath2 runs a second pass with the
    // FilePath table, which expands them.
    if (table == SYSFILE_TABLE_IECFILEPATH) {
        r.path = name;
        return r;
    }
    std::string wanted = visu ? std::string("$visu$") : name.substr(segStart, segLen);
    const Entry *found = nullptr;
    if (t)
        for (const Entry &e : t->placeholders)
            if (wanted == e.szName) {
                found = &e;
                break;
            }
    if (found != nullptr) {
        std::string rest;
        if (visu) {
            rest = name.substr(visuRest);
        } else {
            // The placeholder's path replaces everything up to and including the '/' behind the
            // segment: "a/$visu$/b" with the path "visu/" gives "visu/b". Text in front of the
            // segment is dropped.
            size_t after = segStart + segLen;
            if (after < name.size()) after++;
            rest = name.substr(after);
        }
        std::string path(found->szPath, strnlen(found->szPath, 264));
        // With the prefix active, "$visu$/x" first becomes "$PlcLogic$/visu/x" and then, by
        // default, "PlcLogic/visu/x". No segment is left at that point, so the next call adds the
        // default directory.
        return Expand(path + rest, false, t, table, depth + 1);
    }
    // Without an entry for "$visu$" the name is tried again as an ordinary one.
    if (visu) return Expand(name, false, t, table, depth + 1);
    // An unknown placeholder loses its two '$' and is then treated as a plain directory name, so
    // "$abc$/x" becomes "abc/x".
    std::string stripped = name.substr(0, segStart) + name.substr(segStart + 1, segLen - 2) + name.substr(segStart + segLen);
    return Expand(stripped, false, t, table, depth + 1);
}

/* Copies text into the output; 15 when it had to be cut. */
RTS_RESULT CopyOut(const std::string &text, char *out, RTS_SIZE size)
{
    size_t n = text.size();
    RTS_RESULT r = ERR_OK;
    // The size must be at least 1, which the callers check before they get here. A text as long as
    // the buffer is already cut, because the final zero needs a place.
    if (n >= size) {
        n = size - 1;
        r = ERR_BUFFERSIZE;
    }
    memcpy(out, text.data(), n);
    out[n] = 0;
    return r;
}

RTS_RESULT Refuse(char *out, RTS_SIZE size)
{
    // The output is cleared, so a caller that overlooks the result finds an empty name instead of
    // a usable path.
    memset(out, 0, size);
    return ERR_NO_ACCESS_RIGHTS;
}

/* 1 when the file name is the configuration file name, 2 when it is its backup form (the name
   followed by '_', or with its last character replaced by '_'), else 0. */
int ConfigForm(const std::string &file, const char *cfgName)
{
    size_t c = strlen(cfgName);
    if (c == 0 || file.empty()) return 0;
    if (strcasecmp(file.c_str(), cfgName) == 0) return 1;
    if (file.back() != '_') return 0;
    // For "a.cfg" the backup forms are "a.cfg_", where the 5 characters before the '_' equal the
    // whole name, and "a.cf_", where the 4 before it equal all but its last. The test for n > 0
    // keeps a lone "_" from matching a name of one character.
    size_t n = file.size() - 1;
    if ((n == c || (n + 1 == c && n > 0)) && strncasecmp(file.c_str(), cfgName, n) == 0) return 2;
    return 0;
}

int IsConfigFile(const std::string &name, const TablesPtr &t, const std::string **ref)
{
    if (ref) *ref = nullptr;
    std::string file = FileNameOf(name);
    // Three sources are asked in turn: the fixed name, the database the settings currently use and
    // the file references. Directories are ignored in each comparison. The reference handed out
    // points into the tables and is valid as long as the caller holds them.
    int form = ConfigForm(file, kConfigFileName);
    if (form) return form;
    char current[INI_MAX_NAME];
    if (SettgGetDatabaseName(current, sizeof(current)) == ERR_OK) {
        for (char *p = current; *p; p++)
            if (*p == '\\') *p = '/';
        form = ConfigForm(file, FileNameOf(current).c_str());
        if (form) return form;
    }
    if (t)
        for (const std::string &r : t->fileReferences) {
            form = ConfigForm(file, FileNameOf(r).c_str());
            if (form) {
                if (ref) *ref = &r;
                return form;
            }
        }
    return 0;
}

bool StartsWithN(const std::string &s, const char *p, size_t n)
{
    return s.size() >= n && strncmp(s.c_str(), p, n) == 0;
}

bool IsOutside(const std::string &path, bool modify, const TablesPtr &t)
{
    // Without tables there is no configured directory, so every path counts as outside.
    if (!t) return true;
    size_t L = path.size();
    // The FilePath and IecFilePath entries permit reading but not modifying. For a modification
    // just the placeholder directories below count.
    if (!modify) {
        size_t fileAt = path.rfind('/');
        fileAt = fileAt == std::string::npos ? 0 : fileAt + 1;
        std::string file = path.substr(fileAt);
        std::string ext = ExtensionOf(path);
        for (const auto *table : {&t->filePath, &t->iecFilePath}) {
            for (const Entry &e : *table) {
                size_t E = strlen(e.szPath);
                // The path may name the directory itself without the final '/': "/a/b" has 4
                // characters against 5 in "/a/b/", so the '/' is left out of the comparison.
                if (E == L + 1) E--;
                if (E == 0 || !StartsWithN(path, e.szPath, E)) continue;
                bool fileRightAfter = fileAt == E;
                // A nameless entry covers everything below its directory. A named one covers
                // matching files directly in it: "/cfg/" with "*.ini" admits "/cfg/a.ini" but not
                // "/cfg/sub/a.ini".
                if (e.szName[0] == 0) return false;
                if (fileRightAfter && file == e.szName) return false;
                if (fileRightAfter && PatternMatches(e.szName, ext)) return false;
            }
        }
    }
    for (const Entry &e : t->placeholders) {
        size_t E = strlen(e.szPath);
        // A path such as "C:/" is shortened to "C:", so each path on that drive matches. An empty
        // path is skipped below, since it would match everything.
        if (E > 2 && e.szPath[E - 2] == ':') E--;
        if (E == L + 1) E--;
        if (E == 0 || !StartsWithN(path, e.szPath, E)) continue;
        // Files below a placeholder directory may be modified, but the directory itself may not
        // unless it is marked temporary. The search continues because another entry may still
        // cover the path.
        if (modify && E == L && !(e.byFlags & SYSFILE_PATH_FLAG_TEMPORARY)) continue;
        return false;
    }
    return true;
}

bool HasDots(const std::string &s)
{
    // Any two dots in a row count, so "a..b" is caught just like "../x".
    return s.find("..") != std::string::npos;
}

RTS_RESULT GetPath(const char *pszName, char *pszOut, RTS_SIZE nSize, RTS_I32 table, const TablesPtr &t)
{
    if (pszName == nullptr || pszOut == nullptr || nSize == 0) return ERR_PARAMETER;
    if (!t) {
        /* Before the tables exist every name is used as given. */
        return CopyOut(pszName, pszOut, nSize);
    }
    // An empty name asks for the default directory of the table and gives an empty text if there
    // is none.
    if (*pszName == 0) {
        const Entry *def = FirstNameless(TableOf(*t, table));
        CopyOut(def ? def->szPath : "", pszOut, nSize);
        return ERR_OK;
    }
    /* A longer name is refused rather than cut, so that no operation reaches another file. */
    if (strlen(pszName) > SYSFILE_MAX_NAME) {
        memset(pszOut, 0, nSize);
        return ERR_BUFFERSIZE;
    }
    std::string name = Normalize(pszName);

    const std::string *ref = nullptr;
    // The configuration files are recognised before the Force test, so they stay reachable under
    // it. Apart from the replacement below, their names are returned without a default directory.
    int cfg = IsConfigFile(name, t, &ref);
    if (cfg) {
        // A relative name with a directory is replaced by the absolute path of the reference. A
        // bare file name does not count as such and is returned as given.
        if (ref != nullptr && IsRelativeWithDir(name) && IsAbsolute(*ref)) {
            std::string out = *ref;
            if (cfg == 2) {
                std::string file = FileNameOf(name);
                // The backup form keeps its kind. For the reference "/d/a.cfg", "./a.cf_" has the
                // same length as the file name and gives "/d/a.cf_", while "./a.cfg_" is longer
                // and gives "/d/a.cfg_".
                if (file.size() == FileNameOf(*ref).size() && !out.empty())
                    out.back() = '_';
                else
                    out += '_';
            }
            return CopyOut(out, pszOut, nSize);
        }
        return CopyOut(name, pszOut, nSize);
    }

    RTS_I32 force = t->forceFilePath;
    bool iecForce = false;
    if (table == SYSFILE_TABLE_IECFILEPATH && force == 0) {
        // ForceFilePath governs both tables. The IEC flag is consulted just when that one is 0,
        // and iecForce remembers it for the log message.
        force = t->forceIecFilePath;
        iecForce = force != 0;
    }
    if (force && ((IsAbsolute(name) && IsOutside(name, false, t)) || name.find('%') != std::string::npos || HasDots(name))) {
        if (iecForce && !s_denialLogged.exchange(true)) {
            LogAdd(nullptr, CMPID_SysFile, LOG_WARNING, ERR_NO_ACCESS_RIGHTS, 4, "Access denied to '%s' due to ForceIecFilePath", name.c_str());
            LogAdd(nullptr, CMPID_SysFile, LOG_INFO, ERR_OK, 0, "To grant access, this path may be configured as a PlaceholderFilePath");
        }
        return Refuse(pszOut, nSize);
    }
    // Reached only without a Force flag, since the test above refuses '%'. Such a name is passed
    // on unresolved.
    if (name.find('%') != std::string::npos) return CopyOut(name, pszOut, nSize);

    if (!IsAbsolute(name) && !IsRelativeWithDir(name) && !HasSegment(name)) {
        std::string ext = ExtensionOf(name);
        const Entry *match = nullptr;
        if (!ext.empty()) {
            // The first entry whose pattern covers the extension, or whose name equals the file
            // name, supplies the directory. A name without an extension skips the search and gets
            // the default directory.
            for (const Entry &e : TableOf(*t, table))
                if (PatternMatches(e.szName, ext) || (e.szName[0] != 0 && name == e.szName)) {
                    match = &e;
                    break;
                }
        }
        if (match == nullptr) return CopyOut(ApplyDefaultPath(name, t, table), pszOut, nSize);
        std::string joined = std::string(match->szPath) + name;
        // A relative directory is itself placed below the default one: "ini/" with "*.ini" and the
        // default "/app/" turns "a.ini" into "/app/ini/a.ini".
        if (IsRelativeWithDir(match->szPath)) joined = ApplyDefaultPath(joined, t, table);
        return CopyOut(joined, pszOut, nSize);
    }

    Resolved r = Expand(name, true, t, table, 0);
    if (r.result != ERR_OK) {
        memset(pszOut, 0, nSize);
        return r.result;
    }
    RTS_RESULT result = CopyOut(r.path, pszOut, nSize);
    // For a volatile directory the real path is tested too, independently of the Force flags,
    // since it may lie elsewhere than the resolved name suggests. A real path that was cut is
    // still tested.
    if (result == ERR_OK && SysFileIsInVolatile(pszOut)) {
        char real[SYSFILE_MAX_PATH];
        RTS_RESULT rr = SysFileGetRealPath_(pszOut, real, sizeof(real));
        if ((rr == ERR_OK || rr == ERR_BUFFERSIZE) && IsOutside(real, false, t)) return Refuse(pszOut, nSize);
    }
    return result;
}

/* Cuts a resolved path down to its drive and directory part. */
RTS_RESULT CutToDirectory(char *out, RTS_SIZE size, RTS_RESULT resolved)
{
    (void)size;
    const char *colon = strchr(out, ':');
    if (colon != nullptr && colon - out + 1 > 9) return ERR_BUFFERSIZE;
    const char *slash = strrchr(out, '/');
    const char *lastColon = strrchr(out, ':');
    // The later of the last '/' and the last ':' ends the directory and is kept: "cfg/a.txt" gives
    // "cfg/" and "C:a" gives "C:". Without either the call fails, unless the resolution already
    // brought an error of its own.
    const char *last = slash > lastColon ? slash : lastColon;
    if (last == nullptr) return resolved == ERR_OK ? ERR_FAILED : resolved;
    if (last - out + 1 > 254) return ERR_BUFFERSIZE;
    out[last - out + 1] = 0;
    return resolved;
}

bool Blacklisted(const std::string &name, const TablesPtr &t)
{
    if (IsConfigFile(name, t, nullptr)) return true;
    std::lock_guard<std::mutex> g(s_blacklistLock);
    if (s_blacklist == nullptr) return false;
    // An entry matches anywhere in the name and without regard to case, so ".key" also covers
    // "a/B.KEY.txt".
    for (const std::string &e : *s_blacklist)
        if (strcasestr(name.c_str(), e.c_str()) != nullptr) return true;
    return false;
}

RTS_RESULT AddEntry(const std::string &text)
{
    if (text.size() > SYSFILE_MAX_NAME) return ERR_NOBUFFER;
    std::lock_guard<std::mutex> g(s_blacklistLock);
    // Checked again under the lock because the caller released it after its own check, and the
    // list may have been deleted since. The length is checked again as well, as an expanded name
    // can be longer than the one passed in.
    if (s_blacklist == nullptr) return ERR_NOTINITIALIZED;
    s_blacklist->push_back(text);
    return ERR_OK;
}

RTS_I32 OnlineForce(const SysFilePathTables &t)
{
    // ForceFilePath takes precedence here too; ForceOnlineFilePath decides when it is 0.
    return t.forceFilePath != 0 ? t.forceFilePath : t.forceOnlineFilePath;
}

} // namespace

extern "C" {

RTS_RESULT FileGetPath(const char *pszName, RTS_I32 iKind, char *pszOut, RTS_SIZE nSize, RTS_I32 iTable)
{
    (void)iKind;
    // The kind has no effect here; cutting down to the directory is left to the callers. The
    // tables are fetched once, so the whole resolution works on one state even if they are
    // replaced meanwhile.
    return GetPath(pszName, pszOut, nSize, iTable, SysFileTables());
}

RTS_RESULT SysFileResolveName(const char *pszName, char *pszPath, RTS_SIZE nSize)
{
    return FileGetPath(pszName, SYSFILE_PATHKIND_FILE, pszPath, nSize, SYSFILE_TABLE_FILEPATH);
}

int SysFileIsInVolatile(const char *pszPath)
{
    auto t = SysFileTables();
    if (!t || pszPath == nullptr) return 0;
    for (const Entry &e : t->placeholders) {
        if (!(e.byFlags & SYSFILE_PATH_FLAG_VOLATILE)) continue;
        size_t n = strlen(e.szPath);
        // Comparing without the final '/' and then looking at the next character makes "/ram/"
        // cover "/ram" and "/ram/x" but not "/ramdisk".
        if (n > 0 && e.szPath[n - 1] == '/') n--;
        if (n == 0) continue;
        if (strncmp(pszPath, e.szPath, n) == 0 && (pszPath[n] == '/' || pszPath[n] == 0)) return 1;
    }
    return 0;
}

RTS_RESULT SysFileGetFullPath(const char *pszFile, char *pszPath, RTS_SIZE nPathSize)
{
    return SysFileGetFullPath2(pszFile, SYSFILE_PATHKIND_DIR, pszPath, nPathSize);
}

RTS_RESULT SysFileGetFullPath2(const char *pszFile, RTS_I32 iKind, char *pszPath, RTS_SIZE nPathSize)
{
    // Unlike SysFileGetPath2 this returns the path with its file name, whichever kind is passed.
    return FileGetPath(pszFile, iKind, pszPath, nPathSize, SYSFILE_TABLE_FILEPATH);
}

RTS_RESULT SysFileGetPath(const char *pszFile, char *pszPath, RTS_SIZE nPathSize)
{
    return SysFileGetPath2(pszFile, SYSFILE_PATHKIND_DIR, pszPath, nPathSize);
}

RTS_RESULT SysFileGetPath2(const char *pszFile, RTS_I32 iKind, char *pszPath, RTS_SIZE nPathSize)
{
    RTS_RESULT r = FileGetPath(pszFile, iKind, pszPath, nPathSize, SYSFILE_TABLE_FILEPATH);
    if (r != ERR_OK && r != ERR_BUFFERSIZE) return r;
    size_t n = strlen(pszFile);
    // A null pszFile was already answered with ERR_PARAMETER and has returned above, so reading it
    // here is possible. Names ending in '%', empty results and the two full kinds are returned
    // uncut.
    if ((n > 0 && pszFile[n - 1] == '%') || pszPath[0] == 0 || iKind == SYSFILE_PATHKIND_FULL || iKind == SYSFILE_PATHKIND_FULL_FILE) return r;
    return CutToDirectory(pszPath, nPathSize, r);
}

RTS_RESULT SysFileGetIecPath(const char *pszFile, char *pszPath, RTS_SIZE nPathSize)
{
    return SysFileGetIecPath2(pszFile, SYSFILE_PATHKIND_DIR, pszPath, nPathSize);
}

RTS_RESULT SysFileGetIecPath2(const char *pszFile, RTS_I32 iKind, char *pszPath, RTS_SIZE nPathSize)
{
    if (pszFile == nullptr || pszPath == nullptr || nPathSize == 0) return ERR_PARAMETER;
    auto t = SysFileTables();
    RTS_RESULT r;
    if (t) {
        char iec[SYSFILE_ENTRY_PATH_LEN];
        // The first pass places the name in the IEC directory and may leave a placeholder, such as
        // "$PlcLogic$/a.txt". The second pass expands it to "PlcLogic/a.txt" by default and adds
        // the FilePath default. Both use the same tables, so they cannot see different states.
        r = GetPath(pszFile, iec, sizeof(iec), SYSFILE_TABLE_IECFILEPATH, t);
        // A name that was cut must not enter the second pass, where it could lead to another file.
        // The partial text is handed out with the error, except after a refusal, when the output
        // is cleared.
        if (r != ERR_OK) {
            if (r != ERR_NO_ACCESS_RIGHTS) CopyOut(iec, pszPath, nPathSize);
            else memset(pszPath, 0, nPathSize);
            return r;
        }
        r = GetPath(iec, pszPath, nPathSize, SYSFILE_TABLE_FILEPATH, t);
    } else {
        r = GetPath(pszFile, pszPath, nPathSize, SYSFILE_TABLE_FILEPATH, t);
    }
    if (r != ERR_OK && r != ERR_BUFFERSIZE) return r;
    if (pszPath[0] == 0 || iKind == SYSFILE_PATHKIND_FULL || iKind == SYSFILE_PATHKIND_FULL_FILE) return r;
    return CutToDirectory(pszPath, nPathSize, r);
}

RTS_I32 SysFileIsConfigurationFile(const char *pszName, const char **ppszRef)
{
    // Cleared first, so the caller finds null unless the name belongs to a file reference.
    if (ppszRef) *ppszRef = nullptr;
    if (pszName == nullptr) return 0;
    const std::string *ref = nullptr;
    auto t = SysFileTables();
    int form = IsConfigFile(Normalize(pszName), t, &ref);
    /* the reference stays valid while the tables are not reloaded */
    if (ppszRef && ref) *ppszRef = ref->c_str();
    return form;
}

RTS_RESULT SysFileBlacklistCreate(void)
{
    std::lock_guard<std::mutex> g(s_blacklistLock);
    // A second call keeps the existing list with its entries.
    if (s_blacklist == nullptr) s_blacklist = new (std::nothrow) std::vector<std::string>;
    if (s_blacklist == nullptr) return ERR_NOMEMORY;
    s_blacklist->reserve(5);
    return ERR_OK;
}

void SysFileBlacklistDelete(void)
{
    std::lock_guard<std::mutex> g(s_blacklistLock);
    delete s_blacklist;
    s_blacklist = nullptr;
}

RTS_RESULT SysFileIsBlacklisted(const char *pszName)
{
    if (pszName == nullptr || *pszName == 0) return ERR_PARAMETER;
    auto t = SysFileTables();
    std::string name = Normalize(pszName);
    /* The configuration file is refused to application code whether or not the list exists. */
    if (IsConfigFile(name, t, nullptr)) return ERR_OK;
    {
        std::lock_guard<std::mutex> g(s_blacklistLock);
        if (s_blacklist == nullptr) return ERR_NOTINITIALIZED;
    }
    // ERR_OK means that the name is on the list and ERR_FAILED that it is not, so a caller must
    // not read ERR_OK as permission.
    return Blacklisted(name, t) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysFileAddToBlacklist(const char *pszName)
{
    if (pszName == nullptr || *pszName == 0) return ERR_PARAMETER;
    {
        std::lock_guard<std::mutex> g(s_blacklistLock);
        if (s_blacklist == nullptr) return ERR_NOTINITIALIZED;
    }
    if (strlen(pszName) > SYSFILE_MAX_NAME) return ERR_NOBUFFER;
    auto t = SysFileTables();
    std::string name = Normalize(pszName);
    bool expandedAdded = false;
    // A name with a placeholder is stored in two forms, expanded and as given, so that either
    // spelling is matched later.
    if (HasSegment(name)) {
        Resolved r = Expand(name, false, t, SYSFILE_TABLE_FILEPATH, 0);
        if (r.result != ERR_OK) return r.result;
        std::string expanded = r.path;
        // Without the final '/' the entry matches the directory itself as well as everything in
        // it.
        if (!expanded.empty() && expanded.back() == '/') expanded.pop_back();
        if (!expanded.empty() && !Blacklisted(expanded, t)) {
            RTS_RESULT a = AddEntry(expanded);
            if (a != ERR_OK) return a;
            expandedAdded = true;
        }
    }
    // The name counts as known if an existing entry is contained in it, not just if it is equal.
    // That is a duplicate only when the expanded form added nothing new either.
    if (Blacklisted(name, t)) return expandedAdded ? ERR_OK : ERR_DUPLICATE;
    return AddEntry(name);
}

RTS_RESULT SysFileIsOnlineAccessDenied(const char *pszName)
{
    if (pszName == nullptr) return ERR_PARAMETER;
    auto t = SysFileTables();
    std::string name = Normalize(pszName);
    // ERR_OK means denied here, and ERR_FAILED means that nothing speaks against the access. The
    // three conditions are those that GetPath applies under its Force flags.
    if (t && OnlineForce(*t) &&
        ((IsAbsolute(name) && IsOutside(name, false, t)) || name.find('%') != std::string::npos || HasDots(name)))
        return ERR_OK;
    // This check has its own setting and works even when no Force flag is active.
    if (t && t->denyOnlineAccessCfgFile && IsConfigFile(name, t, nullptr)) return ERR_OK;
    return ERR_FAILED;
}

RTS_RESULT SysFileIsOnlineModifyAccessDenied(const char *pszName)
{
    if (pszName == nullptr) return ERR_PARAMETER;
    auto t = SysFileTables();
    // With no Force flag active, or before the tables exist, this check denies nothing; the result
    // has the same sense as in SysFileIsOnlineAccessDenied.
    if (!t || !OnlineForce(*t)) return ERR_FAILED;
    std::string name = Normalize(pszName);
    /* A name that climbs with ".." could leave every configured directory, relative or not. */
    if (HasDots(name)) return ERR_OK;
    // The modify form of the test accepts just paths below a placeholder directory. A relative
    // name is not tested for its place.
    if (IsAbsolute(name) && IsOutside(name, true, t)) return ERR_OK;
    return ERR_FAILED;
}

} // extern "C"
