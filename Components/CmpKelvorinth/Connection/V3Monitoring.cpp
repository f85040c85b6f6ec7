// V3 monitoring services: the symbol file and its application session, the monitoring lists, their reads and writes.
#include "V3Monitoring.h"
#include "V3ServiceLink.h"
#include "LogClasses.h"
#include "PlcComResults.h"
#include "PlcConfig.h"
#include "SymbolFileGuard.h"
#include "SysFile.h"
#include "SysTimeRtc.h"
#include "XmlSymbolParser.h"
#include "wire/MonitoringAddress.h"
#include "wire/TagContent.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

/* Service group of the monitoring services and its services */
#define MONI_GROUP 27u
#define MONI_SERVICE_READ 1u
#define MONI_SERVICE_WRITE 2u
/* At most this many entries per list: the item index has 14 bits */
#define MONI_MAX_ENTRIES 0x3FFEu

// Rights bits of a symbol. A list holds the AND of the bits of its entries, so a bit set there
// means that every defined symbol grants that right.
#define MONI_RIGHT_READ 0x1u
#define MONI_RIGHT_WRITE 0x2u

/* The symbol file in use with its parser, symbols, types and address texts, the application session
   and DataGUID. */
struct MoniState {
    // Canonical path of the symbol file as ConfinedSize gave it; empty while no file has been
    // found.
    std::string path;
    std::string symbolAppName; /* learned from the file when "ApplicationName" is not given */
    // The parser hands out the symbol, type and address arrays below through Parse. They are
    // released through it (FreeNodeList, FreeTypeList) and are not to be deleted here; the
    // pointers are dead once the parser is gone.
    CXmlSymbolParser *pParser = nullptr;
    // FindSymbol searches this array by halves, so it has to be sorted by name without regard to
    // case.
    SymbolEntry *pSymbols = nullptr;
    RTS_UI64 ulNumSymbols = 0;
    PlcTypeDesc *pTypes = nullptr;
    RTS_UI64 ulNumTypes = 0;
    char **ppszAddresses = nullptr;
    // Has a meaning only while bSession is true. It goes into the session tag of the read and
    // write requests and is what AppLogout gets.
    RTS_UI32 ulAppSession = 0;
    bool bSession = false;
    // The DataGUID the device gave at the login, not the one read from the file. CheckProjectIds
    // compares the device's current GUID with it.
    RTS_GUID dataGuid{};
};

// One variable of a list. Type, size and swap size are copied from the symbol, but pSymbol points
// into the loaded symbol array, so a list must not be used after those symbols have been deleted
// or loaded again.
struct MoniEntry {
    RTS_UI64 ulTypeId;
    RTS_UI32 ulSize;
    RTS_UI8 bySwapSize;
    const SymbolEntry *pSymbol; /* null: the entry has no symbol */
};

/* The list handle handed out is the address of this record. */
struct MoniVarList {
    // Length of the four parallel arrays below; an index into them is also the item index sent to
    // the device.
    RTS_UI64 ulCount;
    // Each record is allocated as an array of RTS_UI8 and must be released as such, which
    // FreeEntry does.
    VarValue **ppValues;
    MoniEntry *pEntries;
    RTS_UI64 ulFlags;
    // Descriptor lengths with the fill byte counted, so they are even.
    RTS_UI64 *pulDescLengths;
    RTS_UI8 **ppDescriptors;
    RTS_UI32 ulRights; /* 0x1 read, 0x2 write */
    /* The read items of all entries (index and size code, size, descriptor) encoded once, with
       the end of each entry's item (an entry without symbol has none); rebuilt when the entries
       or the byte order change. */
    std::vector<RTS_UI8> readItems;
    // Its size doubles as the mark of validity: cleared, it no longer equals ulCount and
    // EncodeReadItems builds the items anew. Code that changes entries must clear it.
    std::vector<RTS_UI32> itemEnds;
    bool bItemsSwapped = false;
};

