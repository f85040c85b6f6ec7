// The legacy symbol list manager: one symbol list per channel, the upload of the controller's
// symbol file with its local cache copy, cached and offline loads, and the project state.
#include "SymbolListMan.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "SymYOVAVarList.h"

#include "CmpLog.h"
#include "SysFile.h"
#include "YOVAClientApi.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

/* Limits of the symbol lists: the setting or constant, its default, what happens when the limit is
   reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SYMYOVA_MAX_FILE_SIZE", SYMYOVA_MAX_FILE_SIZE,
     "a larger symbol file is neither read nor received (YOVA_ERR_MEMORY)"},
};

namespace {

constexpr CMPID kCmpId = CMPID_CmpKelvorinth;
// With the cache directory in front and the extension forced, this fallback becomes "Default.sdb"
// on disk.
constexpr const char *kDefaultProject = "Default.pro";
constexpr RTS_UI64 kProjectNameSize = 256;

/* Process-wide last error (channel -1). */
RTS_I64 g_lastError = 0;

/* The text after the last "/" or "\". */
std::string FilePart(const char *pszName)
{
    // A null name counts as empty. "a/b\main.pro" gives "main.pro", and a name ending in a
    // separator gives an empty string, which callers have to handle.
    std::string s = pszName != nullptr ? pszName : "";
    const size_t cut = s.find_last_of("/\\");
    return cut == std::string::npos ? s : s.substr(cut + 1);
}

/* ".sdb" or ".SDB" kept; else the text from the last "." on becomes ".sdb" (appended without one). */
std::string ForceSdb(std::string name)
{
    if (name.find(".sdb") != std::string::npos || name.find(".SDB") != std::string::npos)
        return name;
    const size_t dot = name.find_last_of('.');
    // A dot in a directory name must not be taken for an extension: "/v1.2/plc" has its last dot
    // before the last separator, so nothing is cut and the result is "/v1.2/plc.sdb". "plc.pro"
    // loses ".pro" and becomes "plc.sdb".
    const size_t sep = name.find_last_of("/\\");
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
        name.erase(dot);
    return name + ".sdb";
}

// An empty result means the path could not be resolved, for instance because it does not exist, so
// callers must not compare two results without testing for empty first.
std::string Canonical(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

/* The file's directory, links resolved, is the cache directory (the file itself may not exist). */
bool InsideDirectory(const std::string &dir, const std::string &file)
{
    const size_t cut = file.find_last_of('/');
    const std::string part = cut == std::string::npos ? file : file.substr(cut + 1);
    if (part.empty() || part == "." || part == "..")
        return false;
    const std::string home = Canonical(dir);
    // With the directory "/var/c/", the name "../x.sdb" has the directory part "/var/c/../", which
    // resolves to "/var" and is refused. The part keeps its trailing slash so that a file directly
    // under the root yields "/" and not an empty path.
    return !home.empty() && cut != std::string::npos && Canonical(file.substr(0, cut + 1)) == home;
}

// False covers a failed open as well as a size error, a file above the limit and a short read; the
// contents of out are then not to be used. An empty file succeeds with an empty vector.
bool ReadWholeFile(const std::string &path, std::vector<RTS_UI8> &out)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysFileOpen_(path.c_str(), AM_READ, &r);
    if (h == RTS_INVALID_HANDLE || r != ERR_OK)
        return false;
    const RTS_UI64 size = SysFileGetSizeByHandle(h, &r);
    // The size is tested before the buffer is allocated, so an oversized file costs no memory.
    bool ok = r == ERR_OK && size <= SYMYOVA_MAX_FILE_SIZE;
    if (ok) {
        out.assign(static_cast<size_t>(size), 0);
        ok = SysFileRead(h, out.data(), static_cast<RTS_SIZE>(size), &r) == size;
    }
    SysFileClose_(h);
    return ok;
}

} // namespace

// Channel -1 stands for errors that belong to no channel; they are kept here, while all other
// codes go to the client library's store for that channel.
extern "C" void SymYOVASetLastError(RTS_I64 channel, RTS_I64 code)
{
    if (channel == -1)
        g_lastError = code;
    else
        YOVASetLastError(channel, code);
}

