// Interface of the security settings registry: components declare named settings (one of a list of
// values, or a free integer or text) and read their current values, which the settings store keeps
// in the declaring component's section under the setting's name. The settings online service shows
// and changes them as the virtual section "SECURITY" through the settings events.
#pragma once

#include "ComponentModel.h"

/* Event of provider CMPID_CmpSecurityManager: a security setting was changed online (parameter: one
   byte 0). */
#define SECMAN_EVENT_SETTING_CHANGED 0x10001u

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

COMPONENT_FRAME_DECLARE(CmpSecurityManager)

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
/* Every TLS context is accepted: 0 (the TLS component warns about weak methods itself). */
RTS_RESULT SecManCheckTlsContext(RTS_UI32 ulTlsVersion, const char *pszCipherList, RTS_UI32 ulFlags);
/* Test seam: the shell command "showsecuritysettings" writing through pfAppend. */
RTS_RESULT SecManShellShow(const char *pszCommand, RTS_HANDLE hOutput, RTS_RESULT (*pfAppend)(const char *, RTS_HANDLE));

#ifdef __cplusplus
}
#endif