namespace {

using namespace v3svc;
constexpr RTS_UI16 kServiceAppInfo = 41;
constexpr RTS_UI16 kResultNoApplication = 0x501;
// A type code is split into its kind (bits 16 to 19) and its base type (the low 16 bits): 0x20017
// is an array, 0x20000, of base 0x17 = 23, the wide string.
constexpr RTS_UI64 kKindMask = 0xF0000u; /* the node flags above it do not change the layout */
constexpr RTS_UI64 kKindPlain = 0;
constexpr RTS_UI64 kKindArray = 0x20000u;
constexpr RTS_UI64 kKindEnum = 0x80000u;
constexpr RTS_UI64 kTypeNone = 19;
constexpr RTS_UI64 kTypeWString = 23;
constexpr RTS_UI64 kTypeBit = 25;

constexpr RTS_UI32 kTagSession = 1;
constexpr RTS_UI32 kTagReadItems = 2;
constexpr RTS_UI32 kTagWriteItems = 3;
constexpr RTS_UI32 kTagValues = 0x40;
constexpr RTS_UI32 kTagResult = 0x41;
constexpr RTS_UI32 kListFlagsFixed = 0x18 | 0x10000;
// This bit is part of the fixed flags (0x18 contains 0x10), so lists made by DefineVarList accept
// AddVars and RemoveVars.
constexpr RTS_UI32 kListFlagEditable = 0x10;
/* Room the end of a tag needs beyond an item: its fill to 4 and the closing of the tag. */
constexpr RTS_UI32 kTagTail = 16;

// Follows the address bytes in the descriptor of a written item, copied unchanged. Its 19 bytes
// count in the size of the descriptor buffer in Write.
constexpr RTS_UI8 kWriteFixed[19] = {0x17, 0x0C, 0x09, 0x04, 0x1B, 0x06, 0x00, 0x01, 0x00, 0x00,
                                     0x17, 0x04, 0x09, 0x04, 0x17, 0x08, 0x09, 0x04, 0x04};

/* The part after the last '/' or '\'. */
std::string FileNamePart(const char *psz)
{
    // Both separators count whatever the host is: "a\b/c.xml" gives "c.xml". A text ending in a
    // separator gives an empty name, which UsableFileName then refuses.
    const char *p = psz;
    for (const char *q = psz; *q != '\0'; q++)
        if (*q == '/' || *q == '\\')
            p = q + 1;
    return p;
}

/* A name that becomes part of a host path: no separators, no parent steps, not empty. */
bool UsableFileName(const std::string &name)
{
    // Two dots are refused anywhere in the name, so "a..b" is not usable either.
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

/* Size of a candidate inside the symbol base directory (0: missing, empty or outside); its
   canonical path goes to canonical. */
RTS_UI64 ConfinedSize(const std::string &candidate, std::string &canonical)
{
    // The confinement check comes first, so a file outside the directory is not even asked for its
    // size.
    char out[PATH_MAX] = {};
    canonical.clear();
    if (SymbolFileConfine(candidate.c_str(), out, sizeof(out)) != SymbolFilePlace::Inside)
        return 0;
    RTS_RESULT r = ERR_FAILED;
    RTS_UI64 size = SysFileGetSize(out, &r);
    if (r != ERR_OK)
        return 0;
    // Set for a file of size 0 too. LoadSymbols uses this to tell an empty file inside the
    // directory (path set, size 0) from a refused one (path empty).
    canonical = out;
    return size;
}

/* True when the byte swap knows the layout of the type code (else it refuses the value). */
bool SwapKnown(RTS_UI64 ulTypeCode)
{
    // Arrays of "no type" (19) and of bits (25) are refused: 0x20019 is an array of base 25 and
    // gives false, while the plain code 25 gives true.
    const RTS_UI64 kind = ulTypeCode & kKindMask;
    const RTS_UI64 base = ulTypeCode & 0xFFFFu;
    return (kind == kKindArray && base != kTypeNone && base != kTypeBit) || kind == kKindPlain || kind == kKindEnum;
}

/* The address part of a descriptor (wire/MonitoringAddress.h) written into capacity bytes; returns
   its length (5 or 7; 0 when capacity is short). */
RTS_UI32 AddressBytes(const SymbolEntry &s, RTS_UI8 *pOut, size_t capacity)
{
    return static_cast<RTS_UI32>(EncodeMonitoringAddress(pOut, capacity, s.ulOffset, s.usArea));
}

// Sizes 1, 2 and 4 get the codes 1, 2 and 3, which save the size field of a read item. Any other
// size, 3 or 8 for example, gets 0 and is written out. The code takes the top two bits of the item
// head, which leaves 14 for the index.
RTS_UI16 SizeCode(RTS_UI64 ulSize) { return ulSize == 1 ? 1 : ulSize == 2 ? 2 : ulSize == 4 ? 3 : 0; }

// Translates the result word of a monitoring reply. Read looks at 8 itself before using this
// value, because a reply with that result can still carry the first part of the values.
long MapResult(RTS_UI32 ulResult)
{
    switch (ulResult) {
    case 0: return PLCCOM_OK;
    case 7: return -528;
    case 8: return PLCCOM_BUFFER_SMALL;
    case 11: return PLCCOM_OPMODE_CHANGE_REFUSED;
    default: return PLCCOM_FAILED;
    }
}

// Replaces the four arrays by ones of ulNew elements. All are allocated before the list is
// touched, so a failure leaves the list as it was. The array of value pointers moves, therefore
// callers holding it must fetch it again, whereas the value records stay at their addresses.
bool Grow(MoniVarList *l, RTS_UI64 ulNew)
{
    // The empty parentheses zero the elements: a new entry starts without value, descriptor and
    // symbol, which is how the other methods recognise one that was not defined.
    auto *pValues = new (std::nothrow) VarValue *[ulNew]();
    auto *pEntries = new (std::nothrow) MoniEntry[ulNew]();
    auto *pLengths = new (std::nothrow) RTS_UI64[ulNew]();
    auto *pDescs = new (std::nothrow) RTS_UI8 *[ulNew]();
    if (pValues == nullptr || pEntries == nullptr || pLengths == nullptr || pDescs == nullptr) {
        delete[] pValues;
        delete[] pEntries;
        delete[] pLengths;
        delete[] pDescs;
        return false;
    }
    // Only pointers are copied, so the records pass to the new arrays and just the old arrays are
    // deleted below.
    for (RTS_UI64 i = 0; i < l->ulCount && i < ulNew; i++) {
        pValues[i] = l->ppValues[i];
        pEntries[i] = l->pEntries[i];
        pLengths[i] = l->pulDescLengths[i];
        pDescs[i] = l->ppDescriptors[i];
    }
    delete[] l->ppValues;
    delete[] l->pEntries;
    delete[] l->pulDescLengths;
    delete[] l->ppDescriptors;
    l->ppValues = pValues;
    l->pEntries = pEntries;
    l->pulDescLengths = pLengths;
    l->ppDescriptors = pDescs;
    l->ulCount = ulNew;
    return true;
}

// Releases the value and descriptor of one entry. The nulls make a second call harmless, and
// entries that were never defined pass as well, since delete[] accepts null.
void FreeEntry(MoniVarList *l, RTS_UI64 i)
{
    delete[] reinterpret_cast<RTS_UI8 *>(l->ppValues[i]);
    delete[] l->ppDescriptors[i];
    l->ppValues[i] = nullptr;
    l->ppDescriptors[i] = nullptr;
}

// Any access letter other than n, r and w counts as both rights.
RTS_UI32 RightsOf(const SymbolEntry &s)
{
    switch (s.cAccess) {
    case 'n': return 0;
    case 'r': return MONI_RIGHT_READ;
    case 'w': return MONI_RIGHT_WRITE;
    default: return MONI_RIGHT_READ | MONI_RIGHT_WRITE;
    }
}

} // namespace

/* ---- the symbol file and the application session ---- */

MoniState *V3Monitoring::State()
{
    // Created at the first load. The result is null without memory; the other methods test
    // m_pState themselves and do not create it.
    if (m_pState == nullptr)
        m_pState = new (std::nothrow) MoniState;
    return m_pState;
}

// Frees the local state without a word to the device: no AppLogout is sent here. To end the
// session, DeleteSymbols has to run first.
void V3Monitoring::Release()
{
    if (m_pState == nullptr)
        return;
    if (m_pState->pParser != nullptr) {
        // The lists must be freed before their parser is deleted.
        m_pState->pParser->FreeNodeList();
        m_pState->pParser->FreeTypeList();
        delete m_pState->pParser;
    }
    delete m_pState;
    m_pState = nullptr;
}

// Logs the end of an operation and hands the result back unchanged, so that it can stand in a
// return statement.
long V3Monitoring::Exit(const char *pszOperation, long lResult)
{
    if (lResult == 0)
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-%s() successful", pszOperation);
    else
        m_link.Log(kLogErr, 0, "CPLCComBase3: <-%s() failed, lResult=%ld", pszOperation, lResult);
    return lResult;
}

// Finds the symbol file, parses it, logs in to its application and compares the file's DataGUID
// with the device's. With an application name given, the file is a cached copy: it is fetched from
// the device when missing and deleted when it proves unusable. Without one it is a local file of
// the user, which is not deleted. Failures after the parsing has begun go through DeleteSymbols,
// so no half-loaded table remains.
long V3Monitoring::LoadSymbols()
{
    m_link.Log(LOG_COM, 0, "CPLCComBase3: ->MONILoadSymbols()");
    MoniState *m = State();
    if (m == nullptr)
        return Exit("MONILoadSymbols", PLCCOM_NO_MEMORY);
    const char *pszApplication = m_c.GivenApplicationName();
    const char *pszSymbolFilePath = m_c.SymbolFilePath();
    const char *pszProjectName = m_c.ProjectName();
    const bool bAppGiven = pszApplication != nullptr;
    // A given application needs a directory, because its file may have to be stored there.
    if (bAppGiven && pszSymbolFilePath == nullptr)
        return Exit("MONILoadSymbols", PLCCOM_INVALID_PARAMETER);
    // A second load starts from nothing; this also logs out the session of the first.
    if (m->pParser != nullptr)
        DeleteSymbols();

    /* Names from outside become parts of host paths: they must stay names. */
    const std::string project = pszProjectName != nullptr ? FileNamePart(pszProjectName) : std::string();
    if ((pszProjectName != nullptr && !UsableFileName(project)) || (bAppGiven && !UsableFileName(pszApplication))) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: project or application name is no usable file name");
        return Exit("MONILoadSymbols", PLCCOM_INVALID_PARAMETER);
    }
    // The directory is joined to the name as it stands and must bring its own separator: "sym/"
    // and "App.xml" give "sym/App.xml", but "sym" gives "symApp.xml".
    const std::string dir = pszSymbolFilePath != nullptr ? pszSymbolFilePath : "";

