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

void CopyCut(const char *pszSrc, char *pszBuffer, RTS_UI64 ulSize)
{
    strncpy(pszBuffer, pszSrc, ulSize);
    pszBuffer[ulSize - 1] = '\0';
}

/* Unsigned digits of a base; stops at the first character that does not fit. */
RTS_UI64 ReadUnsigned(const char *p, int base)
{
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

} // namespace

extern "C" {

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

void PlcDeviceDescClear(PlcDeviceDesc *pDesc)
{
    if (pDesc != nullptr)
        memset(pDesc, 0, sizeof(*pDesc));
}

void ParameterValueFree(ParameterValue *pValue)
{
    if (pValue == nullptr)
        return;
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
    for (RTS_UI64 i = 0; i < pDesc->ulNumParams && pDesc->pParams != nullptr; i++)
        DeviceParameterFree(&pDesc->pParams[i]);
    free(pDesc->pParams);
    pDesc->pParams = nullptr;
    pDesc->ulNumParams = 0;
}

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

void SplitFilePath(const char *pszPath, char *pszDrive, char *pszDir, char *pszFile, char *pszExt)
{
    if (pszPath == nullptr || pszPath[0] == '\0')
        return;
    const char *colon = strchr(pszPath, ':');
    const char *afterDrive = colon != nullptr ? colon + 1 : pszPath;
    const char *lastSep = nullptr;
    for (const char *p = pszPath; *p != '\0'; p++)
        if (*p == '/' || *p == '\\')
            lastSep = p;
    if (pszDrive != nullptr) {
        size_t n = static_cast<size_t>(afterDrive - pszPath);
        memcpy(pszDrive, pszPath, n);
        pszDrive[n] = '\0';
    }
    if (pszDir != nullptr) {
        size_t n = lastSep != nullptr && lastSep >= afterDrive ? static_cast<size_t>(lastSep + 1 - afterDrive) : 0;
        memcpy(pszDir, afterDrive, n);
        pszDir[n] = '\0';
    }
    if (pszFile != nullptr)
        strcpy(pszFile, lastSep != nullptr ? lastSep + 1 : pszPath);
    if (pszExt != nullptr) {
        const char *dot = strchr(pszPath, '.');
        if (dot != nullptr)
            strcpy(pszExt, dot);
    }
}

RTS_I32 StrCmpNoCase(const char *pszA, const char *pszB)
{
    if (pszA == nullptr || pszB == nullptr)
        return -1;
    for (; *pszA != '\0' && *pszB != '\0'; pszA++, pszB++) {
        /* Bytes count as signed and are lower-cased as the C locale does: only 'A' to 'Z' change
           (symbol lists are sorted with this, so it is kept free of locale calls). */
        int a = static_cast<signed char>(*pszA), b = static_cast<signed char>(*pszB);
        a += (a >= 'A' && a <= 'Z') ? 'a' - 'A' : 0;
        b += (b >= 'A' && b <= 'Z') ? 'a' - 'A' : 0;
        if (a != b)
            return a - b;
    }
    if (*pszA == '\0' && *pszB == '\0')
        return 0;
    return *pszA != '\0' ? 1 : -1;
}

} // extern "C"
