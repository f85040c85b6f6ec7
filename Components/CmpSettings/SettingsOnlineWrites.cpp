// Online writes of the settings: the bound on how far they may lengthen a file and the batch that
// writes each file a request edited back once.
#include "SettingsInternal.h"

#include <atomic>

namespace settings {

namespace {

thread_local OnlineWrites *t_current = nullptr;
std::atomic<RTS_I32> g_openBatches{0};

} // namespace

OnlineWrites::OnlineWrites(size_t maxText, bool bBatch) : m_maxText(maxText), m_bBatch(bBatch)
{
    if (m_bBatch)
        g_openBatches.fetch_add(1);
}

OnlineWrites::~OnlineWrites()
{
    Commit();
}

OnlineWrites *OnlineWrites::Enter()
{
    OnlineWrites *prev = t_current;
    t_current = this;
    return prev;
}

void OnlineWrites::Leave(OnlineWrites *prev)
{
    t_current = prev;
}

OnlineWrites *OnlineWrites::Current()
{
    return t_current;
}

bool OnlineWrites::TakeRefused()
{
    bool b = m_bRefused;
    m_bRefused = false;
    return b;
}

INI_DATABASE *OnlineWrites::TakeEdited()
{
    INI_DATABASE *db = m_pEdited;
    m_pEdited = nullptr;
    return db;
}

bool OnlineWrites::Admit(size_t oldLen, size_t removed, size_t added)
{
    if (added <= removed || oldLen - removed + added <= m_maxText)
        return true;
    m_bRefused = true;
    return false;
}

bool OnlineWrites::Defer(INI_DATABASE *db)
{
    if (!m_bBatch || m_bCommitted)
        return false;
    m_pEdited = db;
    for (const auto &p : m_pending)
        if (p.first == db)
            return true;
    m_pending.emplace_back(db, ERR_OK);
    return true;
}

void OnlineWrites::Commit()
{
    if (m_bCommitted)
        return;
    m_bCommitted = true;
    {
        std::lock_guard<std::recursive_mutex> guard(PoolLock());
        for (auto &p : m_pending) {
            /* A database closed meanwhile (the settings were stopped) has taken its edits with it. */
            if (!IsDatabase(p.first)) {
                p.second = ERR_NOTINITIALIZED;
                continue;
            }
            p.second = WriteBack(p.first);
            IniClose(p.first);
        }
    }
    if (m_bBatch)
        g_openBatches.fetch_sub(1);
}

RTS_RESULT OnlineWrites::CommitResult(const INI_DATABASE *db) const
{
    for (const auto &p : m_pending)
        if (p.first == db)
            return p.second;
    return ERR_OK;
}

bool OnlineBatchOpen()
{
    return g_openBatches.load() > 0;
}

} // namespace settings