    /* A local file first. */
    std::string canonical;
    m->path.clear();
    if (!bAppGiven || pszSymbolFilePath == nullptr) {
        // The project name is tried below the directory by its last part, then as a path of its
        // own; both must pass ConfinedSize.
        if (pszSymbolFilePath != nullptr && pszProjectName != nullptr && ConfinedSize(dir + project, canonical) > 0)
            m->path = canonical;
        else if (pszProjectName != nullptr && ConfinedSize(pszProjectName, canonical) > 0)
            m->path = canonical;
    } else {
        // The project's file name takes precedence over the name made from the application, here
        // and for the cache file below.
        const std::string candidate = dir + (pszProjectName != nullptr ? project : std::string(pszApplication) + ".xml");
        if (ConfinedSize(candidate, canonical) > 0)
            m->path = canonical;
    }

    // Nothing found locally. Only a given application can be asked for its file on the device.
    if (m->path.empty()) {
        if (!bAppGiven) {
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: Unable to open symbol configuration file");
            return Exit("MONILoadSymbols", PLCCOM_NO_SYMBOLS_READ);
        }
        RTS_I32 iStatus = 0;
        // Only the return code counts, as a test that the device knows the application; the status
        // itself is not looked at.
        if (m_c.GetApplicationStatus(&iStatus, pszApplication) != 0) {
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: Application %s not available on PLC", pszApplication);
            return Exit("MONILoadSymbols", PLCCOM_NO_SYMBOLS_READ);
        }
        const std::string app = pszApplication;
        const std::string cache = dir + (pszProjectName != nullptr ? project : app + ".xml");
        // Starts as a failure, so an upload that leaves it untouched is not taken for a success.
        RTS_I32 iResult = -1;
        // Two places are tried: for "App" first "App.xml", then "$PlcLogic$/App/App.xml". The
        // second is asked only when the call itself worked but iResult reports a failure; an error
        // of the call ends the search.
        long r = m_c.UploadFile((app + ".xml").c_str(), cache.c_str(), &iResult, 1);
        if (r == 0 && iResult != 0)
            r = m_c.UploadFile(("$PlcLogic$/" + app + "/" + app + ".xml").c_str(), cache.c_str(), &iResult, 1);
        if (r == 0 && iResult == 0) {
            // The fetched file must pass the same confinement as a local one. An empty file inside
            // the directory has a canonical path and stays on disk, but is not used, so the load
            // ends with no symbol file found.
            if (ConfinedSize(cache, canonical) > 0) {
                m->path = canonical;
            } else if (canonical.empty()) {
                /* fetched, but not where symbol files may lie: it is not kept */
                SysFileDelete(cache.c_str());
                m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: symbol file %s lies outside the symbol file directory",
                           cache.c_str());
            }
        }
    }
    if (m->path.empty()) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: no symbol file found");
        return Exit("MONILoadSymbols", PLCCOM_NO_SYMBOLS_READ);
    }

    m_link.Log(LOG_COM, 0, "CPLCComBase3::MONILoadSymbols: symbol file %s is used", m->path.c_str());
    m->pParser = new (std::nothrow) CXmlSymbolParser(m->path.c_str(), 1, 0, 0);
    if (m->pParser == nullptr)
        return Exit("MONILoadSymbols", PLCCOM_NO_MEMORY);
    char *pszAppName = nullptr;
    RTS_GUID *pFileGuid = nullptr;
    RTS_UI64 ulTotal = 0;
    long r = m->pParser->Parse(&m->pSymbols, &m->ulNumSymbols, &m->pTypes, &m->ulNumTypes, &pszAppName, &pFileGuid,
                               &m->ppszAddresses, &ulTotal);
    const std::string path = m->path;
    if (r != 0) {
        const char *why = m->pParser->LastError();
        if (why[0] != '\0')
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: %s", why);
        else
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: XmlParser failed with result %ld", r);
        // The bad copy must go, or the next load would find it locally again and not ask the
        // device.
        if (bAppGiven) {
            SysFileDelete(path.c_str());
            m_link.Log(LOG_ERROR, 0,
                       "CPLCComBase3::MONILoadSymbols: Corrupt cached symbol file deleted - check symbol file content on PLC");
        }
        DeleteSymbols();
        return Exit("MONILoadSymbols", PLCCOM_NO_SYMBOLS_READ);
    }
    // Without a GUID the copy cannot be matched with the device later, so it leaves the disk. The
    // symbols already parsed stay in use, and the comparison below accepts the missing GUID.
    if (bAppGiven && pFileGuid == nullptr) {
        SysFileDelete(path.c_str());
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: Cached symbol file without DataGUID deleted");
    }
    m_link.Log(LOG_COM, 0, "CPLCComBase3::MONILoadSymbols: %ld symbols read by XML parser",
               static_cast<long>(m->ulNumSymbols));

    // The name in the file comes before the given one. The copy outlives the parser, which the
    // error paths below delete.
    const std::string loginApp = pszAppName != nullptr ? pszAppName : (bAppGiven ? pszApplication : "");
    RTS_GUID code{};
    // A failed login leaves bSession false, so the DeleteSymbols that follows sends no logout.
    r = m_c.AppLogin(loginApp.c_str(), &m->ulAppSession, &code, &m->dataGuid);
    if (r != 0) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: ApplicationLogin for application %s failed with result %ld",
                   loginApp.c_str(), r);
        DeleteSymbols();
        return Exit("MONILoadSymbols", r);
    }
    // Set before the GUIDs are compared, so that DeleteSymbols ends the new session on a mismatch.
    m->bSession = true;
    if (pFileGuid == nullptr || memcmp(pFileGuid, &m->dataGuid, sizeof(RTS_GUID)) == 0) {
        if (!bAppGiven)
            m->symbolAppName = loginApp;
        return Exit("MONILoadSymbols", PLCCOM_OK);
    }
    m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: DataGUID mismatch");
    // The cached copy belongs to another state of the project. Once it is deleted, the next load
    // can fetch the current one.
    if (bAppGiven)
        SysFileDelete(path.c_str());
    DeleteSymbols();
    return Exit("MONILoadSymbols", PLCCOM_PROJECT_CHANGED);
}

// Logs out and drops the parsed file but keeps the state record for the next load. Called with
// nothing loaded it does nothing and returns OK.
long V3Monitoring::DeleteSymbols()
{
    long r = PLCCOM_OK;
    MoniState *m = m_pState;
    if (m != nullptr) {
        // The logout needs the session id, so it comes before the fields are reset.
        if (m->bSession)
            r = m_c.AppLogout(m->ulAppSession);
        m->bSession = false;
        m->ulAppSession = 0;
        m->symbolAppName.clear();
        m->dataGuid = RTS_GUID{};
        if (m->pParser != nullptr) {
            m->pParser->FreeNodeList();
            r = m->pParser->FreeTypeList();
            delete m->pParser;
            m->pParser = nullptr;
        }
        m->path.clear();
        // These arrays went with the parser's lists; the pointers are only reset.
        m->pSymbols = nullptr;
        m->ulNumSymbols = 0;
        m->pTypes = nullptr;
        m->ulNumTypes = 0;
        m->ppszAddresses = nullptr;
    }
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-MONIDeleteSymbols() result = %ld", r);
    return r;
}

