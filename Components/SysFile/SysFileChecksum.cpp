// File checksums of SysFile: the CRC-32 of a file in the older block-wise form and in the standard
// form, and the checksum map in the settings section "SysFileMap" that serves the standard value
// again while the file keeps its size, with the file-transfer event that fills it.
#include "SysFileInternal.h"
#include "CmpChecksum.h"
#include "SettingsCalls.h"
#include "CmpEventMgr.h"
#include "SysMem.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* Both forms are defined over blocks of 256 bytes; the older form complements the register after
   each of them. Files are read in larger pieces and cut into blocks in memory, which gives the
   same values with far fewer system calls. */
constexpr size_t kBlock = 256;
// 2048 blocks of 256 bytes. The last piece may still end inside a block, so SysFileGenerateCRC
// keeps its own count of block bytes.
constexpr size_t kReadSize = 512 * 1024;

RTS_HANDLE s_hTransferEvent = RTS_INVALID_HANDLE;

/* A read buffer: from the heap when it can be had, else the 256 bytes on the stack. */
struct ReadBuffer {
    RTS_UI8 local[kBlock];
    RTS_UI8 *data = local;
    size_t size = kBlock;
    // A failed allocation is not reported: data and size keep pointing at the local block, and the
    // checksum comes out the same with more reads.
    ReadBuffer()
    {
        auto *p = static_cast<RTS_UI8 *>(malloc(kReadSize));
        if (p != nullptr) {
            data = p;
            size = kReadSize;
        }
    }
    ~ReadBuffer()
    {
        if (data != local) free(data);
    }
    // Copying is ruled out because two objects would free the same heap block, or data would point
    // into the other object's local array.
    ReadBuffer(const ReadBuffer &) = delete;
    ReadBuffer &operator=(const ReadBuffer &) = delete;
};

// Number of bytes a checksum runs over. A limit of 0 or one beyond the end means the whole file:
// for a file of 300 bytes, limit 100 gives 100, while 0 and 500 both give 300.
RTS_UI64 Covered(RTS_UI64 limit, RTS_UI64 fileSize)
{
    return (limit != 0 && limit <= fileSize) ? limit : fileSize;
}

/* Reads the covered bytes and hands each piece to f; the result of the last read. */
template <class F> RTS_RESULT ReadCovered(RTS_HANDLE h, RTS_UI64 covered, F f)
{
    ReadBuffer buf;
    RTS_RESULT r = ERR_OK;
    while (covered > 0) {
        // The comparison is made in 64 bits before the cast, so a file larger than size_t can hold
        // is still cut into pieces correctly.
        size_t want = covered < buf.size ? static_cast<size_t>(covered) : buf.size;
        size_t got = SysFileRead(h, buf.data, want, &r);
        if (r != ERR_OK) return r;
        if (got == 0) break;
        f(buf.data, got);
        covered -= got;
        // A short read is taken as the end of the file. Its bytes have already gone to f, and the
        // result stays ERR_OK.
        if (got < want) break;
    }
    return r;
}

bool KeyExists(const char *path)
{
    // Asks without a buffer, since only the result code matters here and not the stored text.
    RTS_I32 len = 0;
    return SettgGetStringValue(SYSFILE_MAP_SECTION, path, nullptr, &len, nullptr, 0) == ERR_OK;
}

void OnTransferEvent(EVENT_PARAM *p)
{
    if (p == nullptr || p->pParameter == nullptr) return;
    auto *t = static_cast<SYSFILE_TRANSFER_EVENT_PARAM *>(p->pParameter);
    // Only a complete transfer whose values may be stored gets through; other events are ignored
    // without a trace, as a callback has no result to return.
    if (t->usKind != 1 || t->byFlag != 0 || t->pszFileName == nullptr || t->pCrcAndSize == nullptr) return;
    char path[SYSFILE_ENTRY_PATH_LEN];
    // Resolved with the same kind and table as in SysFileGenerateCRC3, so that the entry gets the
    // key under which that function looks later.
    if (FileGetPath(t->pszFileName, SYSFILE_PATHKIND_FILE, path, sizeof(path), SYSFILE_TABLE_FILEPATH) != ERR_OK) return;
    // The event carries the CRC first and the size second, SysFileMapStore takes them the other
    // way round.
    SysFileMapStore(path, t->pCrcAndSize[1], t->pCrcAndSize[0]);
}

} // namespace