extern "C" RTS_I64 SymYOVAGetLastError(RTS_I64 channel)
{
    if (channel == -1)
        return g_lastError;
    RTS_I64 code = 0;
    // When the query itself fails, the caller gets YOVA_ERR_CHANNEL in place of a stored code, so
    // that value can also mean that the channel could not be asked.
    return YOVAGetLastError(channel, &code) < 0 ? YOVA_ERR_CHANNEL : code;
}

SymbolListMan::~SymbolListMan()
{
    if (m_pList != nullptr) {
        // DropSymbolList refuses while a read is pending, which would leak the list here, so the
        // pending mark is cleared first.
        m_pList->pPendingRead = nullptr;
        DropSymbolList();
    }
    if (m_bOwnLogger && m_hLogger != RTS_INVALID_HANDLE)
        LogDelete(m_hLogger);
}

void SymbolListMan::SetLogger(RTS_HANDLE hLogger, bool bOwn)
{
    m_hLogger = hLogger;
    // Ownership decides whether the destructor passes the handle to LogDelete; with bOwn false the
    // caller keeps that duty.
    m_bOwnLogger = bOwn;
    m_bLoggerValid = hLogger != RTS_INVALID_HANDLE;
}

void SymbolListMan::LogError(const char *pszText, long value) const
{
    if (m_bLoggerValid)
        LogAdd(m_hLogger, kCmpId, LOG_ERROR, 0, 0, pszText, value);
}

void SymbolListMan::LogErrorText(const std::string &text) const
{
    if (m_bLoggerValid)
        LogAdd(m_hLogger, kCmpId, LOG_ERROR, 0, 0, "%s", text.c_str());
}

bool SymbolListMan::MakeSymbolList(RTS_I64 channel, const YOVADeviceDesc *pDevice)
{
    if (channel == -1)
        return false;
    // The old list goes before the new one is prepared: a failure further down leaves the manager
    // without a list, while a refused drop keeps the old one.
    if (m_pList != nullptr && !DropSymbolList())
        return false;
    // A negative result is an error code, not a size, so it has to be tested before the cast to
    // unsigned below.
    const RTS_I64 size = YOVAGetCommBufferSize(channel);
    if (size < 0) {
        SymYOVASetLastError(channel, size);
        return false;
    }
    m_pList = new (std::nothrow) SYMYOVA_SYMBOL_LIST{};
    if (m_pList == nullptr) {
        SymYOVASetLastError(channel, YOVA_ERR_MEMORY);
        return false;
    }
    m_pList->lChannel = channel;
    m_pList->pDevice = pDevice;
    m_pList->ulCommBufferSize = static_cast<RTS_UI64>(size);
    m_pList->bProjectCheck = 1;
    return true;
}

// Empties the list but does not delete the object, so it can be filled again; DropSymbolList does
// the deleting. A null list counts as released. The pending test comes first, so a refusal leaves
// the contents untouched.
bool SymbolListMan::ReleaseChecked(SYMYOVA_SYMBOL_LIST *pList)
{
    if (pList == nullptr)
        return true;
    if (pList->pPendingRead != nullptr) {
        SymYOVASetLastError(pList->lChannel, SYMYOVA_READ_PENDING);
        return false;
    }
    ReleaseSymbols(pList);
    VarReleaseRetired(pList);
    // Resetting the id keeps an emptied list from passing as a match for the project it held
    // before.
    pList->lProjectId = 0;
    pList->ulSearchCursor = 0;
    return true;
}

bool SymbolListMan::DropSymbolList()
{
    if (m_pList == nullptr)
        return true;
    if (!ReleaseChecked(m_pList))
        return false;
    delete m_pList;
    m_pList = nullptr;
    return true;
}

