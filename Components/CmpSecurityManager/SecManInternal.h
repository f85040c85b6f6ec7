// Module record of the security settings registry and the functions its files share.
#pragma once

#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "CmpEventMgr.h"

constexpr RTS_UI32 SECMAN_FLAG_SELECTABLE = 0x1u;
constexpr RTS_UI32 SECMAN_FLAG_EDITABLE = 0x2u;
constexpr RTS_UI32 SECMAN_FLAG_LOADED = 0x10u;
constexpr RTS_UI32 SECMAN_INDEX_NONE = 0xFFFFFFFFu;
constexpr RTS_UI32 SECMAN_STATIC_RECORDS = 10;
/* Room for the declaring component's name a listing hands out. */
constexpr RTS_UI32 SECMAN_COMPONENT_NAME_SIZE = 32;
/* An online change may not set the least RSA key length below this. */
constexpr RTS_I32 SECMAN_RSA_MIN_KEY_LEN_FLOOR = 2048;
constexpr const char *SECMAN_CMP_NAME = "CmpSecurityManager";

/* One registered setting: a block of the registry pool, the handle handed out. */
struct SecuritySetting {
    const char *pszName;
    const char *pszDescription;
    RTS_UI32 cmpId;
    RTS_UI32 ulFlags;
    /* selectable */
    RTS_UI32 ulCurrent;
    RTS_UI32 ulDefault;
    RTS_UI32 ulCount;
    SecuritySettingValue *pValues;
    /* The same values in the layout the settings service lists choices in (number, name,
       description), so that the listing shows each value's own number. */
    SETTG_CHOICE *pChoices;
    /* editable */
    SecurityEditableValue editable;
    char *pszCurrentText;
    char *pszDefaultText;
    /* The declaring component's name as the last listing handed it out: it lives with the setting. */
    char szComponent[SECMAN_COMPONENT_NAME_SIZE];
};

struct SecManModule {
    RTS_HANDLE hPool = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventChanged = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventList = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventWrite = RTS_INVALID_HANDLE;
    RTS_I32 iCreateAllOnStartup = 0;
    bool bDumped = false;
    bool bShellRegistered = false;
};
extern SecManModule g_secman;

/* The declaring component's name (at most 31 characters); false when the component is unknown. */
bool SecManComponentName(RTS_UI32 cmpId, char *pszName, RTS_SIZE nSize);
/* Reads the stored value once (flag SECMAN_FLAG_LOADED). */
void SecManLoad(SecuritySetting *s);
/* Replaces the current text of an editable text setting; false when no memory. */
bool SecManSetText(SecuritySetting *s, const char *pszText);
/* The settings events (provider CMPID_CmpSettings) the registry answers. */
void SecManOnList(EVENT_PARAM *pEventParam);
void SecManOnWrite(EVENT_PARAM *pEventParam);
/* The start-up dump of every setting to the log. */
void SecManDump(void);
/* Frees the memory a record owns (choices, texts). */
void SecManReleaseRecord(SecuritySetting *s);
