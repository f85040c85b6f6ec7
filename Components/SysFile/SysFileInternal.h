// Internal helpers shared by the files of SysFile (not part of the component's interface).
#pragma once

#include "SysFile.h"

/* Longest full path a name may resolve to (terminating NUL included). A name whose full path does
   not fit is refused with 15 rather than cut, so that no operation reaches a different file. */
#define SYSFILE_MAX_PATH 1024
/* Longest name the path rules take: a longer name is refused rather than cut. */
#define SYSFILE_MAX_NAME 254
/* Placeholders may refer to placeholders; a chain deeper than this refers back to itself. */
#define SYSFILE_MAX_EXPANSION_DEPTH 8

#ifdef __cplusplus
extern "C" {
#endif

/* Turns a name into the full path every operation works on. Every function that takes a name calls
   this first; configured paths and placeholders are applied here. */
RTS_RESULT SysFileResolveName(const char *pszName, char *pszPath, RTS_SIZE nSize);

/* Logs a failure of the system through the component's filter (class LOG_DEBUG, info 0). */
void SysFileLogDebug(RTS_RESULT errorId, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));

/* Creates the directory part of a path (everything up to the last '/') with its parents. */
RTS_RESULT SysFileCreateParentDirs_(const char *pszPath);

/* Makes a rename or a new file durable: flushes the directory that holds the path. */
void SysFileSyncDir_(const char *pszPath);

/* The open/close events (null until created at CH_INIT2). */
void SysFilePostOpen(RTS_HANDLE hFile, const char *pszPath, ACCESS_MODE am);
void SysFilePostClose(RTS_HANDLE hFile);

/* Hooks of the path configuration, the access rules and the checksum map (called from the
   component's hook function). */
RTS_RESULT SysFilePathsInit(void);
void SysFilePathsInit3(void);
void SysFilePathsExit3(void);
void SysFilePathsExit(void);
RTS_RESULT SysFileBlacklistCreate(void);
void SysFileBlacklistDelete(void);
void SysFileChecksumInit3(void);
void SysFileChecksumExit3(void);
/* The optional imports of the application manager (looked up at CH_INIT). */
void SysFileSetGetApi(PF_GET_API2 pfGetApi2);

/* Whether a full path lies inside a placeholder flagged Volatile (no directories are created there). */
int SysFileIsInVolatile(const char *pszPath);

#ifdef __cplusplus
}

#include <memory>
#include <string>
#include <vector>

/* One consistent state of the three tables and of what was read with them. Lookups take a
   snapshot and never see a table half changed; changes build a new state and swap it in. */
struct SysFilePathTables {
    std::vector<SYSFILE_PATH_ENTRY> filePath;
    std::vector<SYSFILE_PATH_ENTRY> iecFilePath;
    std::vector<SYSFILE_PATH_ENTRY> placeholders;
    std::vector<std::string> fileReferences;
    std::string startIecPath; /* the IEC path configured at start-up */
    RTS_I32 forceIecFilePath = 0;
    RTS_I32 forceFilePath = 0;
    RTS_I32 forceOnlineFilePath = 0;
    RTS_I32 denyOnlineAccessCfgFile = 0;
};

/* The current tables; null before loading and after releasing. */
std::shared_ptr<const SysFilePathTables> SysFileTables();

/* Virtual parent stored behind an entry's name, or null. */
const char *SysFileEntryVParent(const SYSFILE_PATH_ENTRY &e);
#endif
