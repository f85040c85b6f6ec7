// Internal state of CmpSettings shared by the INI database and the settings store: the database
// list with its lock, loading, write-back and the text edits of one database.
#pragma once

#include "CmpSettings.h"
#include "IniText.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace settings {

/* Longest integer text; a longer value counts as missing. */
inline constexpr RTS_I32 kIntTextMax = 49;
/* Longest raw text of a wide-string value. */
inline constexpr RTS_I32 kWideTextMax = 511;

/* The lock of the database list; every access function holds it for its whole duration. */
std::recursive_mutex &PoolLock();
bool PoolExists();
void PoolCreate();
/* Deletes every database and forgets the main one. */
void PoolDelete();
std::vector<INI_DATABASE *> &Databases();
INI_DATABASE *MainDatabase();
void SetMainDatabase(INI_DATABASE *db);
bool IsDatabase(const INI_DATABASE *db);

/* Moves the change count on; called after every change of a text image, of the database list or
   of a filter. */
void NoteChange();
RTS_UI32 ChangeCount();

/* The depth of open update brackets. */
RTS_I32 AccessCounter();

inline std::string_view Text(const INI_DATABASE *db)
{
    return db->pszText ? std::string_view(db->pszText, static_cast<size_t>(db->ulLength)) : std::string_view();
}

/* The database's own lock, held while its image changes. */
class DbLock {
public:
    explicit DbLock(INI_DATABASE *db);
    ~DbLock();
    DbLock(const DbLock &) = delete;
    DbLock &operator=(const DbLock &) = delete;

private:
    std::recursive_mutex *m_lock;
};

RTS_RESULT Load(INI_DATABASE *db);
RTS_RESULT WriteBack(INI_DATABASE *db);

/* Replaces removeLen bytes at pos by the inserted text. */
RTS_RESULT Splice(INI_DATABASE *db, size_t pos, size_t removeLen, std::string_view insert);
/* Inserts "key=value" into the section (appended first when missing). */
RTS_RESULT InsertKey(INI_DATABASE *db, std::string_view section, std::string_view key, std::string_view value);
RTS_RESULT AppendSection(INI_DATABASE *db, std::string_view section);

/* A key found in a database: the section header, the key and its value. */
struct KeyRef {
    INI_DATABASE *db = nullptr;
    size_t headerPos = ini::npos;
    size_t keyPos = ini::npos;
    ini::ValueSpan value{0, 0};
};

/* The first database whose section (typed-function rules) holds the key. */
KeyRef FindSetting(const char *pszComponent, const char *pszKey);

/* Copies a value the way the string getters do: at most *piLen - 1 characters and a NUL, the
   copied length back in *piLen, 15 when cut; with no buffer the needed size in *piLen. */
RTS_RESULT CopyOut(std::string_view value, char *pszBuffer, RTS_I32 *piLen);

/* Online writes, made by the settings online service around its calls of the setters in its own
   thread. A write that would lengthen a file's text beyond the bound is refused (ERR_OUT_OF_LIMITS);
   a write that keeps or shortens the text is never refused, so a file that is already larger stays
   writable that way. In a batch (a request of several writes) an edited file is not written back after
   each write but once, by Commit: the file on disk stays whole, holding the text before the request
   until the one write-back replaces it. Reloads wait while a batch holds edits not written back. */
class OnlineWrites {
public:
    OnlineWrites(size_t maxText, bool bBatch);
    /* Commits what is still pending. */
    ~OnlineWrites();
    OnlineWrites(const OnlineWrites &) = delete;
    OnlineWrites &operator=(const OnlineWrites &) = delete;

    /* Calls the setter as an online write of this object and answers its result. */
    template <typename F>
    RTS_RESULT Run(F setter)
    {
        OnlineWrites *prev = Enter();
        RTS_RESULT r = setter();
        Leave(prev);
        return r;
    }
    /* Whether the bound refused a write since the last call. */
    bool TakeRefused();
    /* The database the writes since the last call left to the commit, or null. */
    INI_DATABASE *TakeEdited();
    /* Writes every edited database back once. */
    void Commit();
    /* After the commit: the write-back's result for a database the batch edited. */
    RTS_RESULT CommitResult(const INI_DATABASE *db) const;

    /* For the store: whether an edit from oldLen - removed + added bytes of text may be made. */
    bool Admit(size_t oldLen, size_t removed, size_t added);
    /* For the store: true when the database's write-back is left to the commit. */
    bool Defer(INI_DATABASE *db);
    /* The online write the calling thread is making, or null. */
    static OnlineWrites *Current();

private:
    OnlineWrites *Enter();
    void Leave(OnlineWrites *prev);

    size_t m_maxText;
    bool m_bBatch;
    bool m_bRefused = false;
    bool m_bCommitted = false;
    INI_DATABASE *m_pEdited = nullptr;
    std::vector<std::pair<INI_DATABASE *, RTS_RESULT>> m_pending;
};

/* Whether a batch of online writes holds edits not yet written back (reloads wait then). */
bool OnlineBatchOpen();

/* Files written back since the process started (each a whole new text in one rename). */
RTS_UI32 WriteBackCount();

/* Adds a key read by a component to the read record (see SettingsReadLog.cpp); does nothing unless
   the environment names the record's file. */
void NoteRead(const char *pszComponent, const char *pszKey);

} // namespace settings
