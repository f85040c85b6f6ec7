// The settings calls every component makes, at the bottom of the include tree: typed access to the
// configuration (missing keys give the default), update brackets, the matching of setting names and
// the records of the settings events. The settings component (CmpSettings.h) adds the INI database.
#pragma once

#include "RtsTypes.h"

/* Longest name of the configuration file (and of any INI file), with its terminator. */
#define INI_MAX_NAME 255

/* Events of provider CMPID_CmpSettings (posted only by the settings online service) */
#define SETTG_EVENT_READ 0x10001u
#define SETTG_EVENT_WRITE 0x10002u
#define SETTG_EVENT_LIST 0x10003u

/* SETTG_VALUE.ulKind */
#define SETTG_KIND_SELECTABLE 0x1u
#define SETTG_KIND_EDITABLE 0x2u
/* SETTG_VALUE editable value type */
#define SETTG_VALUETYPE_STRING 0x1u
#define SETTG_VALUETYPE_INT 0x2u

/* One choice of a selectable setting. */
typedef struct tagSETTG_CHOICE {
    RTS_UI32 ulNotSent;
    RTS_UI32 ulChoice;
    char *pszName;
    char *pszDescription;
} SETTG_CHOICE;

/* The description of one setting and its value. */
typedef struct tagSETTG_VALUE {
    char *pszComponent;
    char *pszKey;
    char *pszDescription;
    RTS_UI32 ulKind;
    union {
        struct {
            char *pszCurrentChoice;
            RTS_UI32 ulNumChoices;
            SETTG_CHOICE *pChoices;
        } selectable;
        struct {
            RTS_UI64 ulLength; /* of a string value, without terminator */
            union {
                RTS_I32 iValue;
                char *pszValue;
            } value;
            union {
                RTS_I32 iValue;
                char *pszValue;
            } value2;
            RTS_UI32 ulValueType;
        } editable;
    } u;
} SETTG_VALUE;

/* Parameter of SETTG_EVENT_READ and SETTG_EVENT_WRITE */
typedef struct tagSETTG_ACCESS_EVENT {
    char *pszCategory;
    SETTG_VALUE value;
    RTS_UI32 ulSessionId;
    RTS_RESULT result;
} SETTG_ACCESS_EVENT;

/* Parameter of SETTG_EVENT_LIST */
typedef struct tagSETTG_LIST_EVENT {
    char *pszFilter;
    RTS_UI32 ulSessionId;
    RTS_HANDLE hDescriptionPool;
} SETTG_LIST_EVENT;

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the configuration file in use */
RTS_RESULT SettgGetDatabaseName(char *pszName, RTS_UI32 ulSize);

/* Update brackets */
RTS_RESULT SettgBeginUpdate(void);
RTS_RESULT SettgEndUpdate(void);
RTS_I32 SettgGetAccessCounter_(RTS_RESULT *pResult);
/* A number that moves on with every change of what the settings read: a value written or removed,
   a file read again, an INI database opened, deleted or given another filter. A reader that saw the
   same number before and after reading may keep what it read while the number stays. */
RTS_UI32 SettgGetChangeCount_(void);

/* Typed access. A missing key gives the default and the result 1. Reload 1 re-reads every
   settings file first (not inside an update bracket). */
RTS_RESULT SettgGetIntValue(const char *pszComponent, const char *pszKey, RTS_I32 *piValue, RTS_I32 iDefault, RTS_I32 bReload);
RTS_RESULT SettgSetIntValue(const char *pszComponent, const char *pszKey, RTS_I32 iValue, RTS_I32 iBase);
RTS_RESULT SettgGetStringValue(const char *pszComponent, const char *pszKey, char *pszValue, RTS_I32 *piLen, const char *pszDefault, RTS_I32 bReload);
RTS_RESULT SettgSetStringValue(const char *pszComponent, const char *pszKey, const char *pszValue, RTS_I32 iLen);
RTS_RESULT SettgGetWStringValue(const char *pszComponent, const char *pszKey, RTS_WCHAR *pwszValue, RTS_I32 *piLen, const RTS_WCHAR *pwszDefault, RTS_I32 bReload);
RTS_RESULT SettgSetWStringValue(const char *pszComponent, const char *pszKey, const RTS_WCHAR *pwszValue, RTS_I32 iLen);
RTS_RESULT SettgRemoveKey(const char *pszComponent, const char *pszKey);
RTS_RESULT SettgClearComponent(const char *pszComponent);

/* 1 when the section and key a caller names reach the setting [pszSection] pszKeyPattern, matched
   as the INI database matches them: letter case ignored, blanks around the key not counted, long
   section names cut as the header search cuts them. A null pszSection matches every section, a null
   pszKeyPattern every key; in the pattern '*' stands for any characters and '#' for a number. Every
   guard and veto on setting names compares through this function. */
RTS_I32 SettgNameMatches(const char *pszComponent, const char *pszKey, const char *pszSection, const char *pszKeyPattern);

#ifdef __cplusplus
}
static_assert(sizeof(SETTG_CHOICE) == 24);
static_assert(offsetof(SETTG_VALUE, ulKind) == 24);
static_assert(offsetof(SETTG_VALUE, u) == 32);
static_assert(sizeof(SETTG_VALUE) == 64);
static_assert(offsetof(SETTG_ACCESS_EVENT, ulSessionId) == 72);
static_assert(sizeof(SETTG_ACCESS_EVENT) == 80);
static_assert(sizeof(SETTG_LIST_EVENT) == 24);
#endif
