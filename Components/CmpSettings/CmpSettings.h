// Interface of CmpSettings: opening the configuration, the INI file database behind the settings
// store and the functions for controller application code. Typed access to settings and the
// settings events every component uses stand in SettingsCalls.h at the bottom of the include tree.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"
#include "SettingsCalls.h"

/* IniOpen flags */
#define INI_OPEN_CREATE 0x1u       /* create the file empty when it is missing */
#define INI_OPEN_DELETE 0x2u       /* delete the file before loading */
#define INI_OPEN_MUST_EXIST 0x4u   /* test that the existing file can be appended to */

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

COMPONENT_FRAME_DECLARE(CmpSettings)

/* Opening the configuration. The component manager calls this once before CH_INIT with the name
   of the configuration file; 0 when it could be opened (or created from "Master.cfg"), 16 when not. */
RTS_RESULT SettgSetDatabaseName(const char *pszName);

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
static_assert(offsetof(INI_DATABASE, szFileName) == 36);
#endif
