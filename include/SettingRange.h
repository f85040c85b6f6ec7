// A whole-number setting with its range: a value that is no number or lies outside the range gives
// the documented default and one log line naming the key, the value as written and what is used.
#pragma once

#include "LogCalls.h"
#include "LogClasses.h"
#include "SettingsCalls.h"

#include <stdlib.h>

/* Parses text as a decimal (optionally signed) or 0x-hexadecimal whole number, blanks around it
   allowed; false for anything else, and for a number beyond what 63 bits hold. */
inline bool SettingParseWhole(const char *psz, RTS_I64 *pValue)
{
    while (*psz == ' ' || *psz == '\t')
        psz++;
    bool bNegative = false;
    if (*psz == '-' || *psz == '+')
        bNegative = *psz++ == '-';
    int base = 10;
    if (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X')) {
        base = 16;
        psz += 2;
    }
    RTS_UI64 v = 0;
    int digits = 0;
    for (;; psz++, digits++) {
        int d = -1;
        if (*psz >= '0' && *psz <= '9')
            d = *psz - '0';
        else if (base == 16 && *psz >= 'a' && *psz <= 'f')
            d = *psz - 'a' + 10;
        else if (base == 16 && *psz >= 'A' && *psz <= 'F')
            d = *psz - 'A' + 10;
        if (d < 0)
            break;
        if (v > (0x7FFFFFFFFFFFFFFFull - static_cast<RTS_UI64>(d)) / static_cast<RTS_UI64>(base))
            return false;
        v = v * static_cast<RTS_UI64>(base) + static_cast<RTS_UI64>(d);
    }
    while (*psz == ' ' || *psz == '\t')
        psz++;
    if (digits == 0 || *psz != 0)
        return false;
    *pValue = bNegative ? -static_cast<RTS_I64>(v) : static_cast<RTS_I64>(v);
    return true;
}

/* [pszComponent] pszKey as a whole number in minimum..maximum. A missing key gives the default in
   silence; any other value outside the range gives the default and one warning line of component
   cmpId, beginning with pszLogPrefix. */
inline RTS_I64 SettingReadRanged(CMPID cmpId, const char *pszLogPrefix, const char *pszComponent, const char *pszKey,
                                 RTS_I64 defaultValue, RTS_I64 minimum, RTS_I64 maximum)
{
    char text[40];
    RTS_I32 len = sizeof(text);
    const RTS_RESULT r = SettgGetStringValue(pszComponent, pszKey, text, &len, nullptr, 0);
    if (r == ERR_FAILED)
        return defaultValue;
    text[sizeof(text) - 1] = 0;
    RTS_I64 v = 0;
    if (r == ERR_OK && SettingParseWhole(text, &v) && v >= minimum && v <= maximum)
        return v;
    LogAdd(nullptr, cmpId, LOG_WARNING, ERR_PARAMETER, 0, "%s: %s=%.24s%s is not in %lld..%lld: %lld taken", pszLogPrefix, pszKey,
           text, r == ERR_BUFFERSIZE ? "..." : "", static_cast<long long>(minimum), static_cast<long long>(maximum),
           static_cast<long long>(defaultValue));
    return defaultValue;
}
