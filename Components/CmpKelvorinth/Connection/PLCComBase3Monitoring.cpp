// Monitoring symbols: the application's symbol file found on the host, or fetched from the
// controller into a cache beside the configured symbol path, parsed in monitoring mode, the
// application login that gives the session and DataGUID of the monitoring requests, the project
// check, and the byte swap of monitoring values by type code.
#include "PLCComBase3Monitoring.h"
#include "LogClasses.h"
#include "PlcConfig.h"
#include "SymbolFileGuard.h"
#include "SysFile.h"
#include "wire/TagContent.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <new>

namespace {

constexpr RTS_UI16 kGroupApp = 2;
constexpr RTS_UI16 kServiceAppInfo = 41;
constexpr RTS_UI16 kResultNoApplication = 0x501;
constexpr RTS_UI64 kKindMask = 0xF0000u; /* the node flags above it do not change the layout */
constexpr RTS_UI64 kKindPlain = 0;
constexpr RTS_UI64 kKindArray = 0x20000u;
constexpr RTS_UI64 kKindEnum = 0x80000u;
constexpr RTS_UI64 kTypeNone = 19;
constexpr RTS_UI64 kTypeWString = 23;
constexpr RTS_UI64 kTypeBit = 25;

/* The part after the last '/' or '\'. */
std::string FileNamePart(const char *psz)
{
    const char *p = psz;
    for (const char *q = psz; *q != '\0'; q++)
        if (*q == '/' || *q == '\\')
            p = q + 1;
    return p;
}

/* A name that becomes part of a host path: no separators, no parent steps, not empty. */
bool UsableFileName(const std::string &name)
{
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

/* Size of a candidate inside the symbol base directory (0: missing, empty or outside); its
   canonical path goes to canonical. */
RTS_UI64 ConfinedSize(const std::string &candidate, std::string &canonical)
{
    char out[PATH_MAX] = {};
    canonical.clear();
    if (SymbolFileConfine(candidate.c_str(), out, sizeof(out)) != SymbolFilePlace::Inside)
        return 0;
    RTS_RESULT r = ERR_FAILED;
    RTS_UI64 size = SysFileGetSize(out, &r);
    if (r != ERR_OK)
        return 0;
    canonical = out;
    return size;
}

} // namespace

MoniState *CPLCComBase3::Moni()
{
    if (m_pMoni == nullptr)
        m_pMoni = new (std::nothrow) MoniState;
    return m_pMoni;
}

void CPLCComBase3::MONIFree()
{
    if (m_pMoni == nullptr)
        return;
    if (m_pMoni->pParser != nullptr) {
        m_pMoni->pParser->FreeNodeList();
        m_pMoni->pParser->FreeTypeList();
        delete m_pMoni->pParser;
    }
    delete m_pMoni;
    m_pMoni = nullptr;
}

long CPLCComBase3::MONILoadSymbols()
{
    Log(LOG_COM, 0, "CPLCComBase3: ->MONILoadSymbols()");
    MoniState *m = Moni();
    if (m == nullptr)
        return LogExit("MONILoadSymbols", PLCCOM_NO_MEMORY);
    const bool bAppGiven = m_bApplicationNameGiven != 0 && m_pszApplicationName != nullptr;
    if (bAppGiven && m_pszSymbolFilePath == nullptr)
        return LogExit("MONILoadSymbols", PLCCOM_INVALID_PARAMETER);
    if (m->pParser != nullptr)
        MONIDeleteSymbols();

    /* Names from outside become parts of host paths: they must stay names. */
    const std::string project = m_pszProjectName != nullptr ? FileNamePart(m_pszProjectName) : std::string();
    if ((m_pszProjectName != nullptr && !UsableFileName(project)) ||
        (bAppGiven && !UsableFileName(m_pszApplicationName))) {
        Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: project or application name is no usable file name");
        return LogExit("MONILoadSymbols", PLCCOM_INVALID_PARAMETER);
    }
    const std::string dir = m_pszSymbolFilePath != nullptr ? m_pszSymbolFilePath : "";

    /* A local file first. */
    std::string canonical;
    m->path.clear();
    if (!bAppGiven || m_pszSymbolFilePath == nullptr) {
        if (m_pszSymbolFilePath != nullptr && m_pszProjectName != nullptr && ConfinedSize(dir + project, canonical) > 0)
            m->path = canonical;
        else if (m_pszProjectName != nullptr && ConfinedSize(m_pszProjectName, canonical) > 0)
            m->path = canonical;
    } else {
        const std::string candidate = dir + (m_pszProjectName != nullptr ? project : std::string(m_pszApplicationName) + ".xml");
        if (ConfinedSize(candidate, canonical) > 0)
            m->path = canonical;
    }

    if (m->path.empty()) {
        if (!bAppGiven) {
            Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: Unable to open symbol configuration file");
            return LogExit("MONILoadSymbols", PLCCOM_NO_SYMBOLS_READ);
        }
        RTS_I32 iStatus = 0;
        if (GetApplicationStatus(&iStatus, m_pszApplicationName) != 0) {
            Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: Application %s not available on PLC", m_pszApplicationName);
            return LogExit("MONILoadSymbols", PLCCOM_NO_SYMBOLS_READ);
        }
        const std::string app = m_pszApplicationName;
        const std::string cache = dir + (m_pszProjectName != nullptr ? project : app + ".xml");
        RTS_I32 iResult = -1;
        long r = UploadFile((app + ".xml").c_str(), cache.c_str(), &iResult, 1);
        if (r == 0 && iResult != 0)
            r = UploadFile(("$PlcLogic$/" + app + "/" + app + ".xml").c_str(), cache.c_str(), &iResult, 1);
        if (r == 0 && iResult == 0) {
            if (ConfinedSize(cache, canonical) > 0) {
                m->path = canonical;
            } else if (canonical.empty()) {
                /* fetched, but not where symbol files may lie: it is not kept */
                SysFileDelete(cache.c_str());
                Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: symbol file %s lies outside the symbol file directory",
                    cache.c_str());
            }
        }
    }
    if (m->path.empty()) {
        Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: no symbol file found");
        return LogExit("MONILoadSymbols", PLCCOM_NO_SYMBOLS_READ);
    }