// Loads the symbols on first use through the connection. The result of that load is not passed on:
// success is judged by the symbol count, and failure is reported as PLCCOM_NO_SYMBOLS_READ. The
// array handed out stays with the state and is valid until the symbols are deleted or loaded
// again.
long V3Monitoring::GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols)
{
    if (pulNumOfSymbols == nullptr || ppSymbols == nullptr)
        return PLCCOM_FAILED;
    if (m_pState == nullptr || m_pState->ulNumSymbols == 0)
        m_c.LoadSymbols();
    if (m_pState == nullptr || m_pState->ulNumSymbols == 0) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIGetSymbols() No symbols");
        return PLCCOM_NO_SYMBOLS_READ;
    }
    *ppSymbols = m_pState->pSymbols;
    *pulNumOfSymbols = m_pState->ulNumSymbols;
    return PLCCOM_OK;
}

// Works like GetSymbols but goes by the number of types, so a load is tried whenever no type is
// held, even with symbols present.
long V3Monitoring::GetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes)
{
    if (pulNumOfTypes == nullptr || ppTypes == nullptr)
        return PLCCOM_FAILED;
    if (m_pState == nullptr || m_pState->ulNumTypes == 0)
        m_c.LoadSymbols();
    if (m_pState == nullptr || m_pState->ulNumTypes == 0) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIGetTypes() No types");
        return PLCCOM_NO_SYMBOLS_READ;
    }
    *ppTypes = m_pState->pTypes;
    *pulNumOfTypes = m_pState->ulNumTypes;
    return PLCCOM_OK;
}

// Copies the address text of a symbol, cut to fit: with lLength 4, "ABCDEF" becomes "ABC". A
// symbol without address text gives an empty string and success.
long V3Monitoring::GetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength)
{
    if (m_pState == nullptr || pszBuffer == nullptr || lLength <= 0 || ulIndex >= m_pState->ulNumSymbols ||
        m_pState->ppszAddresses == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    // The zeroed buffer supplies the terminator, since strncpy writes at most lLength - 1
    // characters and adds none when it cuts.
    memset(pszBuffer, 0, static_cast<size_t>(lLength));
    const char *psz = m_pState->ppszAddresses[ulIndex];
    if (psz != nullptr)
        strncpy(pszBuffer, psz, static_cast<size_t>(lLength) - 1);
    return PLCCOM_OK;
}

// Asks the device for the application's GUIDs and compares its DataGUID with that of the login.
// The given application name is used, else the one learned from the symbol file; without either
// there is nothing to ask for.
long V3Monitoring::CheckProjectIds()
{
    const char *pszApp = m_c.GivenApplicationName();
    if (pszApp == nullptr && m_pState != nullptr && !m_pState->symbolAppName.empty())
        pszApp = m_pState->symbolAppName.c_str();
    if (pszApp == nullptr) {
        m_link.Log(LOG_COM, 0, "CPLCComBase3: ->MONICheckProjectIds(): m_pszSymbolAppName = NULL");
        return PLCCOM_FAILED;
    }
    long r = m_link.Exchange(kGroupApp, kServiceAppInfo, [&](BTAG_WRITER *w) {
        RTS_RESULT rw = BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4, 0);
        if (rw == ERR_OK)
            rw = V3ServiceLink::PutString(w, 0x10, pszApp, BTAG_ALIGN_4_OFFSET_2);
        return rw == ERR_OK ? BTagWriterEndTag(w, 0x81) : rw;
    });
    if (r != 0)
        return PLCCOM_FAILED;
    long result = PLCCOM_OK;
    bool bGuids = false;
    RTS_GUID dataGuid{};
    m_link.Walk([&](const ReplyTag3 &t) {
        // The content must hold both GUIDs of 16 bytes; the read starts at offset 16 and so skips
        // the first.
        if (t.ulParent == 0x87 && t.ulTag == 9 && !t.bNested && t.ulSize >= 32) {
            /* the code GUID, then the data GUID */
            TagContentGuid(t.pData, t.ulSize, sizeof(RTS_GUID), &dataGuid);
            bGuids = true;
        } else if (t.ulTag == kTagError && !t.bNested) {
            // The error word decides: 0 changes nothing, 0x501 means the application is not there,
            // and other values are a plain failure.
            const RTS_UI16 e = m_link.ReadU16(t);
            if (e == kResultNoApplication)
                result = PLCCOM_NO_SYMBOLS_READ;
            else if (e != 0)
                result = PLCCOM_FAILED;
        }
    });
    // Only a GUID that was received and differs means a changed project. A reply without GUIDs, or
    // no loaded state to compare with, leaves the result OK.
    if (result == PLCCOM_OK && bGuids && m_pState != nullptr &&
        memcmp(&dataGuid, &m_pState->dataGuid, sizeof(RTS_GUID)) != 0)
        result = PLCCOM_PROJECT_CHANGED;
    return result;
}

/* ---- the byte order of values ---- */

void V3Monitoring::Reverse(void *p, RTS_UI64 n) const
{
    // When device and host share the byte order there is nothing to turn, so callers need not
    // check. Otherwise 01 02 03 04 becomes 04 03 02 01.
    if (p == nullptr || !m_link.Swapped())
        return;
    std::reverse(static_cast<RTS_UI8 *>(p), static_cast<RTS_UI8 *>(p) + n);
}

RTS_UI16 V3Monitoring::Order16(RTS_UI16 v) const { return m_link.Swapped() ? __builtin_bswap16(v) : v; }

// Converts a value in place between device and host order; the same call serves reading and
// writing. With equal orders the bytes stay as they are, but a type without known layout is still
// refused.
long V3Monitoring::SwapBytes(void *pValue, RTS_UI64 ulTypeCode, RTS_UI64 ulLength, RTS_UI8 byElementSize)
{
    // Single bytes have no order, so this succeeds for every type code, including those refused
    // below.
    if (byElementSize <= 1)
        return PLCCOM_OK;
    const RTS_UI64 kind = ulTypeCode & kKindMask;
    const RTS_UI64 base = ulTypeCode & 0xFFFFu;
    const auto swapArray = [&] {
        // Only whole elements are turned: 10 bytes with element size 4 give two turns and leave
        // the last 2 bytes alone. A null value is passed over.
        for (RTS_UI64 i = 0; pValue != nullptr && i < ulLength / byElementSize; i++)
            Reverse(static_cast<RTS_UI8 *>(pValue) + i * byElementSize, byElementSize);
    };
    if (kind == kKindArray && SwapKnown(ulTypeCode)) {
        swapArray();
        return PLCCOM_OK;
    }
    if (kind == kKindPlain || kind == kKindEnum) {
        // A wide string is turned character by character. Other plain types are one element; if
        // fewer bytes came than it has, they stay unturned and the result is still OK.
        if (base == kTypeWString)
            swapArray();
        else if (ulLength >= byElementSize)
            Reverse(pValue, byElementSize);
        return PLCCOM_OK;
    }
    m_link.Log(LOG_ERROR, 0, "CPLCComBase3::MONISwapBytes: ulIECTypeID=%08lX not supported",
               static_cast<unsigned long>(ulTypeCode));
    return PLCCOM_NOT_SUPPORTED;
}