extern "C" {

// Older form: the register is complemented after each full block and once more at the end. A file
// of 300 bytes gives one full block and a last one of 44 bytes. With 512 bytes the last block is
// empty, and its complement undoes that of the second block, so it must not be left out.
RTS_RESULT SysFileGenerateCRC(const char *pszFile, RTS_UI64 ulSize, RTS_UI32 *pulCRC)
{
    if (pszFile == nullptr || pulCRC == nullptr) return ERR_PARAMETER;
    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen(pszFile, AM_READ, &r);
    if (h == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    RTS_UI64 covered = Covered(ulSize, SysFileGetSize(pszFile, nullptr));
    RTS_UI32 x = CRC32Init();
    size_t inBlock = 0; /* bytes of the current 256-byte block seen so far */
    RTS_UI32 reg = x;   /* register of the current block */
    r = ReadCovered(h, covered, [&](const RTS_UI8 *data, size_t n) {
        while (n > 0) {
            // Fills the current block at most up to its border. With 200 bytes already in the
            // block and 100 new ones, the first pass takes 56 and closes the block, the second
            // takes 44.
            size_t take = kBlock - inBlock < n ? kBlock - inBlock : n;
            reg = CRC32Update2(reg, data, static_cast<RTS_UI32>(take));
            inBlock += take;
            data += take;
            n -= take;
            if (inBlock == kBlock) {
                x = ~reg; /* CRC32Update over the full block */
                reg = x;
                inBlock = 0;
            }
        }
    });
    /* the last block, of size % 256 bytes, possibly empty */
    x = ~reg;
    SysFileClose(h);
    // On a read error the caller's value stays untouched.
    if (r == ERR_OK) *pulCRC = CRC32Finish(x);
    return r;
}

RTS_RESULT SysFileGenerateCRC2(const char *pszFile, RTS_UI64 ulSize, RTS_UI32 *pulCRC)
{
    return SysFileGenerateCRC3(pszFile, ulSize, pulCRC, 1);
}

RTS_RESULT SysFileGenerateCRC3(const char *pszFile, RTS_UI64 ulSize, RTS_UI32 *pulCRC, RTS_I32 bUseMap)
{
    char path[SYSFILE_MAX_PATH];
    RTS_RESULT r = FileGetPath(pszFile, SYSFILE_PATHKIND_FILE, path, sizeof(path), SYSFILE_TABLE_FILEPATH);
    if (r != ERR_OK) return r;
    return SysFileGenerateCRC3_(path, ulSize, pulCRC, bUseMap);
}

// No checksum comes from the operating system here. The error makes SysFileGenerateCRC3_ go on to
// read the file itself.
RTS_RESULT SysFileGenerateCRC2_(const char *, RTS_UI64, RTS_UI32 *)
{
    return ERR_NOTIMPLEMENTED;
}

// Tries three sources in turn: the map, SysFileGenerateCRC2_, then reading the file. With bUseMap
// 0 only the lookup is skipped; a newly computed value is still offered to the map.
RTS_RESULT SysFileGenerateCRC3_(const char *pszPath, RTS_UI64 ulSize, RTS_UI32 *pulCRC, RTS_I32 bUseMap)
{
    if (pszPath == nullptr || pulCRC == nullptr) return ERR_PARAMETER;
    RTS_RESULT r;
    if (bUseMap) {
        RTS_UI64 fileSize = SysFileGetSize_(pszPath, &r);
        RTS_UI32 crc;
        // The size compared is the covered one, so a checksum over the first 100 bytes is not
        // served for a request over the whole of a longer file.
        if (r == ERR_OK && SysFileMapLookup(pszPath, Covered(ulSize, fileSize), &crc) == ERR_OK) {
            *pulCRC = crc;
            return ERR_OK;
        }
    }
    RTS_UI32 osCrc;
    if (SysFileGenerateCRC2_(pszPath, ulSize, &osCrc) == ERR_OK) {
        RTS_UI64 fileSize = SysFileGetSize_(pszPath, nullptr);
        SysFileMapStore(pszPath, Covered(ulSize, fileSize), osCrc);
        *pulCRC = osCrc;
        return ERR_OK;
    }
    RTS_HANDLE h = SysFileOpen_(pszPath, AM_READ, &r);
    if (h == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    SysFilePostOpen(h, pszPath, AM_READ);
    RTS_UI64 covered = Covered(ulSize, SysFileGetSize_(pszPath, nullptr));
    RTS_UI32 x = CRC32Init();
    // The register runs on across pieces without a complement in between, so the piece size has no
    // influence on the value.
    r = ReadCovered(h, covered, [&](const RTS_UI8 *data, size_t n) { x = CRC32Update2(x, data, static_cast<RTS_UI32>(n)); });
    // Closed before the result is tested, so a read error does not leave the handle open.
    SysFileClose(h);
    if (r != ERR_OK) return r;
    *pulCRC = CRC32Finish2(x);
    // The store's result is ignored on purpose of the return value: a configuration file is
    // refused by the map, yet its checksum is valid.
    SysFileMapStore(pszPath, covered, *pulCRC);
    return ERR_OK;
}

RTS_RESULT SysFileMapStore(const char *pszPath, RTS_UI64 ulSize, RTS_UI32 ulCRC)
{
    if (pszPath == nullptr) return ERR_PARAMETER;
    // Any nonzero answer refuses the path, so backup forms of configuration files stay out of the
    // map as well. Lookup, remove and rename apply the same rule.
    if (SysFileIsConfigurationFile(pszPath, nullptr)) return ERR_FAILED;
    char shortName[16];
    // At most 8 hex digits, then at most 4 characters from the last dot on, and the NUL: 13 of the
    // 16 bytes.
    int n = snprintf(shortName, sizeof(shortName), "%X", ulCRC);
    const char *dot = strrchr(pszPath, '.');
    if (dot != nullptr) snprintf(shortName + n, sizeof(shortName) - static_cast<size_t>(n), "%.4s", dot);
    char value[100];
    // For "/a/main.app" with 300 bytes and CRC 0x1A2B the value reads "0x12C, 0x1A2B, 1A2B.app".
    // SysFileMapLookup depends on this field order.
    int len = snprintf(value, sizeof(value), "0x%llX, 0x%X, %s", static_cast<unsigned long long>(ulSize), ulCRC, shortName);
    return SettgSetStringValue(SYSFILE_MAP_SECTION, pszPath, value, len);
}

RTS_RESULT SysFileMapLookup(const char *pszPath, RTS_UI64 ulSize, RTS_UI32 *pulCRC)
{
    if (pszPath == nullptr || pulCRC == nullptr) return ERR_PARAMETER;
    if (SysFileIsConfigurationFile(pszPath, nullptr)) return ERR_FAILED;
    char value[100];
    RTS_I32 len = sizeof(value);
    RTS_RESULT r = SettgGetStringValue(SYSFILE_MAP_SECTION, pszPath, value, &len, nullptr, 0);
    if (r != ERR_OK) return r;
    /* fields separated by ',' followed by blanks and further ',' */
    const char *fields[3] = {};
    int count = 0;
    char *p = value;
    // Splits the text in place by writing a NUL over each comma, so the fields point into value
    // and need no copies.
    while (count < 3 && *p != 0) {
        fields[count++] = p;
        char *comma = strchr(p, ',');
        if (comma == nullptr) break;
        *comma = 0;
        p = comma + 1;
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
    }
    // The third field must be present but its content is not checked. A size written by
    // SysFileMapStore has at most 18 characters, "0x" and 16 digits, and so passes the length
    // limit.
    if (count < 3 || strlen(fields[0]) > 19) return ERR_FAILED;
    char *end;
    // Base 16 accepts the "0x" prefix. If end has not moved, the field held no number and the
    // entry is rejected.
    unsigned long long size = strtoull(fields[0], &end, 16);
    if (end == fields[0] || size != ulSize) return ERR_FAILED;
    unsigned long crc = strtoul(fields[1], &end, 16);
    if (end == fields[1]) return ERR_FAILED;
    *pulCRC = static_cast<RTS_UI32>(crc);
    return ERR_OK;
}

RTS_RESULT SysFileMapRemove(const char *pszPath)
{
    if (pszPath == nullptr) return ERR_PARAMETER;
    if (SysFileIsConfigurationFile(pszPath, nullptr)) return ERR_FAILED;
    // A path without an entry counts as removed, so callers need not know whether a checksum was
    // ever stored.
    if (!KeyExists(pszPath)) return ERR_OK;
    return SettgRemoveKey(SYSFILE_MAP_SECTION, pszPath);
}

RTS_RESULT SysFileMapRename(const char *pszOldPath, const char *pszNewPath)
{
    if (pszOldPath == nullptr || pszNewPath == nullptr) return ERR_PARAMETER;
    if (SysFileIsConfigurationFile(pszOldPath, nullptr) || SysFileIsConfigurationFile(pszNewPath, nullptr)) return ERR_FAILED;
    if (!KeyExists(pszOldPath)) return ERR_OK;
    char value[100];
    RTS_I32 len = sizeof(value);
    RTS_RESULT r = SettgGetStringValue(SYSFILE_MAP_SECTION, pszOldPath, value, &len, nullptr, 0);
    if (r != ERR_OK) return r;
    // The value moves as text, since a rename changes neither size nor content. Removing first
    // matters when both paths are equal: in the other order the entry just written would be
    // deleted.
    SettgRemoveKey(SYSFILE_MAP_SECTION, pszOldPath);
    return SettgSetStringValue(SYSFILE_MAP_SECTION, pszNewPath, value, len);
}

void SysFileChecksumInit3(void)
{
    s_hTransferEvent = EventOpen(SYSFILE_TRANSFER_EVENT, SYSFILE_TRANSFER_PROVIDER, nullptr);
    // Without the event there is no callback and no error; the map is then filled by computed
    // checksums alone.
    if (s_hTransferEvent != nullptr && s_hTransferEvent != RTS_INVALID_HANDLE)
        EventRegisterCallbackFunction2(s_hTransferEvent, OnTransferEvent, 0, nullptr);
}

void SysFileChecksumExit3(void)
{
    if (s_hTransferEvent != nullptr && s_hTransferEvent != RTS_INVALID_HANDLE) {
        // The callback is taken off while the event handle is still open.
        EventUnregisterCallbackFunction2(s_hTransferEvent, OnTransferEvent, nullptr);
        EventClose(s_hTransferEvent);
    }
    // Resetting the handle makes a second call do nothing.
    s_hTransferEvent = RTS_INVALID_HANDLE;
}

} // extern "C"
