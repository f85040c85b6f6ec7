// Configuration records: defaults and release, the device-parameter getters, the path splitter
// and the case-insensitive comparison the symbol lists are sorted by.
#include "PlcConfig.h"
#include "CMUtils.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void FreeText(char *&psz)
{
    free(psz);
    psz = nullptr;
}

// strncpy fills the rest of the buffer with zeros but adds no terminator to a text that fills it,
// hence the explicit last byte. ulSize must be at least 1, which the getters check first. "1210"
// into 3 bytes gives "12".
void CopyCut(const char *pszSrc, char *pszBuffer, RTS_UI64 ulSize)
{
    strncpy(pszBuffer, pszSrc, ulSize);
    pszBuffer[ulSize - 1] = '\0';
}

/* Unsigned digits of a base; stops at the first character that does not fit. */
RTS_UI64 ReadUnsigned(const char *p, int base)
{
    // Overflow wraps modulo 2^64 instead of stopping, and a text without a fitting digit gives 0.
    // "1F" in base 16 gives 1 * 16 + 15 = 31; "19" in base 8 stops at the 9 and gives 1.
    RTS_UI64 v = 0;
    for (;; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        if (d >= base)
            break;
        v = v * static_cast<RTS_UI64>(base) + static_cast<RTS_UI64>(d);
    }
    return v;
}

/* A copy of a text that is set and not empty; null otherwise. */
char *DupSet(const char *psz) { return (psz != nullptr && psz[0] != '\0') ? strdup(psz) : nullptr; }

RTS_WCHAR *DupWide(const RTS_WCHAR *pwsz)
{
    if (pwsz == nullptr)
        return nullptr;
    size_t n = CMUtlwstrlen(pwsz) + 1;
    auto *p = static_cast<RTS_WCHAR *>(malloc(n * sizeof(RTS_WCHAR)));
    memcpy(p, pwsz, n * sizeof(RTS_WCHAR));
    return p;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Only 'A' to 'Z' fold: the bytes count as signed, as the sort order of symbol lists expects, and
   no locale call sees a byte of 0x80 or above. */
int LowerSigned(char c)
{
    // 'Q' becomes 'q', while the byte 0xC4 counts as -60 and so sorts before every ASCII
    // character. Changing this order would break lists already sorted by it.
    int v = static_cast<signed char>(c);
    return (v >= 'A' && v <= 'Z') ? v + ('a' - 'A') : v;
}

/* Writes n bytes of a part and its terminator when they fit; else leaves the buffer empty. */
bool PutPart(char *pszBuffer, RTS_SIZE nSize, const char *pszPart, size_t n)
{
    // A null buffer means the caller does not want this part, so it counts as success.
    if (pszBuffer == nullptr)
        return true;
    if (nSize == 0)
        return false;
    // The terminator needs a byte of its own, so a part of exactly nSize bytes does not fit.
    if (n >= nSize) {
        pszBuffer[0] = '\0';
        return false;
    }
    memcpy(pszBuffer, pszPart, n);
    pszBuffer[n] = '\0';
    return true;
}

} // namespace