/* ---- the lists ---- */

const SymbolEntry *V3Monitoring::FindSymbol(const char *pszName)
{
    // Returns null for a null name or when nothing is loaded, the same as for an unknown name.
    if (m_pState == nullptr || m_pState->pSymbols == nullptr || pszName == nullptr)
        return nullptr;
    // The range is half open, hi excluded. With 5 symbols the first probe is 2; a greater name
    // continues in 3 to 4, a smaller one in 0 to 1.
    RTS_UI64 lo = 0, hi = m_pState->ulNumSymbols;
    while (lo < hi) {
        const RTS_UI64 mid = lo + (hi - lo) / 2;
        const RTS_I32 c = StrCmpNoCase(m_pState->pSymbols[mid].pszName, pszName);
        if (c == 0)
            return &m_pState->pSymbols[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Fills the entries from ulFirst on, one per name. A bad name does not stop the loop, so every one
// gets its log line; the result is that of the last failure. Failed entries keep a null symbol and
// are left for the caller to keep or delete.
long V3Monitoring::DefineEntries(MoniVarList *l, const char **ppszNames, RTS_UI64 ulFirst, RTS_UI64 ulCount)
{
    long result = PLCCOM_OK;
    // The encoded read items no longer match the entries; cleared, they are rebuilt at the next
    // read.
    l->itemEnds.clear();
    for (RTS_UI64 k = 0; k < ulCount; k++) {
        const RTS_UI64 i = ulFirst + k;
        const SymbolEntry *s = FindSymbol(ppszNames[k]);
        if (s == nullptr) {
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDefineVarListInternal() Symbol = %s not found",
                ppszNames[k] != nullptr ? ppszNames[k] : "");
            result = 16;
            continue;
        }
        // A value as large as the connection's buffer could not travel in one request or reply,
        // and values are not split.
        if (s->ulSize >= m_c.BufferSize()) {
            l->pEntries[i].pSymbol = nullptr;
            m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDefineVarListInternal() Invalid size of Symbol = %s, size = %ld",
                s->pszName, static_cast<long>(s->ulSize));
            result = PLCCOM_BUFFER_SMALL;
            continue;
        }
        // The buffer is larger than the symbol because the VarValue record keeps its validity and
        // time stamp along with the data. Being zeroed, it counts as not valid until a read fills
        // it.
        auto *pValue = new (std::nothrow) RTS_UI8[s->ulSize + 15]();
        // One byte more than the longest address, for the fill byte below.
        auto *pDesc = new (std::nothrow) RTS_UI8[kMoniAddrMax + 1]();
        if (pValue == nullptr || pDesc == nullptr) {
            delete[] pValue;
            delete[] pDesc;
            result = PLCCOM_NO_MEMORY;
            continue;
        }
        l->pEntries[i] = MoniEntry{s->ulTypeId, static_cast<RTS_UI32>(s->ulSize), s->bySwapSize, s};
        l->ppValues[i] = reinterpret_cast<VarValue *>(pValue);
        // Descriptors have even length: an address of 5 bytes is sent as 6, one of 7 as 8.
        RTS_UI32 n = AddressBytes(*s, pDesc, kMoniAddrMax);
        if ((n & 1u) != 0)
            pDesc[n++] = 0;
        l->ppDescriptors[i] = pDesc;
        l->pulDescLengths[i] = n;
        // One restricted symbol restricts the whole list: 'b' and 'r' give 3 & 1 = 1, read only.
        l->ulRights &= RightsOf(*s);
    }
    // Happens when the symbols share no right, such as one 'r' and one 'w': 1 & 2 = 0.
    if (result == PLCCOM_OK && l->ulRights == 0) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDefineVarListInternal() No access rights");
        result = PLCCOM_APPLICATION_LIST_DENIED;
    }
    return result;
}

// Makes a list and returns its address as the handle, which the caller must give to DeleteVarList.
// All names must be good: one failure deletes the list and gives null, with the reason in plResult
// if that is not null.
void *V3Monitoring::DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_UI64 ulFlags, RTS_I64 *plResult)
{
    auto setResult = [&](long r) {
        if (plResult != nullptr)
            *plResult = r;
    };
    if (ppszNames == nullptr || ulCount == 0 || ulCount > MONI_MAX_ENTRIES) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDefineVarList() Invalid Parameters, pszSymbols = 0x%p, ulNumOfSymbols = 0x%ld",
            static_cast<const void *>(ppszNames), static_cast<long>(ulCount));
        setResult(PLCCOM_INVALID_PARAMETER);
        return nullptr;
    }
    auto *l = new (std::nothrow) MoniVarList{};
    // After a failed Grow the record still has null arrays, so deleting it alone is enough.
    if (l == nullptr || !Grow(l, ulCount)) {
        delete l;
        setResult(PLCCOM_NO_MEMORY);
        return nullptr;
    }
    l->ulFlags = kListFlagsFixed;
    // The caller's bits are translated into the list's own. Bit 0x4 wins over 0x2: flags 0x6 give
    // 0x10018 | 0x80 = 0x10098.
    if (ulFlags & 0x8)
        l->ulFlags |= 0x100;
    if (ulFlags & 0x4)
        l->ulFlags |= 0x80;
    else if (ulFlags & 0x2)
        l->ulFlags |= 0x2;
    l->ulRights = MONI_RIGHT_READ | MONI_RIGHT_WRITE;
    long r = DefineEntries(l, ppszNames, 0, ulCount);
    // Bit 0x1 of the caller demands a writable list, so a single symbol without the write right
    // refuses it.
    if (r == PLCCOM_OK && (ulFlags & 0x1) != 0 && (l->ulRights & MONI_RIGHT_WRITE) == 0) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDefineVarList() No access rights");
        r = PLCCOM_APPLICATION_LIST_DENIED;
    }
    setResult(r);
    if (r != PLCCOM_OK) {
        DeleteVarList(l);
        return nullptr;
    }
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-MONIDefineVarList() successful, hVarlist = 0x%p", static_cast<void *>(l));
    return l;
}

long V3Monitoring::DeleteVarList(void *pVarList)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    if (l == nullptr) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIDeleteVarList() iResult = %ld", static_cast<long>(PLCCOM_INVALID_PARAMETER));
        return PLCCOM_INVALID_PARAMETER;
    }
    // Also copes with a partly defined list, whose missing values and descriptors are null.
    for (RTS_UI64 i = 0; i < l->ulCount; i++)
        FreeEntry(l, i);
    delete[] l->ppValues;
    delete[] l->pEntries;
    delete[] l->pulDescLengths;
    delete[] l->ppDescriptors;
    delete l;
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-MONIDeleteVarList() successful");
    return PLCCOM_OK;
}