    Log(LOG_COM, 0, "CPLCComBase3::MONILoadSymbols: symbol file %s is used", m->path.c_str());
    m->pParser = new (std::nothrow) CXmlSymbolParser(m->path.c_str(), 1, 0, 0);
    if (m->pParser == nullptr)
        return LogExit("MONILoadSymbols", PLCCOM_NO_MEMORY);
    char *pszAppName = nullptr;
    RTS_GUID *pFileGuid = nullptr;
    RTS_UI64 ulTotal = 0;
    long r = m->pParser->Parse(&m->pSymbols, &m->ulNumSymbols, &m->pTypes, &m->ulNumTypes, &pszAppName, &pFileGuid,
                               &m->ppszAddresses, &ulTotal);
    const std::string path = m->path;
    if (r != 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: XmlParser failed with result %ld", r);
        if (bAppGiven) {
            SysFileDelete(path.c_str());
            Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: Corrupt cached symbol file deleted - check symbol file content on PLC");
        }
        MONIDeleteSymbols();
        return LogExit("MONILoadSymbols", PLCCOM_NO_SYMBOLS_READ);
    }
    if (bAppGiven && pFileGuid == nullptr) {
        SysFileDelete(path.c_str());
        Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: Cached symbol file without DataGUID deleted");
    }
    Log(LOG_COM, 0, "CPLCComBase3::MONILoadSymbols: %ld symbols read by XML parser", static_cast<long>(m->ulNumSymbols));

    const std::string loginApp = pszAppName != nullptr ? pszAppName : (bAppGiven ? m_pszApplicationName : "");
    RTS_GUID code{};
    r = AppLogin(loginApp.c_str(), &m->ulAppSession, &code, &m->dataGuid);
    if (r != 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: ApplicationLogin for application %s failed with result %ld",
            loginApp.c_str(), r);
        MONIDeleteSymbols();
        return LogExit("MONILoadSymbols", r);
    }
    m->bSession = true;
    if (pFileGuid == nullptr || memcmp(pFileGuid, &m->dataGuid, sizeof(RTS_GUID)) == 0) {
        if (!bAppGiven)
            m->symbolAppName = loginApp;
        return LogExit("MONILoadSymbols", PLCCOM_OK);
    }
    Log(LOG_ERROR, 0, "CPLCComBase3::MONILoadSymbols: DataGUID mismatch");
    if (bAppGiven)
        SysFileDelete(path.c_str());
    MONIDeleteSymbols();
    return LogExit("MONILoadSymbols", PLCCOM_PROJECT_CHANGED);
}

long CPLCComBase3::MONIDeleteSymbols()
{
    long r = PLCCOM_OK;
    MoniState *m = m_pMoni;
    if (m != nullptr) {
        if (m->bSession)
            r = AppLogout(m->ulAppSession);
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
        m->pSymbols = nullptr;
        m->ulNumSymbols = 0;
        m->pTypes = nullptr;
        m->ulNumTypes = 0;
        m->ppszAddresses = nullptr;
    }
    Log(LOG_COM, 0, "CPLCComBase3: <-MONIDeleteSymbols() result = %ld", r);
    return r;
}

long CPLCComBase3::MONIGetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols)
{
    if (pulNumOfSymbols == nullptr || ppSymbols == nullptr)
        return PLCCOM_FAILED;
    if (m_pMoni == nullptr || m_pMoni->ulNumSymbols == 0)
        LoadSymbols();
    if (m_pMoni == nullptr || m_pMoni->ulNumSymbols == 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIGetSymbols() No symbols");
        return PLCCOM_NO_SYMBOLS_READ;
    }
    *ppSymbols = m_pMoni->pSymbols;
    *pulNumOfSymbols = m_pMoni->ulNumSymbols;
    return PLCCOM_OK;
}