extern "C" {

// Overwrites the pointers without releasing them, so it is meant for raw memory such as a fresh
// malloc block. On a filled record it would leak the texts; GatewayConnectionFree has to run first
// there.
void GatewayConnectionInit(GatewayConnection *pGwc)
{
    if (pGwc == nullptr)
        return;
    pGwc->pszDeviceName = pGwc->pszAddress = pGwc->pszPassword = nullptr;
    pGwc->ulPort = 1210;
}

void GatewayConnectionFree(GatewayConnection *pGwc)
{
    if (pGwc == nullptr)
        return;
    FreeText(pGwc->pszDeviceName);
    FreeText(pGwc->pszAddress);
    FreeText(pGwc->pszPassword);
}

// Like GatewayConnectionInit, this is for raw memory and releases nothing. All texts and the
// gateway record start as null, so a record can go straight from here to PlcConfigFree or serve as
// the target of PlcConfigCopy.
void PlcConfigInit(PlcConfig *pCfg)
{
    if (pCfg == nullptr)
        return;
    memset(pCfg, 0, sizeof(*pCfg));
    pCfg->it = IT_YOVA;
    pCfg->bActive = 1;
    pCfg->bLogin = 1;
    pCfg->ulTimeout = 10000;
    pCfg->ulNumTries = 3;
    pCfg->ulReconnectTime = 20000;
    pCfg->ulLogFilter = 15;
}

// The texts and the gateway record belong to the configuration and must come from malloc or
// strdup, since they end in free. Each pointer becomes null afterwards, so a second call does
// nothing.
void PlcConfigFree(PlcConfig *pCfg)
{
    if (pCfg == nullptr)
        return;
    FreeText(pCfg->pszName);
    FreeText(pCfg->pszProjectName);
    FreeText(pCfg->pszHwType);
    FreeText(pCfg->pszDllDirectory);
    if (pCfg->gwc != nullptr) {
        GatewayConnectionFree(pCfg->gwc);
        free(pCfg->gwc);
        pCfg->gwc = nullptr;
    }
}

RTS_I32 GatewayConnectionCopy(GatewayConnection *pDst, const GatewayConnection *pSrc)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 0;
    if (pDst == pSrc)
        return 1; /* releasing first would lose the source */
    // The destination must have been initialised or filled before, because its old pointers are
    // released here. Uninitialised memory would hand random addresses to free.
    GatewayConnectionFree(pDst);
    pDst->pszDeviceName = DupSet(pSrc->pszDeviceName);
    pDst->pszAddress = DupSet(pSrc->pszAddress);
    pDst->pszPassword = DupSet(pSrc->pszPassword);
    pDst->ulPort = pSrc->ulPort;
    return 1;
}

RTS_I32 PlcConfigCopy(PlcConfig *pDst, const PlcConfig *pSrc)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 0;
    if (pDst == pSrc)
        return 1;
    // This has to come before the structure assignment: afterwards the old pointers would be lost,
    // and the release would hit the texts of the source instead.
    PlcConfigFree(pDst);
    *pDst = *pSrc; /* every scalar; the pointers are replaced below */
    pDst->pszName = DupSet(pSrc->pszName);
    pDst->pszHwType = DupSet(pSrc->pszHwType);
    pDst->pszProjectName = DupSet(pSrc->pszProjectName);
    pDst->pszDllDirectory = DupSet(pSrc->pszDllDirectory);
    pDst->gwc = nullptr;
    if (pSrc->gwc != nullptr) {
        pDst->gwc = static_cast<GatewayConnection *>(malloc(sizeof(GatewayConnection)));
        // malloc leaves the memory undefined and GatewayConnectionCopy begins by releasing its
        // destination, so the pointers must be set to null first.
        GatewayConnectionInit(pDst->gwc);
        GatewayConnectionCopy(pDst->gwc, pSrc->gwc);
    }
    return 1;
}

// Zeroes the record without freeing anything. Use it on a new description; one that already owns
// texts or parameters needs PlcDeviceDescFree.
void PlcDeviceDescClear(PlcDeviceDesc *pDesc)
{
    if (pDesc != nullptr)
        memset(pDesc, 0, sizeof(*pDesc));
}

void ParameterValueFree(ParameterValue *pValue)
{
    if (pValue == nullptr)
        return;
    // iType tells which union member is in use, so it must not be changed before the old value is
    // released. For the numeric types there is nothing to free, and the value stays as it is.
    if (pValue->iType == PARAM_TYPE_STRING)
        FreeText(pValue->v.psz);
    else if (pValue->iType == PARAM_TYPE_WSTRING) {
        free(pValue->v.pwsz);
        pValue->v.pwsz = nullptr;
    }
}

void DeviceParameterFree(DeviceParameter *pParam)
{
    if (pParam == nullptr)
        return;
    FreeText(pParam->pszParameter);
    if (pParam->pValue != nullptr) {
        ParameterValueFree(pParam->pValue);
        free(pParam->pValue);
        pParam->pValue = nullptr;
    }
}

