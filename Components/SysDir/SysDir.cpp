// Entry of SysDir: export tables, the hook function, the listing records that add the configured
// placeholders to listings of the default directory and of placeholder directories, the functions
// on names (resolved first) with recursive delete and copy, and the functions for application code.
#include "SysDirInternal.h"
#include "SysFile.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

#include <mutex>
#include <string.h>
#include <vector>

// One byte per part of the version: 0x03, 0x05, 0x15 and 0x14 read as 3, 5, 21 and 20.
#define SYSDIR_VERSION 0x03051514u /* 3.5.21.20 */
// Counts the terminator, so the longest resolved path has 254 characters. Functions that append
// '/' afterwards declare their buffer one byte larger but still pass this size to MapName, which
// keeps that byte free.
#define SYSDIR_RESOLVED_SIZE 255

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SYSDIR_RESOLVED_SIZE", SYSDIR_RESOLVED_SIZE,
     "a directory whose full path does not fit (terminator included) is neither opened, made nor removed: the call fails"},
    {"SYSDIR_MAX_PATH", SYSDIR_MAX_PATH,
     "an entry whose path does not fit ends the removal or copy of a tree there, with a failure"},
};

namespace {

COMPONENT_INIT_RECORD s_cm;

/* A listing of the default directory or of a placeholder: after the real entries, the configured
   placeholders are delivered as directories. */
struct Listing {
    // Position in the configured paths. Each SysDirRead past the real entries moves it on, so a
    // listing delivers every match once and then ends.
    RTS_HANDLE hCursor = RTS_INVALID_HANDLE;
    // Key of the record and its in-use mark at once: RTS_INVALID_HANDLE means the record is free
    // for the next AttachListing.
    RTS_HANDLE hDir = RTS_INVALID_HANDLE;
    // Name as the caller gave it, without one trailing '/'. Empty stands for the default
    // directory, where no filter by parent applies.
    char name[256] = {};
};

/* Records are reused once their handle is invalid; they live from CH_INIT to CH_EXIT. */
std::mutex s_listingLock;
// Holds pointers, not records, so a pointer returned by FindListing stays valid when a later
// push_back moves the vector's storage. Null outside CH_INIT to CH_EXIT, which every user checks
// under the lock.
std::vector<Listing *> *s_listings = nullptr;

// Returns the record attached to an open handle, or null for a directory listed without
// placeholders.
Listing *FindListing(RTS_HANDLE hDir)
{
    std::lock_guard<std::mutex> g(s_listingLock);
    // Free records carry RTS_INVALID_HANDLE, so searching for that value would return an unused
    // record as a match.
    if (s_listings == nullptr || hDir == RTS_INVALID_HANDLE) return nullptr;
    for (Listing *l : *s_listings)
        if (l->hDir == hDir) return l;
    return nullptr;
}

// Starts the placeholder part of a listing. It reports nothing: without a configured path, memory
// or the record table, the directory simply lists its real entries.
void AttachListing(RTS_HANDLE hDir, const char *pszName)
{
    std::lock_guard<std::mutex> g(s_listingLock);
    if (s_listings == nullptr) return;
    RTS_RESULT r;
    // Only the cursor is wanted here, hence the null buffers; names are fetched later by
    // SysDirRead.
    RTS_HANDLE cursor = SysFileGetFirstConfiguredPath(nullptr, 0, nullptr, 0, &r);
    if (cursor == RTS_INVALID_HANDLE || r != ERR_OK) return;
    Listing *rec = nullptr;
    for (Listing *l : *s_listings)
        if (l->hDir == RTS_INVALID_HANDLE) {
            rec = l;
            break;
        }
    if (rec == nullptr) {
        rec = new (std::nothrow) Listing;
        if (rec == nullptr) return;
        s_listings->push_back(rec);
    }
    rec->hCursor = cursor;
    rec->hDir = hDir;
    // Cuts the name to 255 characters so that the terminator fits. "$A$/" is stored as "$A$", the
    // form LiesIn compares with, and an empty name stays empty because n is tested before name[n -
    // 1] is read.
    size_t n = strnlen(pszName, sizeof(rec->name) - 1);
    memcpy(rec->name, pszName, n);
    if (n > 0 && rec->name[n - 1] == '/') n--;
    rec->name[n] = 0;
}

// Frees the record for reuse without deleting it. A handle that has no record is ignored, so
// SysDirClose can call this for every directory.
void DetachListing(RTS_HANDLE hDir)
{
    std::lock_guard<std::mutex> g(s_listingLock);
    if (s_listings == nullptr) return;
    for (Listing *l : *s_listings)
        if (l->hDir == hDir) l->hDir = RTS_INVALID_HANDLE;
}

/* A name of the form $name$ or $name$/... */
bool IsPlaceholderName(const char *name)
{
    size_t n = strlen(name);
    // The length test rejects "$$" and also keeps name[n - 2] inside the string.
    if (n <= 2 || name[0] != '$') return false;
    return name[n - 1] == '$' || (name[n - 1] == '/' && name[n - 2] == '$');
}

/* Whether a placeholder's virtual parent or path lies in the listed placeholder N. */
bool LiesIn(const char *text, const char *listed)
{
    if (strchr(text, '$') == nullptr) return false;
    // Skips leading placeholders as long as a '/' is directly followed by '$'. For "$A$/$B$/x"
    // start moves to "$B$/x" and stops there, as 'x' follows the next slash; so the text lies in
    // "$B$", not in "$A$".
    const char *start = text;
    for (;;) {
        const char *slash = strchr(start, '/');
        if (slash == nullptr || slash[1] != '$') break;
        start = slash + 1;
    }
    // Only the last part of the listed name counts: "$A$/$B$" is compared as "$B$". This is a
    // prefix comparison, and the closing '$' of the listed name keeps "$B$" from matching "$BC$".
    const char *last = strrchr(listed, '/');
    const char *want = last ? last + 1 : listed;
    return strncmp(start, want, strlen(want)) == 0;
}

// Common first step of the functions on names. Null is refused here, so callers may dereference
// the name once this has returned ERR_OK. "." is treated like the empty name.
RTS_RESULT MapName(const char *pszName, char *out, RTS_SIZE size)
{
    if (pszName == nullptr) return ERR_PARAMETER;
    const char *name = pszName;
    if (strcmp(name, ".") == 0) name = "";
    else if (strcmp(name, "visu") == 0) name = "./visu";
    return SysFileGetFullPath2(name, SYSFILE_PATHKIND_FULL, out, size);
}

/* Appends '/' to a non-empty path without one; 6 when it does not fit. */
RTS_RESULT WithSlash(char *path, size_t size)
{
    size_t n = strlen(path);
    if (n == 0 || path[n - 1] == '/') return ERR_OK;
    // Two bytes are needed, the slash and the terminator. A path of 254 characters fits a buffer
    // of 256 (255 < 256) but not one of 255.
    if (n + 1 >= size) return ERR_NOBUFFER;
    path[n] = '/';
    path[n + 1] = 0;
    return ERR_OK;
}

/* Joins directory (ending with '/') and entry name; 6 when it does not fit. */
RTS_RESULT Join(char *out, size_t size, const char *dir, const char *name, bool slash)
{
    // snprintf returns the length the full text would have had, so a result of size or more means
    // the path was cut. A cut path must not be used, as it could name a different entry.
    int n = snprintf(out, size, slash ? "%s%s/" : "%s%s", dir, name);
    return (n < 0 || static_cast<size_t>(n) >= size) ? ERR_NOBUFFER : ERR_OK;
}

// Both tree walks must skip these two entries; otherwise they would descend into the same
// directory or its parent.
bool IsDotEntry(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Tries the whole path first and walks the parents only when that fails with ERR_NO_OBJECT. The
// path is edited in place: backslashes become '/', and after a walk it ends with '/'. An empty
// path counts as already present.
RTS_RESULT CreateWithParents(char *path, size_t size, RTS_I32 bCreateParent)
{
    if (*path == 0) return ERR_OK;
    for (char *p = path; *p; p++)
        if (*p == '\\') *p = '/';
    RTS_RESULT r = SysDirCreate_(path);
    if (!bCreateParent || r != ERR_NO_OBJECT) return r;
    if (WithSlash(path, size) != ERR_OK) return ERR_NOBUFFER;
    bool missing = false;
    // Cuts the path at each slash in turn: "/a/b/c/" is handled as "/a", "/a/b" and "/a/b/c".
    // Starting at path + 1 avoids cutting at a leading slash, which would leave an empty name, and
    // the slash added before the loop brings in the last part.
    for (char *p = path + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        // Prefixes are probed only until the first one is missing; everything below it has to be
        // created, so no further probe is made. An open that ends with ERR_END_OF_OBJECT counts as
        // present.
        if (!missing) {
            RTS_RESULT o;
            RTS_HANDLE h = SysDirOpen_(path, nullptr, 0, nullptr, &o);
            if (h != RTS_INVALID_HANDLE) SysDirClose_(h);
            else if (o != ERR_END_OF_OBJECT) missing = true;
        }
        if (missing) {
            r = SysDirCreate_(path);
            // ERR_DUPLICATE is tolerated for a prefix that already exists by now. On other
            // failures the slash is put back first, so the caller's path is whole again;
            // directories made up to then remain.
            if (r != ERR_OK && r != ERR_DUPLICATE) {
                *p = '/';
                return r;
            }
        }
        *p = '/';
    }
    // Result of the last creation, or still ERR_NO_OBJECT when no missing prefix was found.
    return r;
}

/* Deletes the contents of a directory (path ends with '/') and, unless keep, the directory. Links
   are removed as links: the walk never follows one. */
RTS_RESULT DeleteTree(const char *path, bool deleteSelf)
{
    char entry[256];
    DIR_ENTRY_INFO info;
    RTS_RESULT r;
    // The open already delivers the first entry, so the loop handles an entry before it reads the
    // next. r carries both the result of the work and the state of the reading.
    RTS_HANDLE h = SysDirOpen_(path, entry, sizeof(entry), &info, &r);
    if (h == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    while (r == ERR_OK) {
        if (!IsDotEntry(entry)) {
            char child[SYSDIR_MAX_PATH];
            // Entries of neither type are left alone and do not count as a failure.
            if (info.eType == DIR_ENTRY_FILE) {
                r = Join(child, sizeof(child), path, entry, false);
                if (r == ERR_OK) {
                    // The entry in the file map is removed before the file itself, using the same
                    // joined path.
                    SysFileMapRemove(child);
                    r = SysFileDelete_(child);
                }
            } else if (info.eType == DIR_ENTRY_DIRECTORY) {
                r = Join(child, sizeof(child), path, entry, true);
                // Each level keeps its own child path and entry buffer on the stack, so stack use
                // grows with the depth of the tree.
                if (r == ERR_OK) r = DeleteTree(child, true);
            }
            // The first failure ends the whole removal, since each outer level returns it too.
            // What was deleted before stays deleted.
            if (r != ERR_OK) {
                SysDirClose_(h);
                return r;
            }
        }
        r = SysDirRead_(h, entry, sizeof(entry), &info);
    }
    // The handle is closed before the directory itself is deleted. ERR_END_OF_OBJECT is the normal
    // end; any other code means the reading failed, and the directory is then kept.
    SysDirClose_(h);
    if (r != ERR_END_OF_OBJECT) return r;
    return deleteSelf ? SysDirDelete_(path) : ERR_OK;
}

// Copies one directory level and calls itself for subdirectories. Both paths must end with '/',
// because entry names are appended directly; for directories Join adds the slash that the next
// level needs.
RTS_RESULT CopyTree(const char *dst, const char *src, RTS_I32 bRecursive, RTS_I32 bOverwrite)
{
    RTS_RESULT r;
    RTS_HANDLE h = SysDirOpen_(dst, nullptr, 0, nullptr, &r);
    if (h != RTS_INVALID_HANDLE) {
        SysDirClose_(h);
    } else {
        // CreateWithParents changes its argument, while dst is still needed unchanged for joining
        // the entries.
        char create[SYSDIR_MAX_PATH];
        snprintf(create, sizeof(create), "%s", dst);
        r = CreateWithParents(create, sizeof(create), 1);
        if (r != ERR_OK && r != ERR_END_OF_OBJECT) return r;
    }
    char entry[256];
    DIR_ENTRY_INFO info;
    h = SysDirOpen_(src, entry, sizeof(entry), &info, &r);
    if (h == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    while (r == ERR_OK) {
        if (!IsDotEntry(entry)) {
            char from[SYSDIR_MAX_PATH], to[SYSDIR_MAX_PATH];
            bool dir = info.eType == DIR_ENTRY_DIRECTORY;
            r = Join(from, sizeof(from), src, entry, dir);
            if (r == ERR_OK) r = Join(to, sizeof(to), dst, entry, dir);
            if (r == ERR_OK) {
                if (dir) {
                    // Without bRecursive, subdirectories are skipped and not even created empty.
                    // With it, the call creates the target directory before reading, so empty ones
                    // are copied as well.
                    if (bRecursive) r = CopyTree(to, from, bRecursive, bOverwrite);
                } else {
                    bool keep = false;
                    if (!bOverwrite) {
                        RTS_RESULT t;
                        RTS_HANDLE f = SysFileOpen_(to, AM_READ, &t);
                        // A link whose target is gone cannot be opened, yet the name is taken; the
                        // link test makes it count as existing. A kept entry leaves r at ERR_OK,
                        // so the copy goes on.
                        keep = f != RTS_INVALID_HANDLE || SysDirIsLink_(to) == ERR_OK;
                        if (f != RTS_INVALID_HANDLE) SysFileClose_(f);
                    }
                    if (!keep) {
                        // Links are copied as links, so the destination does not receive the
                        // content of their target.
                        if (SysDirIsLink_(from) == ERR_OK) {
                            r = SysDirCopyLink_(to, from);
                        } else {
                            RTS_UI64 copied;
                            r = SysFileCopy_(to, from, &copied);
                        }
                    }
                }
            }
            if (r != ERR_OK) {
                SysDirClose_(h);
                return r;
            }
        }
        r = SysDirRead_(h, entry, sizeof(entry), &info);
    }
    SysDirClose_(h);
    return r == ERR_END_OF_OBJECT ? ERR_OK : r;
}

/* Whether a resolved path names the root directory. */
bool IsRoot(const char *path)
{
    char real[SYSDIR_MAX_PATH];
    // Resolving the real path catches spellings such as "/." or a link to the root. An empty path
    // is checked as the current directory.
    RTS_RESULT r = SysFileGetRealPath_(*path ? path : ".", real, sizeof(real));
    if (r == ERR_OK) return strcmp(real, "/") == 0;
    // Used when the path cannot be resolved: true for slashes only. "//" gives 2 == 2, "/a" gives
    // 1 against 2.
    return strspn(path, "/") == strlen(path) && *path != 0;
}

} // namespace

extern "C" {

RTS_HANDLE SysDirOpen(const char *pszDir, char *pszEntry, RTS_I32 iMaxEntry, DIR_ENTRY_INFO *pInfo, RTS_RESULT *pResult)
{
    RTS_RESULT dummy;
    // Lets the code below write a result without testing the optional pointer each time.
    RTS_RESULT &result = pResult ? *pResult : dummy;
    char path[SYSDIR_RESOLVED_SIZE];
    result = MapName(pszDir, path, sizeof(path));
    if (result != ERR_OK) return RTS_INVALID_HANDLE;
    RTS_HANDLE h = SysDirOpen_(path, pszEntry, iMaxEntry, pInfo, &result);
    // The name as given decides, not the resolved path. "" gets placeholders while "." does not,
    // although both resolve to the same directory.
    if (h != RTS_INVALID_HANDLE && (*pszDir == 0 || IsPlaceholderName(pszDir))) AttachListing(h, pszDir);
    return h;
}

RTS_RESULT SysDirRead(RTS_HANDLE hDir, char *pszEntry, RTS_I32 iMaxEntry, DIR_ENTRY_INFO *pInfo)
{
    RTS_RESULT r = SysDirRead_(hDir, pszEntry, iMaxEntry, pInfo);
    // Placeholders come only after the real entries are exhausted. Other results, including read
    // errors, go straight to the caller.
    if (r != ERR_END_OF_OBJECT) return r;
    Listing *l = FindListing(hDir);
    if (l == nullptr) return r;
    // Only the type is set for a placeholder; the remaining fields are zero.
    if (pInfo != nullptr) {
        memset(pInfo, 0, sizeof(*pInfo));
        pInfo->eType = DIR_ENTRY_DIRECTORY;
    }
    char name[SYSFILE_ENTRY_NAME_LEN];
    char text[SYSFILE_ENTRY_PATH_LEN];
    for (;;) {
        RTS_RESULT e;
        // The default directory takes every configured name the cursor yields. A placeholder
        // directory also fetches the path text, which LiesIn needs to pick out the matching ones.
        if (l->name[0] == 0) {
            l->hCursor = SysFileGetNextConfiguredPath(l->hCursor, nullptr, 0, name, sizeof(name), &e);
        } else {
            l->hCursor = SysFileGetNextConfiguredPath2(l->hCursor, text, sizeof(text), name, sizeof(name),
                                                       SYSFILE_CONFPATH_ALL | SYSFILE_CONFPATH_VPARENT, &e);
        }
        // An invalid cursor ends the listing. When it comes with ERR_OK, the result is turned into
        // ERR_END_OF_OBJECT, so callers see the same end as for an ordinary directory.
        if (l->hCursor == RTS_INVALID_HANDLE) return e == ERR_OK ? ERR_END_OF_OBJECT : e;
        if (l->name[0] != 0 && !LiesIn(text, l->name)) continue;
        if (pszEntry != nullptr && iMaxEntry > 0) {
            // A long name is cut, not refused: with iMaxEntry 4, "$ABC$" arrives as "$AB". The
            // buffer is terminated in either case.
            size_t n = strnlen(name, static_cast<size_t>(iMaxEntry) - 1);
            memcpy(pszEntry, name, n);
            pszEntry[n] = 0;
        }
        return e == ERR_BUFFERSIZE ? ERR_OK : e;
    }
}

RTS_RESULT SysDirClose(RTS_HANDLE hDir)
{
    // Must come before the close: once closed, the same handle value may be given to another open,
    // whose new record would then be detached here.
    DetachListing(hDir);
    return SysDirClose_(hDir);
}

RTS_RESULT SysDirCreate(const char *pszDir)
{
    return SysDirCreate2(pszDir, 0);
}

RTS_RESULT SysDirCreate2(const char *pszDir, RTS_I32 bCreateParent)
{
    char path[SYSDIR_RESOLVED_SIZE + 1];
    // Passes one byte less than the buffer holds, so CreateWithParents can still append its slash
    // to a path of full length.
    RTS_RESULT r = MapName(pszDir, path, SYSDIR_RESOLVED_SIZE);
    if (r != ERR_OK) return r;
    return CreateWithParents(path, sizeof(path), bCreateParent);
}

RTS_RESULT SysDirDelete(const char *pszDir)
{
    char path[SYSDIR_RESOLVED_SIZE];
    RTS_RESULT r = MapName(pszDir, path, sizeof(path));
    if (r != ERR_OK) return r;
    return SysDirDelete_(path);
}

RTS_RESULT SysDirDelete2(const char *pszDir, RTS_I32 bRecursive, RTS_I32 bKeepDir)
{
    // Without bRecursive only an empty directory can go, and bKeepDir has no effect.
    if (!bRecursive) return SysDirDelete(pszDir);
    // Checked before the name is resolved, because MapName turns the empty name into the default
    // directory, whose content would then be deleted.
    if (pszDir == nullptr || *pszDir == 0 || strcmp(pszDir, "/") == 0 || strcmp(pszDir, "\\") == 0) return ERR_PARAMETER;
    char path[SYSDIR_RESOLVED_SIZE + 1];
    RTS_RESULT r = MapName(pszDir, path, SYSDIR_RESOLVED_SIZE);
    if (r != ERR_OK) return r;
    /* Names that reach the root directory in another spelling ("//", "/.", a placeholder) are
       refused as well. */
    if (IsRoot(path)) return ERR_PARAMETER;
    /* A link in place of the directory is removed as a link; its target is never emptied. */
    if (SysDirIsLink_(path) == ERR_OK) {
        // With bKeepDir the link stays and nothing behind it is touched.
        if (bKeepDir) return ERR_OK;
        // With a trailing slash the path would mean the directory behind the link. "/a/link//"
        // becomes "/a/link"; n > 1 keeps a lone "/" from becoming empty.
        size_t n = strlen(path);
        while (n > 1 && path[n - 1] == '/') path[--n] = 0;
        return SysFileDelete_(path);
    }
    if (WithSlash(path, sizeof(path)) != ERR_OK) return ERR_NOBUFFER;
    return DeleteTree(path, !bKeepDir);
}

RTS_RESULT SysDirRename(const char *pszOldDir, const char *pszNewDir)
{
    // Empty names are refused because they would resolve to the default directory, which would
    // then be renamed.
    if (pszOldDir == nullptr || pszNewDir == nullptr || *pszOldDir == 0 || *pszNewDir == 0) return ERR_PARAMETER;
    char from[SYSDIR_RESOLVED_SIZE], to[SYSDIR_RESOLVED_SIZE];
    RTS_RESULT r = MapName(pszOldDir, from, sizeof(from));
    if (r != ERR_OK) return r;
    r = MapName(pszNewDir, to, sizeof(to));
    if (r != ERR_OK) return r;
    return SysDirRename_(from, to);
}

RTS_RESULT SysDirGetCurrent(char *pszDir, RTS_I32 iMaxDir)
{
    if (pszDir == nullptr || iMaxDir <= 0) return ERR_PARAMETER;
    // The current directory is the default directory: the empty name is resolved just as MapName
    // does for the other functions.
    return SysFileGetFullPath2("", SYSFILE_PATHKIND_FULL, pszDir, static_cast<RTS_SIZE>(iMaxDir));
}

RTS_RESULT SysDirSetCurrent(const char *)
{
    return ERR_NOTIMPLEMENTED;
}

RTS_RESULT SysDirCopy(const char *pszDestDir, const char *pszSourceDir, RTS_I32 bRecursive, RTS_I32 bOverwrite)
{
    char dst[SYSDIR_RESOLVED_SIZE + 1], src[SYSDIR_RESOLVED_SIZE + 1];
    RTS_RESULT r = MapName(pszDestDir, dst, SYSDIR_RESOLVED_SIZE);
    if (r != ERR_OK) return r;
    r = MapName(pszSourceDir, src, SYSDIR_RESOLVED_SIZE);
    if (r != ERR_OK) return r;
    // The slashes also make the prefix test below exact: "/a/bc/" does not start with "/a/b/",
    // whereas "/a/bc" would start with "/a/b". A destination equal to the source is refused there
    // too.
    if (WithSlash(dst, sizeof(dst)) != ERR_OK || WithSlash(src, sizeof(src)) != ERR_OK) return ERR_NOBUFFER;
    /* A destination inside the source would be copied into itself again and again. */
    if (bRecursive && strncmp(dst, src, strlen(src)) == 0) return ERR_PARAMETER;
    return CopyTree(dst, src, bRecursive, bOverwrite);
}

/* ---- functions for application code ---- */

namespace {

/* Application names: refused when blacklisted; otherwise resolved through the IecFilePath table.
   A refusal of the resolution is answered with 39; another failure passes the name on as given. */
RTS_RESULT AppName(const char *name, char *out, size_t size, const char **use)
{
    *use = name;
    // Null is passed on with ERR_OK, so the called function answers it with its own parameter
    // check. On success *use points either to the caller's name or into out, so out must live as
    // long as *use is used.
    if (name == nullptr) return ERR_OK;
    if (SysFileIsBlacklisted(name) == ERR_OK) return ERR_NO_ACCESS_RIGHTS;
    RTS_RESULT r = SysFileGetIecPath2(name, SYSFILE_PATHKIND_FULL, out, size);
    if (r == ERR_NO_ACCESS_RIGHTS) return r;
    if (r == ERR_OK) *use = out;
    return ERR_OK;
}

} // namespace

// Repeats the steps of SysDirOpen instead of calling it: AppName may have replaced "" or "$A$" by
// a full path, and SysDirOpen would then no longer recognise a name that gets placeholders.
void sysdiropen(sysdiropen_struct *p)
{
    char buf[SYSDIR_RESOLVED_SIZE];
    const char *name;
    RTS_RESULT r = AppName(p->szDir, buf, sizeof(buf), &name);
    if (r != ERR_OK) {
        if (p->pResult) *p->pResult = r;
        p->SysDirOpen = RTS_INVALID_HANDLE;
        return;
    }
    RTS_RESULT dummy;
    RTS_RESULT &result = p->pResult ? *p->pResult : dummy;
    if (name == nullptr) {
        result = ERR_PARAMETER;
        p->SysDirOpen = RTS_INVALID_HANDLE;
        return;
    }
    /* The listing test looks at the name as the application gave it. */
    char path[SYSDIR_RESOLVED_SIZE];
    result = MapName(name, path, sizeof(path));
    if (result != ERR_OK) {
        p->SysDirOpen = RTS_INVALID_HANDLE;
        return;
    }
    RTS_HANDLE h = SysDirOpen_(path, p->szDirEntry, p->diMaxDirEntry, p->pDirInfo, &result);
    // szDir is not null here, since AppName hands null through as name and that case has already
    // returned.
    if (h != RTS_INVALID_HANDLE && (*p->szDir == 0 || IsPlaceholderName(p->szDir))) AttachListing(h, p->szDir);
    p->SysDirOpen = h;
}

void sysdirclose(sysdirclose_struct *p) { p->SysDirClose = SysDirClose(p->hDir); }
void sysdirread(sysdirread_struct *p) { p->SysDirRead = SysDirRead(p->hDir, p->szDirEntry, p->diMaxDirEntry, p->pDirInfo); }

void sysdircreate(sysdircreate_struct *p)
{
    char buf[SYSDIR_RESOLVED_SIZE];
    const char *name;
    RTS_RESULT r = AppName(p->szDir, buf, sizeof(buf), &name);
    p->SysDirCreate = r != ERR_OK ? r : SysDirCreate(name);
}

void sysdircreate2(sysdircreate2_struct *p)
{
    char buf[SYSDIR_RESOLVED_SIZE];
    const char *name;
    RTS_RESULT r = AppName(p->szDir, buf, sizeof(buf), &name);
    p->SysDirCreate2 = r != ERR_OK ? r : SysDirCreate2(name, p->xCreateParent);
}

void sysdirdelete(sysdirdelete_struct *p)
{
    char buf[SYSDIR_RESOLVED_SIZE];
    const char *name;
    RTS_RESULT r = AppName(p->szDir, buf, sizeof(buf), &name);
    p->SysDirDelete = r != ERR_OK ? r : SysDirDelete(name);
}

void sysdirdelete2(sysdirdelete2_struct *p)
{
    // Repeats the check of SysDirDelete2 on the name as given. After AppName an empty name may
    // already be a full path, and the later check would not see it.
    if (p->xRecursive && (p->szDir == nullptr || *p->szDir == 0 || strcmp(p->szDir, "/") == 0 || strcmp(p->szDir, "\\") == 0)) {
        p->SysDirDelete2 = ERR_PARAMETER;
        return;
    }
    char buf[SYSDIR_RESOLVED_SIZE];
    const char *name;
    RTS_RESULT r = AppName(p->szDir, buf, sizeof(buf), &name);
    p->SysDirDelete2 = r != ERR_OK ? r : SysDirDelete2(name, p->xRecursive, p->xKeepDir);
}

void sysdirrename(sysdirrename_struct *p)
{
    // Tested before AppName for the same reason: a resolved empty name is no longer empty.
    if (p->szOldDir == nullptr || p->szNewDir == nullptr || *p->szOldDir == 0 || *p->szNewDir == 0) {
        p->SysDirRename = ERR_PARAMETER;
        return;
    }
    char b1[SYSDIR_RESOLVED_SIZE], b2[SYSDIR_RESOLVED_SIZE];
    const char *n1, *n2;
    RTS_RESULT r = AppName(p->szOldDir, b1, sizeof(b1), &n1);
    // The second name is resolved only if the first was accepted. n2 stays unset otherwise, which
    // is harmless as the rename is then not called.
    if (r == ERR_OK) r = AppName(p->szNewDir, b2, sizeof(b2), &n2);
    p->SysDirRename = r != ERR_OK ? r : SysDirRename(n1, n2);
}

void sysdirgetcurrent(sysdirgetcurrent_struct *p)
{
    if (p->szDir == nullptr || p->diMaxDir <= 0) {
        p->SysDirGetCurrent = ERR_PARAMETER;
        return;
    }
    // Resolves the empty name through the application's own path table, so the answer can differ
    // from that of SysDirGetCurrent.
    p->SysDirGetCurrent = SysFileGetIecPath2("", SYSFILE_PATHKIND_FULL, p->szDir, static_cast<RTS_SIZE>(p->diMaxDir));
}

// Applications can set their directory, unlike callers of SysDirSetCurrent, which answers
// ERR_NOTIMPLEMENTED.
void sysdirsetcurrent(sysdirsetcurrent_struct *p) { p->SysDirSetCurrent = SysFileSetIecPath(p->szDir); }

void sysdircopy(sysdircopy_struct *p)
{
    char b1[SYSDIR_RESOLVED_SIZE], b2[SYSDIR_RESOLVED_SIZE];
    const char *n1, *n2;
    RTS_RESULT r = AppName(p->szDestDir, b1, sizeof(b1), &n1);
    if (r == ERR_OK) r = AppName(p->szSourceDir, b2, sizeof(b2), &n2);
    p->SysDirCopy = r != ERR_OK ? r : SysDirCopy(n1, n2, p->xRecursive, p->xOverwrite);
}

/* ---- component ---- */

static const EXPORT_TABLE_ROW s_exportTable[] = {
    EXPORT_ROW(SysDirOpen),
    EXPORT_ROW(SysDirOpen_),
    EXPORT_ROW(SysDirRead),
    EXPORT_ROW(SysDirRead_),
    EXPORT_ROW(SysDirClose),
    EXPORT_ROW(SysDirClose_),
    EXPORT_ROW(SysDirCreate),
    EXPORT_ROW(SysDirCreate2),
    EXPORT_ROW(SysDirCreate_),
    EXPORT_ROW(SysDirDelete),
    EXPORT_ROW(SysDirDelete2),
    EXPORT_ROW(SysDirDelete_),
    EXPORT_ROW(SysDirRename),
    EXPORT_ROW(SysDirRename_),
    EXPORT_ROW(SysDirGetCurrent),
    EXPORT_ROW(SysDirGetCurrent_),
    EXPORT_ROW(SysDirSetCurrent),
    EXPORT_ROW(SysDirSetCurrent_),
    EXPORT_ROW(SysDirCopy),
    EXPORT_TABLE_END,
};

// Functions offered to applications; each takes one struct that holds both arguments and result.
// New rows belong before EXPORT_TABLE_END, which ends the table.
static const EXPORT_TABLE_ROW s_iecTable[] = {
    APP_EXPORT_ROW(sysdiropen),
    APP_EXPORT_ROW(sysdirclose),
    APP_EXPORT_ROW(sysdirread),
    APP_EXPORT_ROW(sysdircreate),
    APP_EXPORT_ROW(sysdircreate2),
    APP_EXPORT_ROW(sysdirdelete),
    APP_EXPORT_ROW(sysdirdelete2),
    APP_EXPORT_ROW(sysdirrename),
    APP_EXPORT_ROW(sysdirgetcurrent),
    APP_EXPORT_ROW(sysdirsetcurrent),
    APP_EXPORT_ROW(sysdircopy),
    EXPORT_TABLE_END,
};

static RTS_RESULT SysDirHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT: {
        std::lock_guard<std::mutex> g(s_listingLock);
        // A repeated CH_INIT keeps the existing table and its attached records.
        if (s_listings == nullptr) s_listings = new (std::nothrow) std::vector<Listing *>;
        if (s_listings == nullptr) return ERR_NOMEMORY;
        s_listings->reserve(5);
        break;
    }
    case CH_EXIT: {
        std::lock_guard<std::mutex> g(s_listingLock);
        if (s_listings != nullptr) {
            // Frees attached and free records alike. With s_listings null afterwards, a late
            // SysDirClose still closes its directory but finds no record.
            for (Listing *l : *s_listings) delete l;
            delete s_listings;
            s_listings = nullptr;
        }
        break;
    }
    default:
        break;
    }
    // Every hook, handled above or not, is passed on to the system-specific part. The lock has
    // been released by then, as each guard ends with its case block. A failed CH_INIT returns
    // earlier and does not get here.
    return SysDirOSHookFunction(ulHook, ulParam1, ulParam2);
}

COMPONENT_FRAME(SysDir, .pCm = &s_cm, .ulVersion = SYSDIR_VERSION, .pAppExports = s_iecTable,
                .pExports = s_exportTable, .pfHook = SysDirHook);

} // extern "C"
