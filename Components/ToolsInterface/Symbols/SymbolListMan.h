// The legacy symbol list manager: the symbol list of one channel, its upload, local cache and
// offline loads, the project state; parsing a binary symbol file, its type list, name sort and search.
#pragma once

#include "SymYOVATypes.h"

#include <string>
#include <vector>

namespace sdbread {
struct SdbType;
}

/* Files of the local cache: at most this many bytes are taken from a controller. */
#define SYMYOVA_MAX_FILE_SIZE (64ull << 20)
#define SYMYOVA_FILE_STEP 0x20000ull

/* Project state of a channel's list */
#define SYMYOVA_STATE_FAILED 0
#define SYMYOVA_STATE_MATCHES 1
#define SYMYOVA_STATE_CHANGED 2
#define SYMYOVA_STATE_NO_PROJECT 3

class SymbolListMan {
public:
    SymbolListMan() = default;
    ~SymbolListMan();
    SymbolListMan(const SymbolListMan &) = delete;
    SymbolListMan &operator=(const SymbolListMan &) = delete;

    void SetLogger(RTS_HANDLE hLogger, bool bOwn);
    RTS_HANDLE Logger() const { return m_hLogger; }
    bool LoggerValid() const { return m_bLoggerValid; }
    SYMYOVA_SYMBOL_LIST *GetSymbolList() const { return m_pList; }
    /* A fresh list for the channel (an existing one is dropped first). */
    bool MakeSymbolList(RTS_I64 channel, const YOVADeviceDesc *pDevice);
    /* Refused with -509 while a read of the list is pending. */
    bool DropSymbolList();
    static bool ReleaseChecked(SYMYOVA_SYMBOL_LIST *pList);

    /* Upload of the controller's symbol file, or its cached copy when the project id matches. */
    bool FillSymbolList(RTS_UI8 bBigEndian, RTS_UI64 timeout, SYMYOVA_SYMBOL_LIST *pList, const char *pszSymbolFile,
                        const char *pszProjectFile, const char *pszCacheName, const char *pszCacheDir);
    /* Cached or offline load; false without an error when no file could be opened. */
    bool LoadLocalFile(RTS_UI8 bBigEndian, SYMYOVA_SYMBOL_LIST *pList, const char *pszProjectFile,
                       const char *pszCacheName, const char *pszCacheDir);
    /* SYMYOVA_STATE_* of the controller against the list. */
    static int ProjectState(RTS_I64 channel, RTS_UI64 timeout, SYMYOVA_SYMBOL_LIST *pList);

    /* The cache file name: directory + file part of the project file name (or + cache name), the
       extension forced to ".sdb"; empty when the name would lie outside the directory. */
    static std::string CacheFileName(const char *pszCacheDir, const char *pszProjectFile, const char *pszCacheName);

    /* Parses the file image into the list (its symbols, type list and project id); on failure the
       list has no symbols. */
    static bool ParseBinarySymFile(const RTS_UI8 *pData, RTS_UI64 size, SYMYOVA_SYMBOL_LIST *pList);
    /* One type entry per parsed type record, in file order. */
    static bool FillTypeList(SYMYOVA_TYPE_LIST *pTypeList, const sdbread::SdbType *pTypes, RTS_UI64 count);
    /* Sorts by name, equal names in file order. */
    static bool Sort(SYMYOVA_SYMBOL_DESC *pSymbols, RTS_I64 count);
    /* Index of the first descriptor of the name, or count. */
    static RTS_UI64 Find(const char *pszName, const SYMYOVA_SYMBOL_DESC *pSymbols, RTS_UI64 count);
    /* Releases the symbols and the type list of the list. */
    static void ReleaseSymbols(SYMYOVA_SYMBOL_LIST *pList);
    static void ReleaseTypeList(SYMYOVA_TYPE_LIST *pTypeList);

    /* An error line on the manager's logger (the client library's component id), when it has one. */
    void LogError(const char *pszText, long value = 0) const;
    /* The same for a text taken as it stands (it may hold '%'). */
    void LogErrorText(const std::string &text) const;

private:
    bool ParseAndSort(const RTS_UI8 *pData, RTS_UI64 size, SYMYOVA_SYMBOL_LIST *pList);
    bool ReadFile(RTS_I64 channel, RTS_UI64 flags, RTS_UI64 timeout, const char *pszName, RTS_UI64 size, std::vector<RTS_UI8> &out);

    SYMYOVA_SYMBOL_LIST *m_pList = nullptr;
    RTS_HANDLE m_hLogger = RTS_INVALID_HANDLE;
    bool m_bOwnLogger = false;
    bool m_bLoggerValid = false;
};