void PlcDeviceDescFree(PlcDeviceDesc *pDesc)
{
    if (pDesc == nullptr)
        return;
    FreeText(pDesc->pszName);
    FreeText(pDesc->pszInstance);
    FreeText(pDesc->pszProject);
    // The null test covers a description whose count is set although it has no array. The contents
    // of each entry go first, then the array that holds them.
    for (RTS_UI64 i = 0; i < pDesc->ulNumParams && pDesc->pParams != nullptr; i++)
        DeviceParameterFree(&pDesc->pParams[i]);
    free(pDesc->pParams);
    pDesc->pParams = nullptr;
    pDesc->ulNumParams = 0;
}

RTS_I32 ParameterValueCopy(ParameterValue *pDst, const ParameterValue *pSrc)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 0;
    if (pDst == pSrc)
        return 1;
    ParameterValueFree(pDst);
    pDst->iType = pSrc->iType;
    switch (pSrc->iType) {
    // Both types fill the whole 64-bit union, so copying through ui64 keeps every bit, including
    // the sign of an INT.
    case PARAM_TYPE_INT:
    case PARAM_TYPE_UI64:
        pDst->v.ui64 = pSrc->v.ui64;
        break;
    case PARAM_TYPE_UI32:
        // ui32 covers only half of the union. Clearing all 64 bits first keeps remains of an
        // earlier value out of the other half.
        pDst->v.ui64 = 0;
        pDst->v.ui32 = pSrc->v.ui32;
        break;
    case PARAM_TYPE_STRING:
        // Unlike DupSet, this keeps an empty text as an empty text. A parameter set to ""
        // therefore still supplies its value through GetDeviceParamString, where a null text would
        // lead to the default.
        pDst->v.psz = pSrc->v.psz != nullptr ? strdup(pSrc->v.psz) : nullptr;
        break;
    case PARAM_TYPE_WSTRING:
        pDst->v.pwsz = DupWide(pSrc->v.pwsz);
        break;
    default:
        break;
    }
    return 1;
}

RTS_I32 DeviceParameterCopy(DeviceParameter *pDst, const DeviceParameter *pSrc)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 0;
    if (pDst == pSrc)
        return 1;
    DeviceParameterFree(pDst);
    pDst->ulParamId = pSrc->ulParamId;
    pDst->pszParameter = pSrc->pszParameter != nullptr ? strdup(pSrc->pszParameter) : nullptr;
    // The destination gets a value record even when the source has none; its type is then 0, which
    // no getter accepts. The zeroed memory also matters to ParameterValueCopy, which first
    // releases what iType describes and finds nothing to free for type 0.
    pDst->pValue = static_cast<ParameterValue *>(calloc(1, sizeof(ParameterValue)));
    if (pSrc->pValue != nullptr)
        ParameterValueCopy(pDst->pValue, pSrc->pValue);
    return 1;
}

RTS_I32 PlcDeviceDescCopy(PlcDeviceDesc *pDst, const PlcDeviceDesc *pSrc)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 0;
    if (pDst == pSrc)
        return 1;
    PlcDeviceDescFree(pDst);
    pDst->pszName = DupSet(pSrc->pszName);
    pDst->pszInstance = DupSet(pSrc->pszInstance);
    pDst->pszProject = DupSet(pSrc->pszProject);
    if (pSrc->ulNumParams > 0 && pSrc->pParams != nullptr) {
        // The entries must start as zeros because DeviceParameterCopy releases each destination
        // before filling it. Without an array in the source, the count stays at the 0 that
        // PlcDeviceDescFree left, whatever count the source carries.
        pDst->pParams = static_cast<DeviceParameter *>(calloc(pSrc->ulNumParams, sizeof(DeviceParameter)));
        for (RTS_UI64 i = 0; i < pSrc->ulNumParams; i++)
            DeviceParameterCopy(&pDst->pParams[i], &pSrc->pParams[i]);
        pDst->ulNumParams = pSrc->ulNumParams;
    }
    return 1;
}