// Appends variables to a list. Unlike DefineVarList it keeps the list on a bad name: the list has
// grown, the failed entries stay in it without symbol, and later indexes count them.
long V3Monitoring::AddVars(void *pVarList, const char **ppszNames, RTS_UI64 ulCount, VarValue ***pppValues)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    if (l == nullptr || ppszNames == nullptr || ulCount == 0) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIAddVarsToVarList(): invalid parameters");
        return PLCCOM_FAILED;
    }
    if ((l->ulFlags & kListFlagEditable) == 0) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIAddVarsToVarList(): AddVarsToVarList called, but this is not supported by the PLC");
        return PLCCOM_NOT_SUPPORTED;
    }
    const RTS_UI64 first = l->ulCount;
    if (first + ulCount > MONI_MAX_ENTRIES || !Grow(l, first + ulCount))
        return PLCCOM_FAILED;
    long r = DefineEntries(l, ppszNames, first, ulCount);
    if (r == PLCCOM_OK)
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-MONIAddVarsToVarList(): AddVarsToVarList successfully done");
    // Given out on failure as well, because Grow has already replaced the array and the caller's
    // old pointer is dead.
    if (pppValues != nullptr)
        *pppValues = l->ppValues;
    return r;
}

// Removes the entries at the given ascending indexes. The value records of the others stay where
// they are, but their indexes move down.
long V3Monitoring::RemoveVars(void *pVarList, const RTS_UI64 *pulIndices, RTS_UI64 ulCount, VarValue ***pppValues)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    if (l == nullptr || pulIndices == nullptr || ulCount == 0)
        return PLCCOM_FAILED;
    if ((l->ulFlags & kListFlagEditable) == 0)
        return PLCCOM_NOT_SUPPORTED;
    // Going from the back keeps the indexes still to come valid: for 1 and 3, entry 3 goes first
    // and 1 is unaffected. Of a double index such as 2, 2 the second is skipped and the first
    // removes the entry once.
    for (RTS_UI64 k = ulCount; k-- > 0;) {
        const RTS_UI64 i = pulIndices[k];
        /* indexes beyond the list, or not ascending, are skipped rather than trusted */
        if (i >= l->ulCount || (k > 0 && pulIndices[k - 1] >= i))
            continue;
        FreeEntry(l, i);
        // The items contain the entry index, so those behind the gap are wrong now. The count
        // alone would not show it if as many entries were added again before the next read.
        l->itemEnds.clear();
        // Closes the gap in all four arrays. The last slot keeps a stale copy, but it lies beyond
        // the new ulCount, so it is neither used nor freed twice.
        for (RTS_UI64 j = i; j + 1 < l->ulCount; j++) {
            l->ppValues[j] = l->ppValues[j + 1];
            l->pEntries[j] = l->pEntries[j + 1];
            l->pulDescLengths[j] = l->pulDescLengths[j + 1];
            l->ppDescriptors[j] = l->ppDescriptors[j + 1];
        }
        l->ulCount--;
    }
    // Computed from scratch, since removing a restricted symbol can give rights back, which a
    // further AND could not. An emptied list has both.
    l->ulRights = MONI_RIGHT_READ | MONI_RIGHT_WRITE;
    for (RTS_UI64 i = 0; i < l->ulCount; i++)
        if (l->pEntries[i].pSymbol != nullptr)
            l->ulRights &= RightsOf(*l->pEntries[i].pSymbol);
    if (pppValues != nullptr)
        *pppValues = l->ppValues;
    if (l->ulRights == 0) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-RemoveVarsFromVarList(): No access rights");
        return PLCCOM_APPLICATION_LIST_DENIED;
    }
    m_link.Log(LOG_COM, 0, "CPLCComBase3: <-RemoveVarsFromVarList(): RemoveVarsFromVarList successfully done");
    return PLCCOM_OK;
}

// Copies the sizes of entries, with 0 for one without symbol; ulFlags is the first index. The
// array is addressed by the entry index too: with ulFlags 3 and ulSize 2, elements 3 and 4 are
// written, so it must reach that far.
long V3Monitoring::CopyIndices(void *pVarList, RTS_UI64 *pulArray, RTS_UI64 ulSize, RTS_UI64 ulFlags)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    if (l == nullptr || pulArray == nullptr)
        return PLCCOM_FAILED;
    for (RTS_UI64 i = ulFlags; i < ulFlags + ulSize && i < l->ulCount; i++)
        pulArray[i] = l->pEntries[i].pSymbol != nullptr ? l->pEntries[i].ulSize : 0;
    return PLCCOM_OK;
}

// Lends the list's own array. It stays valid until AddVars replaces it or the list is deleted.
long V3Monitoring::GetValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    if (l == nullptr || pppValues == nullptr || pulCount == nullptr)
        return PLCCOM_FAILED;
    *pppValues = l->ppValues;
    *pulCount = l->ulCount;
    return PLCCOM_OK;
}

long V3Monitoring::Send(void *pVarList, RTS_I32 *piDone)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    long r;
    if (l == nullptr || l->ulCount == 0)
        r = PLCCOM_INVALID_PARAMETER;
    else if ((l->ulRights & MONI_RIGHT_READ) == 0)
        r = PLCCOM_APPLICATION_LIST_DENIED;
    else {
        // The read below is complete when this method returns, so there is nothing to wait for.
        // The mark is set even if the read then fails.
        if (piDone != nullptr)
            *piDone = 1;
        r = Read(l);
    }
    if (r == PLCCOM_OK)
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-SendVarList successful=%ld", r);
    else
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-SendVarList failed: Result=%ld", r);
    return r;
}

// Begins a request: writes the session tag and opens the tag of the items. It leaves that tag
// open, and the caller must fill and end it.
RTS_RESULT V3Monitoring::StartItems(BTAG_WRITER *w, RTS_UI32 ulItemsTag)
{
    /* Tag 1: the application session and the DataGUID the requests are made under. */
    RTS_UI8 session[20] = {};
    if (m_pState != nullptr) {
        // The session id goes out in the device's byte order, the GUID as it was received. Without
        // state all 20 bytes are zero.
        const RTS_UI32 ulSession = m_link.Order32(m_pState->ulAppSession);
        memcpy(session, &ulSession, 4);
        memcpy(session + 4, &m_pState->dataGuid, 16);
    }
    RTS_RESULT r = V3ServiceLink::PutBytes(w, kTagSession, session, sizeof(session), BTAG_ALIGN_4);
    return r == ERR_OK ? BTagWriterStartTag(w, ulItemsTag, BTAG_ALIGN_4, 0) : r;
}

