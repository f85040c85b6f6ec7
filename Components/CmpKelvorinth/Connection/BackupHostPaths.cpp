// Host paths of an application backup: safe names and description paths, canonical containment in
// the backup directory, and the missing directories of a host file created on the way.
#include "BackupHostPaths.h"
#include "ResultCodes.h"
#include "SysDir.h"
#include "SysFile.h"

#include <limits.h>
#include <string.h>

// Decides which controller names and paths may become host paths, and prepares the directories for
// them. BackupListingNameSafe checks a single name, and BackupDescriptionPathSafe checks a whole
// path before BackupHostPath joins it to the backup directory by plain concatenation. BackupInside
// compares text only, so both its arguments must first go through BackupCanonical, which needs an
// existing path.
bool BackupListingNameSafe(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0\r\n", 5)) == std::string::npos;
}

bool BackupDescriptionPathSafe(const std::string &path)
{
    if (path.empty() || path[0] == '/' || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    // The bound is inclusive so that an empty last part, as in "a/", ends the loop normally. Only
    // a whole part equal to ".." is refused: "a/../b" fails, "a..b" passes.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

std::string BackupHostPath(const std::string &directory, const std::string &plcPath)
{
    return directory + "/" + plcPath;
}

bool BackupCanonical(const std::string &path, std::string *pCanonical)
{
    char real[PATH_MAX];
    if (SysFileGetRealPath_(path.c_str(), real, sizeof(real)) != ERR_OK)
        return false;
    *pCanonical = real;
    return true;
}

bool BackupInside(const std::string &canonicalBase, const std::string &canonicalPath)
{
    if (canonicalPath == canonicalBase)
        return true;
    // The closing slash keeps "/backup2" from counting as inside "/backup".
    const std::string prefix = canonicalBase == "/" ? canonicalBase : canonicalBase + "/";
    return canonicalPath.compare(0, prefix.size(), prefix) == 0;
}

bool BackupCreateDirectories(const std::string &path, std::string *pFailed)
{
    std::string p = path;
    for (char &c : p)
        if (c == '\\')
            c = '/';
    bool bMissing = false;
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/')
            continue;
        const std::string prefix = p.substr(0, i);
        // Below the first missing directory nothing can exist, so later prefixes are created
        // without being opened first.
        if (!bMissing) {
            RTS_RESULT r = ERR_OK;
            RTS_HANDLE h = SysDirOpen_(prefix.c_str(), nullptr, 0, nullptr, &r);
            if (h != RTS_INVALID_HANDLE && h != nullptr)
                SysDirClose_(h);
            if (r != ERR_OK && r != ERR_END_OF_OBJECT)
                bMissing = true;
        }
        if (bMissing) {
            RTS_RESULT r = SysDirCreate_(prefix.c_str());
            if (r != ERR_OK && r != ERR_DUPLICATE) {
                *pFailed = prefix;
                return false;
            }
        }
    }
    return true;
}