void PlcDeviceDescRemoveParam(const char *pszName, PlcDeviceDesc *pDesc)
{
    if (pszName == nullptr || pDesc == nullptr || pDesc->pParams == nullptr)
        return;
    /* The entries stay in order; the array shrinks in place and is freed when it empties. */
    RTS_UI64 kept = 0;
    // kept never runs ahead of i, so an entry only moves to its own place or an earlier one.
    // Removing B from A, B, C frees B, moves C to index 1 and leaves a count of 2. The plain copy
    // hands over the pointers; the stale slot behind the count must not be freed again. pszName
    // must not be the text of an entry itself, since that text may be freed while the loop still
    // compares with it.
    for (RTS_UI64 i = 0; i < pDesc->ulNumParams; i++) {
        DeviceParameter &p = pDesc->pParams[i];
        if (p.pszParameter != nullptr && strcmp(p.pszParameter, pszName) == 0)
            DeviceParameterFree(&p);
        else
            pDesc->pParams[kept++] = p;
    }
    pDesc->ulNumParams = kept;
    if (kept == 0) {
        free(pDesc->pParams);
        pDesc->pParams = nullptr;
    }
}

// The first parameter with the name decides: if its value is missing or is neither an INT nor a
// text, the default is returned and later entries of the same name are not tried.
RTS_I64 GetDeviceParamInt(const char *pszName, RTS_I64 lDefault, const PlcDeviceDesc *pDesc)
{
    if (pszName == nullptr || pDesc == nullptr || pDesc->pParams == nullptr)
        return lDefault;
    for (RTS_UI64 i = 0; i < pDesc->ulNumParams; i++) {
        const DeviceParameter &p = pDesc->pParams[i];
        if (p.pszParameter == nullptr || strcmp(p.pszParameter, pszName) != 0)
            continue;
        if (p.pValue == nullptr)
            return lDefault;
        if (p.pValue->iType == PARAM_TYPE_INT)
            return p.pValue->v.i64;
        if (p.pValue->iType != PARAM_TYPE_STRING || p.pValue->v.psz == nullptr)
            return lDefault;
        const char *t = p.pValue->v.psz;
        // The prefix selects the base: "16#1F" gives 31, "8#17" gives 15 and "2#101" gives 5.
        // Other texts are read as decimal with an optional sign, up to the first character that
        // does not fit, so "12ab" gives 12. A text without digits gives 0, not the default.
        if (strncmp(t, "16#", 3) == 0)
            return static_cast<RTS_I64>(ReadUnsigned(t + 3, 16));
        if (strncmp(t, "8#", 2) == 0)
            return static_cast<RTS_I64>(ReadUnsigned(t + 2, 8));
        if (strncmp(t, "2#", 2) == 0)
            return static_cast<RTS_I64>(ReadUnsigned(t + 2, 2));
        return static_cast<RTS_I64>(strtoll(t, nullptr, 10));
    }
    return lDefault;
}

// An invalid argument returns 0 with the buffer untouched, whereas a parameter that is not found
// returns 0 with the default in the buffer. Entries of the right name but without a usable value
// are passed over, so a later one of the same name can still supply the text.
RTS_I32 GetDeviceParamString(const char *pszName, const char *pszDefault, char *pszBuffer, RTS_UI64 ulSize,
                             const PlcDeviceDesc *pDesc)
{
    if (pszName == nullptr || pszDefault == nullptr || pszBuffer == nullptr || ulSize == 0 || pDesc == nullptr)
        return 0;
    for (RTS_UI64 i = 0; pDesc->pParams != nullptr && i < pDesc->ulNumParams; i++) {
        const DeviceParameter &p = pDesc->pParams[i];
        if (p.pszParameter == nullptr || strcmp(p.pszParameter, pszName) != 0 || p.pValue == nullptr)
            continue;
        if (p.pValue->iType == PARAM_TYPE_STRING && p.pValue->v.psz != nullptr) {
            CopyCut(p.pValue->v.psz, pszBuffer, ulSize);
            return 1;
        }
        if (p.pValue->iType == PARAM_TYPE_WSTRING && p.pValue->v.pwsz != nullptr) {
            CMUtlWToStr(p.pValue->v.pwsz, pszBuffer, ulSize);
            pszBuffer[ulSize - 1] = '\0';
            return 1;
        }
        if (p.pValue->iType == PARAM_TYPE_INT) {
            char text[32];
            snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(p.pValue->v.i64));
            CopyCut(text, pszBuffer, ulSize);
            return 1;
        }
    }
    CopyCut(pszDefault, pszBuffer, ulSize);
    return 0;
}