void V3Monitoring::EncodeReadItems(MoniVarList *l)
{
    const bool bSwapped = m_link.Swapped();
    // Valid as long as nothing cleared itemEnds and the byte order is the one encoded; repeated
    // reads of an unchanged list then reuse the bytes.
    if (l->itemEnds.size() == l->ulCount && l->bItemsSwapped == bSwapped)
        return;
    l->readItems.clear();
    l->itemEnds.assign(l->ulCount, 0);
    l->bItemsSwapped = bSwapped;
    for (RTS_UI64 i = 0; i < l->ulCount; i++) {
        const MoniEntry &e = l->pEntries[i];
        if (e.pSymbol != nullptr) {
            const RTS_UI16 code = SizeCode(e.ulSize);
            // The longest item: head 2, size 4, descriptor length 2 and a descriptor of up to 8
            // bytes.
            RTS_UI8 item[2 + 4 + 2 + 8];
            // Index in the low 14 bits, size code above: entry 5 with 4 bytes has the head 3 << 14
            // | 5 = 0xC005.
            const RTS_UI16 head = Order16(static_cast<RTS_UI16>((i & 0x3FFF) | (code << 14)));
            memcpy(item, &head, 2);
            RTS_UI32 n = 2;
            if (code == 0) {
                const RTS_UI32 size = m_link.Order32(e.ulSize);
                memcpy(item + n, &size, 4);
                n += 4;
            }
            const RTS_UI16 len = Order16(static_cast<RTS_UI16>(l->pulDescLengths[i]));
            memcpy(item + n, &len, 2);
            n += 2;
            memcpy(item + n, l->ppDescriptors[i], l->pulDescLengths[i]);
            n += static_cast<RTS_UI32>(l->pulDescLengths[i]);
            l->readItems.insert(l->readItems.end(), item, item + n);
        }
        // An entry without symbol repeats the end before it. Sizes 4, none and 8 with descriptors
        // of 6 bytes give items of 10, 0 and 14 bytes and the ends 10, 10, 24.
        l->itemEnds[i] = static_cast<RTS_UI32>(l->readItems.size());
    }
}

// Reads all values of the list, in as many requests as the buffers demand. A new round starts
// either where the request was full or where the device's reply stopped.
long V3Monitoring::Read(MoniVarList *l)
{
    for (RTS_UI64 i = 0; i < l->ulCount; i++)
        if (l->ppValues[i] != nullptr) {
            // Cleared before the first request, so a value the device does not deliver is not
            // taken for a current one.
            l->ppValues[i]->byValid = 0;
            l->ppValues[i]->ulTimeStamp = 0;
        }
    /* The items are encoded once; each request takes those of a run of entries that fits. */
    EncodeReadItems(l);
    const bool bSwapped = l->bItemsSwapped;
    RTS_UI64 start = 0;
    // Entry at which the last request was full; the start value matches no index.
    RTS_UI64 lastOverflow = ~0ull;
    for (;;) {
        bool bMore = false, bStuck = false;
        RTS_UI64 next = 0;
        long r = m_link.Exchange(MONI_GROUP, MONI_SERVICE_READ, [&](BTAG_WRITER *w) {
            RTS_RESULT rw = StartItems(w, kTagReadItems);
            if (rw != ERR_OK)
                return rw;
            /* The first entry whose item leaves less than the tag's tail free ends the request
               (entries without symbol have no item and never end it). */
            const RTS_UI64 base = start == 0 ? 0 : l->itemEnds[start - 1];
            // Expressed as an offset into readItems, so it can be compared with itemEnds directly.
            // With 100 bytes free and base 40 the room is 140, and entries ending at up to 124 are
            // taken, which leaves the 16 of the tail.
            const RTS_UI64 room = BTagWriterGetAvailableBuffer(w) + base;
            // The search by halves works because the ends never decrease.
            RTS_UI64 i = static_cast<RTS_UI64>(
                std::upper_bound(l->itemEnds.begin() + static_cast<long>(start), l->itemEnds.end(), room,
                                 [](RTS_UI64 limit, RTS_UI32 end) { return limit < end + static_cast<RTS_UI64>(kTagTail); }) -
                l->itemEnds.begin());
            while (i < l->ulCount && l->pEntries[i].pSymbol == nullptr)
                i++;
            // The items lie one behind the other, so the whole run is copied as one block from
            // base to the end of its last entry.
            const RTS_UI64 end = i == start ? base : l->itemEnds[i - 1];
            if (end > base)
                BTagWriterAppendBlob(w, l->readItems.data() + base, static_cast<RTS_UI32>(end - base));
            if (i < l->ulCount) {
                next = i;
                /* no progress (the first item of a request does not fit): nothing is sent */
                bMore = i != 0 && i != lastOverflow && i != start;
                bStuck = !bMore;
                lastOverflow = i;
            }
            BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
            return bStuck ? static_cast<RTS_RESULT>(ERR_BUFFERSIZE) : BTagWriterEndTag(w, kTagReadItems);
        });
        // Tested before r, because r then only reflects that the encoding was broken off.
        if (bStuck)
            return PLCCOM_BUFFER_SMALL;
        if (r != 0)
            return r == PLCCOM_BUFFER_SMALL ? r : PLCCOM_FAILED;
        if (!m_c.ReplyIs(MONI_GROUP, MONI_SERVICE_READ))
            return PLCCOM_FAILED;
        RTS_UI32 ulResult = 0;
        bool bAny = false;
        RTS_UI64 lastIndex = 0;
        long swapResult = PLCCOM_OK;
        RTS_RESULT rtc = ERR_OK;
        // One time for the whole reply, so its values share a time stamp.
        const RTS_UI64 now = SysTimeRtcGet(&rtc);
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.bNested || t.ulParent != 0xFFFFFFFFu)
                return;
            if (t.ulTag == kTagResult) {
                ulResult = m_link.ReadU32(t);
                return;
            }
            if (t.ulTag != kTagValues)
                return;
            RTS_UI32 pos = 0;
            /* the last two bytes of the content never start an item */
            while (t.ulSize >= 2 && pos + 2 < t.ulSize) {
                // Each item is a head, built as in the request, followed at once by the value; the
                // next head comes without fill.
                const RTS_UI16 head = TagContentU16(t.pData, t.ulSize, pos, bSwapped);
                const RTS_UI64 idx = head & 0x3FFFu;
                const RTS_UI16 code = head >> 14;
                // Entry 0 can only come first, so a later index 0 is the zero fill at the end of
                // the content. An index beyond the list ends the walk too, since the lengths that
                // follow could not be known.
                if ((idx == 0 && bAny) || idx >= l->ulCount)
                    break;
                const MoniEntry &e = l->pEntries[idx];
                // Code 0 carries no size in the reply; the length is then that of the entry.
                const RTS_UI32 len = code == 1 ? 1 : code == 2 ? 2 : code == 3 ? 4 : e.ulSize;
                // The value must lie within the tag and within the entry's buffer, otherwise the
                // rest of the content is dropped.
                if (pos + 2 + len > t.ulSize || len > e.ulSize)
                    break;
                VarValue *v = l->ppValues[idx];
                if (v != nullptr) {
                    memcpy(v->byData, t.pData + pos + 2, len);
                    /* Values in the host's order stay as they came; a type without known layout is
                       refused either way. */
                    if (e.bySwapSize > 1 && (bSwapped || !SwapKnown(e.ulTypeId))) {
                        // A refused type does not stop the walk. The error is kept, and after the
                        // reply it comes before the device's result.
                        long rs = SwapBytes(v->byData, e.ulTypeId, len, e.bySwapSize);
                        if (rs != 0)
                            swapResult = rs;
                    }
                    v->byValid = 1;
                    v->ulTimeStamp = now;
                }
                bAny = true;
                lastIndex = idx;
                pos += 2 + len;
            }
        });
        long result = swapResult != PLCCOM_OK ? swapResult : MapResult(ulResult);
        // Result 8 with values means the reply was cut short. If entries 0 to 99 were asked for
        // and the last one received is 59, the next request starts at 60. The comparison with
        // start makes sure each round gets further; otherwise the result becomes an error.
        if (ulResult == 8 && bAny && lastIndex + 1 < l->ulCount && lastIndex + 1 > start) {
            start = lastIndex + 1;
            continue;
        }
        if (result != PLCCOM_OK)
            return result;
        if (!bMore)
            return PLCCOM_OK;
        start = next;
    }
}