int SymbolListMan::ProjectState(RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_SYMBOL_LIST *pList)
{
    if (pList == nullptr) {
        SymYOVASetLastError(channel, SYMYOVA_NO_SYMBOLS);
        return SYMYOVA_STATE_FAILED;
    }
    const RTS_UI64 flags = YOVA_FLAG_SYNCHRONOUS | (pList->bBigEndian ? YOVA_FLAG_BIG_ENDIAN : 0);
    // The request and the fetching of its result are separate calls; the second is made only if
    // the first succeeded, and r carries the error of whichever failed.
    RTS_I64 r = YOVAGetProjectInfo(channel, flags, timeout);
    RTS_I64 id = 0;
    if (r >= 0)
        r = YOVAResultGetProjectInfoEx(channel, &id, nullptr, 0);
    if (r < 0) {
        SymYOVASetLastError(channel, r);
        return SYMYOVA_STATE_FAILED;
    }
    if (id == 0)
        return SYMYOVA_STATE_NO_PROJECT;
    if (id != pList->lProjectId) {
        // With list id 5 and controller id 7, a normal list reports a change. One marked
        // bDirectOnly takes over 7 and reports a match, so a new project does not invalidate it.
        if (!pList->bDirectOnly)
            return SYMYOVA_STATE_CHANGED;
        pList->lProjectId = id;
    }
    return SYMYOVA_STATE_MATCHES;
}

std::string SymbolListMan::CacheFileName(const char *pszCacheDir, const char *pszProjectFile, const char *pszCacheName)
{
    if (pszCacheDir == nullptr || *pszCacheDir == '\0')
        return {};
    std::string name;
    // The project file wins over the cache name and is cut to its file part: "/c/" with
    // "/home/p/plc.pro" gives "/c/plc.sdb". The cache name is used uncut, which is why the
    // directory check below is needed.
    if (pszProjectFile != nullptr && *pszProjectFile != '\0')
        name = FilePart(pszProjectFile);
    else if (pszCacheName != nullptr && *pszCacheName != '\0')
        name = pszCacheName;
    else
        return {};
    // Directory and name are joined without a separator, so the directory must end in "/".
    // "/var/c" with "plc.pro" would give "/var/cplc.sdb", which lies in "/var" and is refused.
    const std::string path = ForceSdb(std::string(pszCacheDir) + name);
    return InsideDirectory(pszCacheDir, path) ? path : std::string();
}

// Both load paths end here. A failed parse or sort empties the list again, so callers never see a
// half-built or unsorted one; the error code is set after the release so that it is the one that
// remains.
bool SymbolListMan::ParseAndSort(const RTS_UI8 *pData, RTS_UI64 size, SYMYOVA_SYMBOL_LIST *pList)
{
    if (!ParseBinarySymFile(pData, size, pList)) {
        ReleaseChecked(pList);
        SymYOVASetLastError(pList->lChannel, SYMYOVA_PARSE_ERROR);
        LogError("YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), SYMYOVA_PARSE_ERROR");
        return false;
    }
    if (!Sort(pList->pSymbols, static_cast<RTS_I64>(pList->ulSymbols))) {
        ReleaseChecked(pList);
        SymYOVASetLastError(pList->lChannel, SYMYOVA_SORT_ERROR);
        LogError("YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), SYMYOVA_SORT_ERROR");
        return false;
    }
    return true;
}

bool SymbolListMan::LoadLocalFile(RTS_UI8 bBigEndian, SYMYOVA_SYMBOL_LIST *pList, const char *pszProjectFile,
                                  const char *pszCacheName, const char *pszCacheDir)
{
    if (pList == nullptr || !ReleaseChecked(pList))
        return false;
    // ProjectState later takes its byte order flag from this field, so it must be stored with the
    // list.
    pList->bBigEndian = bBigEndian;
    std::vector<RTS_UI8> data;
    bool opened = false;
    const bool hasProject = pszProjectFile != nullptr && *pszProjectFile != '\0';
    const std::string cached = CacheFileName(pszCacheDir, hasProject ? pszProjectFile : nullptr, pszCacheName);
    if (!cached.empty())
        opened = ReadWholeFile(cached, data);
    // Second choice is the file beside the project: "/p/plc.pro" is tried as "/p/plc.sdb". Its
    // read replaces whatever a failed cache read left in data.
    if (!opened && hasProject)
        opened = ReadWholeFile(ForceSdb(pszProjectFile), data);
    if (!opened)
        return false;
    return ParseAndSort(data.data(), data.size(), pList);
}