// ulSize counts wide units, not bytes. Numeric parameters are not converted here: an INT entry is
// passed over and the default is used, while GetDeviceParamString would print it.
RTS_I32 GetDeviceParamWString(const char *pszName, const RTS_WCHAR *pwszDefault, RTS_WCHAR *pwszBuffer,
                              RTS_UI64 ulSize, const PlcDeviceDesc *pDesc)
{
    if (pszName == nullptr || pwszDefault == nullptr || pwszBuffer == nullptr || ulSize == 0 || pDesc == nullptr)
        return 0;
    for (RTS_UI64 i = 0; pDesc->pParams != nullptr && i < pDesc->ulNumParams; i++) {
        const DeviceParameter &p = pDesc->pParams[i];
        if (p.pszParameter == nullptr || strcmp(p.pszParameter, pszName) != 0 || p.pValue == nullptr)
            continue;
        if (p.pValue->iType == PARAM_TYPE_STRING && p.pValue->v.psz != nullptr) {
            CMUtlStrToW(p.pValue->v.psz, pwszBuffer, ulSize);
            pwszBuffer[ulSize - 1] = 0;
            return 1;
        }
        if (p.pValue->iType == PARAM_TYPE_WSTRING && p.pValue->v.pwsz != nullptr) {
            CMUtlwstrncpy(pwszBuffer, ulSize, p.pValue->v.pwsz, ulSize - 1);
            pwszBuffer[ulSize - 1] = 0;
            return 1;
        }
    }
    CMUtlwstrncpy(pwszBuffer, ulSize, pwszDefault, ulSize - 1);
    pwszBuffer[ulSize - 1] = 0;
    return 0;
}

RTS_RESULT SplitFilePath(const char *pszPath, char *pszDrive, RTS_SIZE nDriveSize, char *pszDir, RTS_SIZE nDirSize,
                         char *pszFile, RTS_SIZE nFileSize, char *pszExt, RTS_SIZE nExtSize)
{
    if (pszPath == nullptr || pszPath[0] == '\0')
        return ERR_OK;
    // For "C:\data\plc.ini" the drive is "C:", the directory "\data\" with both separators, and
    // the file name "plc.ini" including its extension. Slash and backslash both count as
    // separators.
    const char *colon = strchr(pszPath, ':');
    const char *afterDrive = colon != nullptr ? colon + 1 : pszPath;
    const char *lastSep = nullptr;
    for (const char *p = pszPath; *p != '\0'; p++)
        if (*p == '/' || *p == '\\')
            lastSep = p;
    bool ok = PutPart(pszDrive, nDriveSize, pszPath, static_cast<size_t>(afterDrive - pszPath));
    // A last separator in front of the colon would make this difference negative and, as size_t,
    // huge; the directory is then empty. In the example "C:\data\plc.ini" the separator is at
    // index 7 and the rest starts at 2, so 7 + 1 - 2 = 6 characters.
    size_t nDir = lastSep != nullptr && lastSep >= afterDrive ? static_cast<size_t>(lastSep + 1 - afterDrive) : 0;
    // PutPart stands before "&& ok" so that it still runs after an earlier part has failed; each
    // part that fits is delivered even when the result is ERR_BUFFERSIZE.
    ok = PutPart(pszDir, nDirSize, afterDrive, nDir) && ok;
    const char *file = lastSep != nullptr ? lastSep + 1 : pszPath;
    ok = PutPart(pszFile, nFileSize, file, strlen(file)) && ok;
    const char *dot = strchr(pszPath, '.');
    if (dot != nullptr)
        ok = PutPart(pszExt, nExtSize, dot, strlen(dot)) && ok;
    return ok ? ERR_OK : ERR_BUFFERSIZE;
}

RTS_I32 StrCmpNoCase(const char *pszA, const char *pszB)
{
    // Two null pointers also compare as -1, so null never equals anything, itself included. Sorted
    // lists should hold no null names.
    if (pszA == nullptr || pszB == nullptr)
        return -1;
    for (; *pszA != '\0' && *pszB != '\0'; pszA++, pszB++) {
        int a = LowerSigned(*pszA), b = LowerSigned(*pszB);
        if (a != b)
            return a - b;
    }
    if (*pszA == '\0' && *pszB == '\0')
        return 0;
    // One text is the beginning of the other, and the longer one sorts later: "abc" against "AB"
    // gives 1.
    return *pszA != '\0' ? 1 : -1;
}

