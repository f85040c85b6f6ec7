// The description file "meta.info" of an application backup: writing its head and entries, and
// reading it back line by line (byte-order mark, carriage returns, format version, device checks,
// sections).
#include "BackupDescription.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr const char kBom[] = "\xEF\xBB\xBF";
constexpr const char kRegistered[] = "[Registered Applications]";
constexpr const char kFileSystem[] = "[File System]";
constexpr const char kEndOfFiles[] = "{COMMENT}";
constexpr const char kMode[] = "BACKUP_MODE=SIMPLE";
constexpr const char kEntry[] = "OPTIONAL|";

/* The complete lines of a text: each up to its line feed, a trailing carriage return removed, at
   most BACKUP_LINE_MAX characters kept; a last line without line feed is not read. */
std::vector<std::string> Lines(const char *p, size_t n)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] != '\n')
            continue;
        size_t len = i - start;
        if (len > 0 && p[start + len - 1] == '\r')
            len--;
        out.emplace_back(p + start, len < BACKUP_LINE_MAX ? len : BACKUP_LINE_MAX);
        start = i + 1;
    }
    return out;
}

/* The name of an entry line: the part after its last '|'. */
std::string EntryName(const std::string &line)
{
    size_t bar = line.rfind('|');
    return bar == std::string::npos ? line : line.substr(bar + 1);
}

std::string Number(const char *pszKey, RTS_UI64 v)
{
    char sz[64];
    snprintf(sz, sizeof(sz), "%s%ld", pszKey, static_cast<long>(v));
    return sz;
}

} // namespace

RTS_UI32 BackupVersionNumber(const char *pszVersion)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (pszVersion == nullptr || sscanf(pszVersion, "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return 0;
    return (a << 24) | (b << 16) | (c << 8) | d;
}

std::string BackupDescriptionEntry(const std::string &name)
{
    return kEntry + name + "\n";
}

std::string BackupDescriptionHead(RTS_UI64 ulDeviceType, RTS_UI64 ulDeviceId, const char *pszDeviceVersion,
                                  const std::vector<std::string> &applications)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "VERSION=%d.%d\n", BACKUP_FORMAT_MAJOR, BACKUP_FORMAT_MINOR);
    std::string s = sz;
    s += Number("DEVICE_TYPE=", ulDeviceType) + "\n";
    s += Number("DEVICE_ID=", ulDeviceId) + "\n";
    s += Number("DEVICE_VERSION=", BackupVersionNumber(pszDeviceVersion)) + "\n";
    s += std::string(kMode) + "\n" + kRegistered + "\n";
    for (const std::string &a : applications)
        s += BackupDescriptionEntry(a);
    return s + kFileSystem + "\n";
}

RTS_I32 BackupDescriptionRead(const char *pText, size_t nSize, RTS_UI64 ulDeviceType, RTS_UI64 ulDeviceId,
                              BackupDescription *pOut)
{
    *pOut = BackupDescription{};
    const bool bBom = nSize >= 3 && memcmp(pText, kBom, 3) == 0;
    if (bBom) {
        pText += 3;
        nSize -= 3;
    }
    const std::vector<std::string> lines = Lines(pText, nSize);
    size_t i = 0;
    /* Only a text without byte-order mark is looked at for its format version. */
    if (!bBom && nSize >= 8 && memcmp(pText, "VERSION=", 8) == 0) {
        int major = 0, minor = 0;
        if (i < lines.size() && sscanf(lines[i].c_str(), "VERSION=%d.%d", &major, &minor) == 2 && major > BACKUP_FORMAT_MAJOR)
            return -546;
        i++;
    }
    if (i >= lines.size() || lines[i] != Number("DEVICE_TYPE=", ulDeviceType) || i + 1 >= lines.size() ||
        lines[i + 1] != Number("DEVICE_ID=", ulDeviceId))
        return -520;
    i += 3; /* the device version is not compared */
    if (i >= lines.size() || lines[i] != kMode)
        return -536;
    i++;
    for (; i < lines.size() && lines[i] != kRegistered && lines[i] != kFileSystem; i++) {
    }
    if (i < lines.size() && lines[i] == kRegistered) {
        pOut->bRegisteredSection = true;
        for (i++; i < lines.size() && lines[i] != kFileSystem; i++)
            if (!lines[i].empty())
                pOut->registered.push_back(EntryName(lines[i]));
    }
    for (i++; i < lines.size() && lines[i] != kEndOfFiles; i++)
        if (!lines[i].empty())
            pOut->files.push_back(EntryName(lines[i]));
    return 0;
}

std::vector<std::string> BackupBootApplications(const BackupDescription &d)
{
    if (d.bRegisteredSection)
        return d.registered;
    std::vector<std::string> out;
    for (const std::string &f : d.files) {
        size_t slash = f.rfind('/');
        if (slash == std::string::npos)
            continue;
        const std::string last = f.substr(slash + 1);
        size_t dot = last.rfind('.');
        if (dot != std::string::npos && last.compare(dot, std::string::npos, ".app") == 0)
            out.push_back(last.substr(0, dot));
    }
    return out;
}