// The transfer is a sequence of request and result pairs: the first request names the file, later
// ones pass a null name to continue. A positive result announces more data, zero marks the last
// part, and a negative one is an error.
bool SymbolListMan::ReadFile(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const char *pszName, RTS_UI64 size,
                             std::vector<RTS_UI8> &out)
{
    auto fail = [&](RTS_I64 code, const char *pszText) {
        SymYOVASetLastError(channel, code);
        LogError(pszText, static_cast<long>(code));
        return false;
    };
    // The size reported by the controller is checked before it is used for an allocation.
    if (size > SYMYOVA_MAX_FILE_SIZE)
        return fail(YOVA_ERR_MEMORY, "YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), YOVA_ERR_MEMORYFATAL I");
    /* The buffer grows in steps; 'used' counts the bytes received. */
    out.assign(static_cast<size_t>(size), 0);
    RTS_UI64 used = 0;
    RTS_I64 r = YOVAReadRTFile(channel, flags, timeout, pszName);
    if (r < 0)
        return fail(r, "YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), error %ld in YOVAReadRTFile()");
    const RTS_I64 comm = YOVAGetCommBufferSize(channel);
    if (comm < 0)
        return fail(comm, "YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), error %ld in YOVAGetCommBufferSize()");
    RTS_UI8 *pRecv = nullptr;
    r = YOVAGetBuffer(&pRecv, static_cast<RTS_UI64>(comm));
    if (r < 0)
        return fail(r, "YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), error %ld in YOVAGetBuffer()");
    // The guard refers to the pointer itself, because the result call receives its address and may
    // change it. Whatever it holds on leaving is freed, on each return path.
    struct Recv {
        RTS_UI8 *&p;
        ~Recv() { YOVAFreeBuffer(&p); }
    } guard{pRecv};
    RTS_I64 len = 0;
    RTS_I64 expected = comm;
    for (;;) {
        r = YOVAResultReadRTFileExt(channel, &pRecv, &len, expected, 1);
        if (r < 0)
            return fail(r, "YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), error %ld in YOVAResultReadRTFileExt()");
        const RTS_UI64 part = len > 0 ? static_cast<RTS_UI64>(len) : 0;
        // The total is tested before growing or copying, so used stays within the limit and the
        // memcpy below fits the buffer.
        if (used + part > SYMYOVA_MAX_FILE_SIZE)
            return fail(YOVA_ERR_MEMORY, r > 0 ? "YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), YOVA_ERR_MEMORYFATAL II"
                                               : "YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), YOVA_ERR_MEMORYFATAL III");
        if (used + part > out.size()) {
            RTS_UI64 grown = out.size();
            // While more is to come, the room grows in whole steps: 131072 bytes with 131000 used
            // and 1000 arriving need 132000 and grow to 262144. The last part grows the buffer to
            // exactly 132000.
            if (r > 0)
                while (grown < used + part)
                    grown += SYMYOVA_FILE_STEP;
            else
                grown = used + part;
            try {
                // Stepwise growth can overshoot the limit, so it is capped; the part still fits,
                // since its end was tested above.
                out.resize(static_cast<size_t>(std::min<RTS_UI64>(grown, SYMYOVA_MAX_FILE_SIZE)), 0);
            } catch (const std::bad_alloc &) {
                return fail(YOVA_ERR_MEMORY, "YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), YOVA_ERR_MEMORYFATAL II");
            }
        }
        if (part > 0)
            memcpy(out.data() + used, pRecv, static_cast<size_t>(part));
        used += part;
        if (r == 0)
            break;
        r = YOVAReadRTFile(channel, flags, timeout, nullptr);
        if (r < 0)
            return fail(r, "YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), error %ld in YOVAReadRTFile()");
        // If a reply was longer than the communication buffer, the next call expects at least that
        // length.
        expected = std::max<RTS_I64>(comm, len);
    }
    // The reported size was just the starting room; cutting to the received bytes keeps zero
    // padding away from the parser and the cache file.
    out.resize(static_cast<size_t>(used));
    return true;
}

