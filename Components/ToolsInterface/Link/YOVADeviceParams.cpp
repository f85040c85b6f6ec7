// Helpers that read a generic device parameter list: IEC integer texts, integer and text parameters,
// and the TCP/IP address and port.
#include "YOVATypes.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Looks up device settings by name, case-sensitively, and converts them to the type asked for. The
// integer lookup goes through Find and passes texts on to YOVAParseIecInteger, while the text
// lookup walks the list itself. YOVAGetTcpIpParams combines both into an address and a port, and
// its address must be released with YOVAFreeTcpIpParams.
const YOVAParamValue *Find(const char *pszName, const YOVAGenericParams *pParams)
{
    if (pszName == nullptr || pParams == nullptr || pParams->pParams == nullptr)
        return nullptr;
    for (RTS_UI64 i = 0; i < pParams->ulCount; i++) {
        const YOVAParam &p = pParams->pParams[i];
        if (p.pszName != nullptr && strcmp(p.pszName, pszName) == 0)
            return p.pValue;
    }
    return nullptr;
}

void CopyText(const char *pszText, char *pszBuffer, RTS_UI64 ulSize)
{
    const size_t n = strnlen(pszText, static_cast<size_t>(ulSize - 1));
    memcpy(pszBuffer, pszText, n);
    pszBuffer[n] = 0;
}

} // namespace

extern "C" RTS_I32 YOVAParseIecInteger(const char *pszText)
{
    if (pszText == nullptr)
        return 0;
    static const struct {
        const char *prefix;
        int base;
    } kPrefixes[] = {{"16#", 16}, {"8#", 8}, {"2#", 2}};
    // "16#FF" gives 255, "8#17" gives 15 and "2#101" gives 5; without a prefix the text is
    // decimal. Conversion stops at the first character that is no digit of the base, so "abc"
    // gives 0.
    for (const auto &p : kPrefixes) {
        const size_t n = strlen(p.prefix);
        if (strncmp(pszText, p.prefix, n) == 0)
            return static_cast<RTS_I32>(strtoul(pszText + n, nullptr, p.base));
    }
    return static_cast<RTS_I32>(strtol(pszText, nullptr, 10));
}

extern "C" RTS_I64 YOVAGetDeviceParamInt(const char *pszName, RTS_I64 llDefault, const YOVAGenericParams *pParams)
{
    const YOVAParamValue *v = Find(pszName, pParams);
    if (v == nullptr)
        return llDefault;
    if (v->iType == YOVA_PARAM_INT)
        return v->u.llValue;
    if (v->iType == YOVA_PARAM_STRING && v->u.pszValue != nullptr)
        return YOVAParseIecInteger(v->u.pszValue);
    return llDefault;
}

extern "C" RTS_BOOL YOVAGetDeviceParamString(const char *pszName, const char *pszDefault, char *pszBuffer, RTS_UI64 ulSize,
                                             const YOVAGenericParams *pParams)
{
    if (pszName == nullptr || pszBuffer == nullptr || ulSize == 0 || pParams == nullptr)
        return 0;
    if (pParams->pParams != nullptr) {
        for (RTS_UI64 i = 0; i < pParams->ulCount; i++) {
            const YOVAParam &p = pParams->pParams[i];
            // Unlike Find, the search goes on past a matching name without a usable text, so a
            // later duplicate can still answer.
            if (p.pszName != nullptr && strcmp(p.pszName, pszName) == 0 && p.pValue != nullptr &&
                p.pValue->iType == YOVA_PARAM_STRING && p.pValue->u.pszValue != nullptr) {
                CopyText(p.pValue->u.pszValue, pszBuffer, ulSize);
                return 1;
            }
        }
    }
    CopyText(pszDefault != nullptr ? pszDefault : "", pszBuffer, ulSize);
    return 0;
}

extern "C" RTS_BOOL YOVAGetTcpIpParams(const YOVAGenericParams *pParams, YOVATcpIpParams *pOut)
{
    if (pOut == nullptr)
        return 0;
    memset(pOut, 0, sizeof(*pOut));
    char address[255];
    YOVAGetDeviceParamString("Address", "", address, sizeof(address), pParams);
    // This heap copy exists even when a port of 0 makes the result 0, so it has to be freed in
    // that case too.
    pOut->pszAddress = strdup(address);
    if (pOut->pszAddress == nullptr)
        return 0;
    pOut->usPort = static_cast<RTS_UI16>(YOVAGetDeviceParamInt("Port", 0, pParams));
    return pOut->usPort != 0;
}

extern "C" void YOVAFreeTcpIpParams(YOVATcpIpParams *pParams)
{
    if (pParams == nullptr)
        return;
    free(const_cast<char *>(pParams->pszAddress));
    // A repeated call then passes null to free, which does nothing.
    pParams->pszAddress = nullptr;
}
