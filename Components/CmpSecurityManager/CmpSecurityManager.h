// Interface of the security settings registry: components declare named settings (one of a list of
// values, or a free integer or text) and read their current values, which the settings store keeps
// in the declaring component's section under the setting's name.
#pragma once

#include "ComponentModel.h"

#define SECMAN_TYPE_TEXT 1u
#define SECMAN_TYPE_INTEGER 2u

/* One value of a selectable setting, owned by the declaring component. */
typedef struct tagSecuritySettingValue {
    RTS_I64 llValue;
    const char *pszName;
    const char *pszDescription;
} SecuritySettingValue;

/* The value of an editable setting: an integer in the low 32 bits (signed), or a text pointer. */
typedef struct tagSecurityEditableValue {
    RTS_UI32 ulType;
    RTS_UI64 current;
    RTS_UI64 defaultValue;
} SecurityEditableValue;

#ifdef __cplusplus
static_assert(sizeof(SecuritySettingValue) == 24);
static_assert(offsetof(SecurityEditableValue, current) == 8);
static_assert(sizeof(SecurityEditableValue) == 24);
extern "C" {
#endif

RTS_HANDLE SecManRegisterSelectableSetting(RTS_UI32 cmpId, const char *pszName, const char *pszDescription,
                                           const char *pszDefaultValueName, SecuritySettingValue *pValues,
                                           RTS_UI32 ulNumOfValues, RTS_RESULT *pResult);
RTS_HANDLE SecManRegisterEditableSetting(RTS_UI32 cmpId, const char *pszName, const char *pszDescription,
                                         RTS_UI32 ulType, RTS_UINTPTR defaultValue, RTS_RESULT *pResult);
RTS_RESULT SecManUnregisterSetting(RTS_HANDLE hSetting);
RTS_HANDLE SecManFindSetting(RTS_UI32 cmpId, const char *pszName, RTS_RESULT *pResult);
SecuritySettingValue *SecManGetSelectableSetting(RTS_HANDLE hSetting, RTS_RESULT *pResult);
SecurityEditableValue *SecManGetEditableSetting(RTS_HANDLE hSetting, RTS_RESULT *pResult);
RTS_RESULT SecManFillCertificateInfo(RTS_UI32 cmpId, void *pCertInfo);
/* Every TLS context is accepted: 0. */
RTS_RESULT SecManCheckTlsContext(RTS_UI32 ulTlsVersion, const char *pszCipherList, RTS_UI32 ulFlags);

#ifdef __cplusplus
}
#endif