// Asks the controller for its project first, then tries a local copy, and uploads only when that
// copy is absent, unusable or of another project. The upload is cached on the way and parsed from
// memory, so it does not depend on the cache.
bool SymbolListMan::FillSymbolList(RTS_UI8 bBigEndian, RTS_UI64 timeout, SYMYOVA_SYMBOL_LIST *pList, const char *pszSymbolFile,
                                   const char *pszProjectFile, const char *pszCacheName, const char *pszCacheDir)
{
    if (pList == nullptr)
        return false;
    const RTS_I64 channel = pList->lChannel;
    const RTS_UI64 flags = YOVA_FLAG_SYNCHRONOUS | (bBigEndian ? YOVA_FLAG_BIG_ENDIAN : 0);
    if (!ReleaseChecked(pList))
        return false;

    RTS_I64 r = YOVAGetProjectInfo(channel, flags, timeout);
    RTS_I64 projectId = 0;
    char projectName[kProjectNameSize + 1] = {};
    if (r >= 0)
        r = YOVAResultGetProjectInfoEx(channel, &projectId, projectName, kProjectNameSize);
    if (r < 0) {
        SymYOVASetLastError(channel, r);
        return false;
    }
    // The buffer has one byte more than the size passed to the library, so a name filling all 256
    // bytes still ends in a terminator.
    projectName[kProjectNameSize] = '\0';

    /* The controller's name only lends its file part; ".", ".." or nothing fall back. */
    std::string cacheName;
    if (pszCacheName != nullptr && *pszCacheName != '\0')
        cacheName = pszCacheName;
    else
        cacheName = FilePart(projectName);
    if (cacheName.empty() || cacheName == "." || cacheName == "..")
        cacheName = kDefaultProject;

    if (LoadLocalFile(bBigEndian, pList, pszProjectFile, cacheName.c_str(), pszCacheDir)) {
        // A local copy counts only if its id equals the controller's: with 17 in the file and 18
        // on the controller, its symbols are released and the upload follows.
        if (pList->lProjectId == projectId)
            return true;
        ReleaseChecked(pList);
    }

    const char *pszFile = pszSymbolFile;
    if (pszFile == nullptr || *pszFile == '\0') {
        RTS_UI16 hwType = 0, hwVersion = 0;
        YOVAGetTargetInfo(channel, &hwType, &hwVersion);
        // Type 1 with version 1100 reads "DEFAULT.SDB"; version 1200, or another type, reads
        // "DOWNLOAD.SDB".
        pszFile = hwType == 1 && hwVersion < 1200 ? "DEFAULT.SDB" : "DOWNLOAD.SDB";
    }

    RTS_UI64 size = 0;
    r = YOVAGetRTFileSize(channel, flags, timeout, pszFile);
    if (r >= 0)
        r = YOVAResultGetRTFileSize(channel, &size);
    // An unknown size is no failure: the read starts with room for one step and grows as parts
    // arrive.
    if (r == YOVA_ERR_FILE_SIZE_UNKNOWN) {
        size = SYMYOVA_FILE_STEP;
    } else if (r < 0) {
        SymYOVASetLastError(channel, r);
        LogError("YOVASymbol: <-SymbolListMan::FillSymbolList(lResult=0, ...), error %ld in GetSymbolFileSize()", static_cast<long>(r));
        return false;
    }

    std::vector<RTS_UI8> data;
    if (!ReadFile(channel, flags, timeout, pszFile, size, data))
        return false;

    const std::string cached = CacheFileName(pszCacheDir, pszProjectFile, cacheName.c_str());
    if (!cached.empty()) {
        RTS_RESULT fr = ERR_OK;
        RTS_HANDLE h = SysFileOpenOwn_(cached.c_str(), AM_WRITE, 0644, &fr);
        if (h == RTS_INVALID_HANDLE || fr != ERR_OK) {
            // Cache trouble is logged but does not fail the call, since the data is already in
            // memory.
            LogError("YOVASymbol: <-SymbolListMan::FillSymbolList(), New local SDB-File could not be written II");
        } else {
            const bool whole = SysFileWrite(h, data.data(), data.size(), &fr) == data.size();
            SysFileClose_(h);
            if (!whole) {
                // A partly written file is removed so that a later load does not pick up a
                // truncated copy.
                SysFileDelete_(cached.c_str());
                LogError("YOVASymbol: <-SymbolListMan::FillSymbolList(), New local SDB-File could not be written I");
            }
        }
    } else if (pszCacheDir != nullptr && *pszCacheDir != '\0') {
        LogError("YOVASymbol: <-SymbolListMan::FillSymbolList(), New local SDB-File could not be written II");
    }

    pList->bBigEndian = bBigEndian;
    return ParseAndSort(data.data(), data.size(), pList);
}