RTS_I32 StrNCmpNoCase(const char *pszA, const char *pszB, RTS_SIZE nCount)
{
    if (pszA == nullptr || pszB == nullptr)
        return -1;
    for (RTS_SIZE i = 0; i < nCount; i++) {
        // This also ends the loop before it reads past a terminator. When both texts end here the
        // difference is 0, so equal texts shorter than nCount match.
        if (pszA[i] == '\0' || pszB[i] == '\0')
            return static_cast<signed char>(pszA[i]) - static_cast<signed char>(pszB[i]);
        int a = LowerSigned(pszA[i]), b = LowerSigned(pszB[i]);
        if (a != b)
            return a - b;
    }
    return 0;
}

// Collects digits into value and stores a word at each separator or at the end: "1a2.00FF" writes
// 01 A2 00 FF and returns 2. pbyAddress needs room for 2 * ulMaxWords bytes, or may be null to
// check and count only. On an error the result is 0 words, though groups before the bad one may
// already be written.
RTS_UI64 ParseNodeAddress(const char *pszText, RTS_UI64 ulMaxWords, RTS_UI8 *pbyAddress, RTS_I64 *plResult)
{
    RTS_I64 dummy;
    RTS_I64 &result = plResult != nullptr ? *plResult : dummy;
    if (pszText == nullptr) {
        result = NODEADDR_BAD_CHARACTER;
        return 0;
    }
    RTS_UI64 words = 0;
    unsigned digits = 0, value = 0;
    for (const char *p = pszText;; p++) {
        char c = *p;
        int d = HexDigit(c);
        if (d >= 0) {
            digits++;
            // The mask keeps value within 16 bits however many digits follow; the digit count
            // rejects the group later if there were more than four.
            value = ((value << 4) | static_cast<unsigned>(d)) & 0xFFFFu;
        } else if (c == ' ' || c == '\t') {
            // Blanks are skipped even inside a group, so "1 2" reads as the single word 0x0012.
            continue;
        } else if (c == '.' || c == ':' || c == '\0') {
            // No digits means an empty group, so an empty text, "1..2" and a trailing separator
            // all fail. The word limit is tested before the bytes are stored, which keeps the
            // write inside the buffer.
            if (digits < 1 || digits > 4 || words >= ulMaxWords) {
                result = NODEADDR_BAD_GROUP;
                return 0;
            }
            if (pbyAddress != nullptr) {
                pbyAddress[2 * words] = static_cast<RTS_UI8>(value >> 8);
                pbyAddress[2 * words + 1] = static_cast<RTS_UI8>(value & 0xFF);
            }
            words++;
            digits = value = 0;
            if (c == '\0')
                break;
        } else {
            result = NODEADDR_BAD_CHARACTER;
            return 0;
        }
    }
    result = 0;
    return words;
}

RTS_I32 FormatNodeAddress(const RTS_UI8 *pbyAddress, RTS_UI64 ulWords, char *pszText, RTS_UI64 ulSize)
{
    // Each word takes four digits and a dot. The division rejects word counts for which 5 *
    // ulWords + 1 would overflow and let a small buffer pass.
    if (pbyAddress == nullptr || pszText == nullptr || ulWords > (~0ull - 1) / 5 || ulSize < 5 * ulWords + 1)
        return 0;
    static const char hex[] = "0123456789ABCDEF";
    char *out = pszText;
    for (RTS_UI64 i = 0; i < ulWords; i++) {
        RTS_UI8 hi = pbyAddress[2 * i], lo = pbyAddress[2 * i + 1];
        *out++ = hex[hi >> 4];
        *out++ = hex[hi & 15];
        *out++ = hex[lo >> 4];
        *out++ = hex[lo & 15];
        *out++ = '.';
    }
    // With zero words nothing was written, and stepping back would leave the buffer; the result is
    // then an empty text. The words 0x01A2 and 0x00FF give "01A2.00FF".
    if (out != pszText)
        out--; /* the last '.' becomes the terminator */
    *out = '\0';
    return 1;
}

} // extern "C"