long CPLCComBase3::MONIGetTypes(PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes)
{
    if (pulNumOfTypes == nullptr || ppTypes == nullptr)
        return PLCCOM_FAILED;
    if (m_pMoni == nullptr || m_pMoni->ulNumTypes == 0)
        LoadSymbols();
    if (m_pMoni == nullptr || m_pMoni->ulNumTypes == 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-MONIGetTypes() No types");
        return PLCCOM_NO_SYMBOLS_READ;
    }
    *ppTypes = m_pMoni->pTypes;
    *pulNumOfTypes = m_pMoni->ulNumTypes;
    return PLCCOM_OK;
}

long CPLCComBase3::MONIGetSymbolAddress(RTS_UI64 ulIndex, char *pszBuffer, RTS_I64 lLength)
{
    if (m_pMoni == nullptr || pszBuffer == nullptr || lLength <= 0 || ulIndex >= m_pMoni->ulNumSymbols ||
        m_pMoni->ppszAddresses == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    memset(pszBuffer, 0, static_cast<size_t>(lLength));
    const char *psz = m_pMoni->ppszAddresses[ulIndex];
    if (psz != nullptr)
        strncpy(pszBuffer, psz, static_cast<size_t>(lLength) - 1);
    return PLCCOM_OK;
}

long CPLCComBase3::MONIExpandSymbol(const char *, SymbolEntry **, RTS_UI64 *) { return PLCCOM_UNKNOWN_TYPE; }

long CPLCComBase3::MONIReleaseExpandedSymbols(SymbolEntry *) { return PLCCOM_FAILED; }

long CPLCComBase3::MONICheckProjectIds()
{
    const char *pszApp = nullptr;
    if (m_bApplicationNameGiven != 0 && m_pszApplicationName != nullptr)
        pszApp = m_pszApplicationName;
    else if (m_pMoni != nullptr && !m_pMoni->symbolAppName.empty())
        pszApp = m_pMoni->symbolAppName.c_str();
    if (pszApp == nullptr) {
        Log(LOG_COM, 0, "CPLCComBase3: ->MONICheckProjectIds(): m_pszSymbolAppName = NULL");
        return PLCCOM_FAILED;
    }
    long r = ExchangeService(kGroupApp, kServiceAppInfo, [&](BTAG_WRITER *w) {
        RTS_RESULT rw = BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4, 0);
        if (rw == ERR_OK)
            rw = PutString(w, 0x10, pszApp, BTAG_ALIGN_4_OFFSET_2);
        return rw == ERR_OK ? BTagWriterEndTag(w, 0x81) : rw;
    });
    if (r != 0)
        return PLCCOM_FAILED;
    long result = PLCCOM_OK;
    bool bGuids = false;
    RTS_GUID dataGuid{};
    WalkReply([&](const ReplyTag3 &t) {
        if (t.ulParent == 0x87 && t.ulTag == 9 && !t.bNested && t.ulSize >= 32) {
            /* the code GUID, then the data GUID */
            TagContentGuid(t.pData, t.ulSize, sizeof(RTS_GUID), &dataGuid);
            bGuids = true;
        } else if (t.ulTag == PLCCOM3_TAG_ERROR && !t.bNested) {
            const RTS_UI16 e = ReadU16(t);
            if (e == kResultNoApplication)
                result = PLCCOM_NO_SYMBOLS_READ;
            else if (e != 0)
                result = PLCCOM_FAILED;
        }
    });
    if (result == PLCCOM_OK && bGuids && m_pMoni != nullptr &&
        memcmp(&dataGuid, &m_pMoni->dataGuid, sizeof(RTS_GUID)) != 0)
        result = PLCCOM_PROJECT_CHANGED;
    return result;
}

bool MoniSwapKnown(RTS_UI64 ulTypeCode)
{
    const RTS_UI64 kind = ulTypeCode & kKindMask;
    const RTS_UI64 base = ulTypeCode & 0xFFFFu;
    return (kind == kKindArray && base != kTypeNone && base != kTypeBit) || kind == kKindPlain || kind == kKindEnum;
}

long CPLCComBase3::MONISwapBytes(void *pValue, RTS_UI64 ulTypeCode, RTS_UI64 ulLength, RTS_UI8 byElementSize)
{
    if (byElementSize <= 1)
        return PLCCOM_OK;
    const RTS_UI64 kind = ulTypeCode & kKindMask;
    const RTS_UI64 base = ulTypeCode & 0xFFFFu;
    if (kind == kKindArray && MoniSwapKnown(ulTypeCode)) {
        SwapArray(pValue, byElementSize, ulLength / byElementSize);
        return PLCCOM_OK;
    }
    if (kind == kKindPlain || kind == kKindEnum) {
        if (base == kTypeWString)
            SwapArray(pValue, byElementSize, ulLength / byElementSize);
        else if (ulLength >= byElementSize)
            SwapBytes(pValue, byElementSize);
        return PLCCOM_OK;
    }
    Log(LOG_ERROR, 0, "CPLCComBase3::MONISwapBytes: ulIECTypeID=%08lX not supported", static_cast<unsigned long>(ulTypeCode));
    return PLCCOM_NOT_SUPPORTED;
}