// Writes the values in as many requests as needed; null symbols are passed over. The checks run as
// each request is built, so an error at a later item leaves the values of earlier requests written
// on the device.
long V3Monitoring::Write(RTS_UI64 ulCount, const SymbolEntry *const *ppSymbols, const void *const *ppValues,
                         const RTS_UI64 *pulSizes)
{
    RTS_UI64 start = 0;
    RTS_UI64 lastOverflow = ~0ull;
    std::vector<RTS_UI8> scratch;
    for (;;) {
        bool bMore = false;
        RTS_UI64 next = 0;
        // The encoder can only return a RTS_RESULT, so the exact reason travels in this variable.
        long error = PLCCOM_OK;
        long r = m_link.Exchange(MONI_GROUP, MONI_SERVICE_WRITE, [&](BTAG_WRITER *w) {
            RTS_RESULT rw = StartItems(w, kTagWriteItems);
            if (rw != ERR_OK)
                return rw;
            for (RTS_UI64 i = start; i < ulCount; i++) {
                const SymbolEntry *s = ppSymbols[i];
                if (s == nullptr)
                    continue;
                // Sizes must match exactly. Without pulSizes the caller answers for each value
                // having the symbol's full size, which is read from its buffer below.
                if (pulSizes != nullptr && pulSizes[i] != s->ulSize) {
                    error = PLCCOM_SIZE_MISMATCH;
                    break;
                }
                if (s->ulSize >= m_c.BufferSize()) {
                    error = PLCCOM_BUFFER_SMALL;
                    break;
                }
                if (s->cAccess != 'b' && s->cAccess != 'w') {
                    error = PLCCOM_APPLICATION_LIST_DENIED;
                    break;
                }
                // Needs at most 3 + 7 + 19 = 29 bytes, 30 with the fill byte.
                RTS_UI8 desc[32];
                RTS_UI32 d = 0;
                desc[d++] = 0x15;
                desc[d++] = 0x0C;
                desc[d++] = 0x00;
                d += AddressBytes(*s, desc + d, sizeof(desc) - d);
                memcpy(desc + d, kWriteFixed, sizeof(kWriteFixed));
                d += sizeof(kWriteFixed);
                if ((d & 1u) != 0)
                    desc[d++] = 0;
                const RTS_UI32 size = static_cast<RTS_UI32>(s->ulSize);
                // Head, size field, value, descriptor length, descriptor and tail: 4 bytes with a
                // descriptor of 28 need 2 + 4 + 4 + 2 + 28 + 16 = 56.
                if (BTagWriterGetAvailableBuffer(w) < 2 + 4 + size + 2 + d + kTagTail) {
                    // The request goes out with the items before i, and i opens the next one. If i
                    // was already the first here, it will not fit at all, which is an error.
                    next = i;
                    bMore = i != 0 && i != lastOverflow && i != start;
                    if (!bMore)
                        error = PLCCOM_BUFFER_SMALL;
                    lastOverflow = i;
                    break;
                }
                /* The value is converted in a copy: the caller's buffer stays as it was given. */
                scratch.assign(static_cast<const RTS_UI8 *>(ppValues[i]), static_cast<const RTS_UI8 *>(ppValues[i]) + size);
                long rs = SwapBytes(scratch.data(), s->ulTypeId, size, s->bySwapSize);
                if (rs != 0) {
                    error = rs;
                    break;
                }
                // Unlike a read item the head holds neither index nor size code, so the size is
                // always written out.
                const RTS_UI16 zero = 0;
                const RTS_UI32 sizeOut = m_link.Order32(size);
                const RTS_UI16 len = Order16(static_cast<RTS_UI16>(d));
                BTagWriterAppendBlob(w, &zero, 2);
                BTagWriterAppendBlob(w, &sizeOut, 4);
                if (size != 0)
                    BTagWriterAppendBlob(w, scratch.data(), size);
                BTagWriterAppendBlob(w, &len, 2);
                BTagWriterAppendBlob(w, desc, d);
            }
            BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
            return error == PLCCOM_OK ? BTagWriterEndTag(w, kTagWriteItems) : static_cast<RTS_RESULT>(ERR_FAILED);
        });
        // Comes before r, which only shows the failure the encoder returned to break off.
        if (error != PLCCOM_OK)
            return error;
        if (r != 0)
            return r == PLCCOM_BUFFER_SMALL ? r : PLCCOM_FAILED;
        if (!m_c.ReplyIs(MONI_GROUP, MONI_SERVICE_WRITE))
            return PLCCOM_FAILED;
        // Stays 0 without a result tag, so such a reply counts as success.
        RTS_UI32 ulResult = 0;
        m_link.Walk([&](const ReplyTag3 &t) {
            if (!t.bNested && t.ulParent == 0xFFFFFFFFu && t.ulTag == kTagResult)
                ulResult = m_link.ReadU32(t);
        });
        const long result = MapResult(ulResult);
        if (result != PLCCOM_OK || !bMore)
            return result;
        start = next;
    }
}

// Writes one value per entry of the list, in list order. The count must equal the list's, and the
// write right must hold for the whole list, as it is checked before anything is sent.
long V3Monitoring::WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes)
{
    auto *l = static_cast<MoniVarList *>(pVarList);
    long r;
    if (l == nullptr || ppValues == nullptr)
        r = PLCCOM_INVALID_PARAMETER;
    else if (l->ulCount != ulCount)
        r = PLCCOM_SIZE_MISMATCH;
    else if ((l->ulRights & MONI_RIGHT_WRITE) == 0)
        r = PLCCOM_APPLICATION_LIST_DENIED;
    else {
        std::vector<const SymbolEntry *> symbols(ulCount);
        for (RTS_UI64 i = 0; i < ulCount; i++)
            symbols[i] = l->pEntries[i].pSymbol;
        r = Write(ulCount, symbols.data(), ppValues, pulSizes);
    }
    if (r == PLCCOM_OK)
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-MONIWriteVarList() successful");
    else
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIWriteVarList() failed: Result=%ld", r);
    return r;
}

long V3Monitoring::WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                             const RTS_UI64 *pulSizes)
{
    long r;
    if (ppszNames == nullptr || ppValues == nullptr) {
        r = PLCCOM_INVALID_PARAMETER;
    } else {
        // The same way without a list: the names are looked up here, and Write checks the rights
        // symbol by symbol. A name not found becomes a null symbol, which Write passes over.
        std::vector<const SymbolEntry *> symbols(ulCount);
        for (RTS_UI64 i = 0; i < ulCount; i++)
            symbols[i] = FindSymbol(ppszNames[i]);
        r = Write(ulCount, symbols.data(), ppValues, pulSizes);
    }
    if (r == PLCCOM_OK)
        m_link.Log(LOG_COM, 0, "CPLCComBase3: <-MONIWriteVars() successful");
    else
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIWriteVars() failed: iResult=%ld", r);
    return r;
}
