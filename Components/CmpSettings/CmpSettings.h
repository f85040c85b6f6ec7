// Interface of CmpSettings: the settings store (typed access to the configuration file and its
// split files), the INI file database behind it, the settings events and the functions for
// controller application code.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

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

/* IniOpen flags */
#define INI_OPEN_CREATE 0x1u       /* create the file empty when it is missing */
#define INI_OPEN_DELETE 0x2u       /* delete the file before loading */
#define INI_OPEN_MUST_EXIST 0x4u   /* test that the existing file can be appended to */

#define INI_MAX_NAME 255
#define INI_MAX_FILTER 255

/* One open INI file: the whole text held in memory. The file is open only while it is loaded or
   written back. */
typedef struct tagINI_DATABASE {
    RTS_HANDLE hFile;
    RTS_HANDLE hLock;
    RTS_UI64 ulLength;
    char *pszText; /* ulLength bytes plus two zero bytes */
    RTS_I32 bWriteProtected;
    char szFileName[INI_MAX_NAME];
    char szFilter[INI_MAX_FILTER];
} INI_DATABASE;

#ifdef __cplusplus
extern "C" {
#endif

RTS_RESULT CmpSettings__Entry(COMPONENT_INIT_RECORD *pInitStruct);

/* Opening the configuration. The component manager calls this once before CH_INIT with the name
   of the configuration file; 0 when it could be opened (or created from "Master.cfg"), 16 when not. */
RTS_RESULT SettgSetDatabaseName(const char *pszName);
RTS_RESULT SettgGetDatabaseName(char *pszName, RTS_UI32 ulSize);

/* Update brackets */
RTS_RESULT SettgBeginUpdate(void);
RTS_RESULT SettgEndUpdate(void);
RTS_I32 SettgGetAccessCounter_(RTS_RESULT *pResult);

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

/* INI database */
INI_DATABASE *IniOpen(const char *pszName, RTS_UI32 ulFlags, RTS_RESULT *pResult);
INI_DATABASE *IniOpen2(const char *pszName, const char *pText, RTS_UI32 ulLength, RTS_RESULT *pResult);
RTS_RESULT IniClose(INI_DATABASE *pDb);
RTS_RESULT IniDelete(INI_DATABASE *pDb);
RTS_RESULT IniReadValue(INI_DATABASE *pDb, const char *pszSection, const char *pszKey, char *pszValue, RTS_I32 *piLen);
RTS_RESULT IniReadValue2(INI_DATABASE *pDb, const char *pszSection, const char *pszKey, char **ppszValue);
RTS_RESULT IniWriteValue(INI_DATABASE *pDb, const char *pszSection, const char *pszKey, const char *pszValue, RTS_I32 iLen);
/* Remove by section name (the section's header is searched as for the typed functions). */
RTS_RESULT IniRemoveKey(INI_DATABASE *pDb, const char *pszSection, const char *pszKey);
RTS_RESULT IniRemoveAllKeys(INI_DATABASE *pDb, const char *pszSection);
RTS_I32 IniIsWriteProtected(INI_DATABASE *pDb, RTS_RESULT *pResult);
RTS_RESULT IniCheckFilter(INI_DATABASE *pDb, const char *pszSection);
RTS_RESULT IniSetFilter(INI_DATABASE *pDb, const char *pszFilter);

/* Functions for controller application code: one parameter record each, the arguments in order
   and the result last. */
typedef struct { const char *pszComponent; const char *pszKey; RTS_I32 *piValue; RTS_I32 iDefault; RTS_I32 bReload; RTS_RESULT SettgGetIntValue; } settggetintvalue_struct;
typedef struct { const char *pszComponent; const char *pszKey; RTS_I32 iValue; RTS_I32 iBase; RTS_RESULT SettgSetIntValue; } settgsetintvalue_struct;
typedef struct { const char *pszComponent; const char *pszKey; char *pszValue; RTS_I32 *piLen; const char *pszDefault; RTS_I32 bReload; RTS_RESULT SettgGetStringValue; } settggetstringvalue_struct;
typedef struct { const char *pszComponent; const char *pszKey; const char *pszValue; RTS_I32 iLen; RTS_RESULT SettgSetStringValue; } settgsetstringvalue_struct;
typedef struct { const char *pszComponent; const char *pszKey; RTS_WCHAR *pwszValue; RTS_I32 *piLen; const RTS_WCHAR *pwszDefault; RTS_I32 bReload; RTS_RESULT SettgGetWStringValue; } settggetwstringvalue_struct;
typedef struct { const char *pszComponent; const char *pszKey; const RTS_WCHAR *pwszValue; RTS_I32 iLen; RTS_RESULT SettgSetWStringValue; } settgsetwstringvalue_struct;
typedef struct { const char *pszComponent; const char *pszKey; RTS_RESULT SettgRemoveKey; } settgremovekey_struct;
typedef struct { RTS_RESULT SettgBeginUpdate; } settgbeginupdate_struct;
typedef struct { RTS_RESULT SettgEndUpdate; } settgendupdate_struct;

void settggetintvalue(settggetintvalue_struct *p);
void settgsetintvalue(settgsetintvalue_struct *p);
void settggetstringvalue(settggetstringvalue_struct *p);
void settgsetstringvalue(settgsetstringvalue_struct *p);
void settggetwstringvalue(settggetwstringvalue_struct *p);
void settgsetwstringvalue(settgsetwstringvalue_struct *p);
void settgremovekey(settgremovekey_struct *p);
void settgbeginupdate(settgbeginupdate_struct *p);
void settgendupdate(settgendupdate_struct *p);

#ifdef __cplusplus
}
static_assert(sizeof(SETTG_CHOICE) == 24);
static_assert(offsetof(SETTG_VALUE, ulKind) == 24);
static_assert(offsetof(SETTG_VALUE, u) == 32);
static_assert(sizeof(SETTG_VALUE) == 64);
static_assert(offsetof(SETTG_ACCESS_EVENT, ulSessionId) == 72);
static_assert(sizeof(SETTG_ACCESS_EVENT) == 80);
static_assert(sizeof(SETTG_LIST_EVENT) == 24);
static_assert(offsetof(INI_DATABASE, szFileName) == 36);
#endif
