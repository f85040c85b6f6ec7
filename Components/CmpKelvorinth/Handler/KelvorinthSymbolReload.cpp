// The reload of a controller's symbols: the project check against the loaded symbols, the refresh
// of the cyclic variable lists around a new load and the reset of a connection that broke meanwhile.
#include "Kelvorinth.h"
#include "PLCComBase.h"

namespace {
// Loaded symbols are kept when CheckProjectIds returns 0; otherwise they are deleted and loaded
// anew, and the new set must pass the same check before it is accepted. A -301 from either check
// resets the connection and returns RESULT_COMM_ERROR. The online access is left before the load
// and before each reset.
constexpr RTS_UI32 kClass = 16;
} // namespace

RTS_INTPTR CKelvorinth::LoadSymbols(RTS_UI32 bLoadSymbolsOnReconnect)
{
    LogPrintf(kClass, 0, "CKelvorinth: ->LoadSymbols");
    if (GetState() != STATE_RUNNING) {
        LogPrintf(kClass, 1, "CKelvorinth: <-LoadSymbols(Result=%ld)", static_cast<long>(RESULT_WRONG_STATE));
        return RESULT_WRONG_STATE;
    }
    if (m_bSymbolsLoaded) {
        RTS_INTPTR r = EnterOnlineAccessWithStateCheck(0);
        if (r != RESULT_OK) {
            LogPrintf(kClass, 1, "CKelvorinth: <-LoadSymbols, EnterOnlineAccessWithStateCheck() failed(Result=%ld)",
                      static_cast<long>(r));
            return r;
        }
        long c = m_pplccom->CheckProjectIds();
        if (c == 0) {
            LeaveOnlineAccess();
            LogPrintf(kClass, 0, "CKelvorinth: <-LoadSymbols - Symbols already loaded (Result=%ld)", 0L);
            return RESULT_OK;
        }
        if (c == -301) {
            LeaveOnlineAccess();
            ResetConnection(0);
            LogPrintf(kClass, 1, "CKelvorinth: <-LoadSymbols(Result=%ld)", static_cast<long>(RESULT_COMM_ERROR));
            return RESULT_COMM_ERROR;
        }
        DeleteSymbols();
        LeaveOnlineAccess();
        LogPrintf(kClass, 0, "CKelvorinth: LoadSymbols: CheckProjectIds() symbols not up to date, try to reload symbols");
    }
    // Reached on a first load as well as after outdated symbols were deleted.
    CycDeleteVarListTable(0);
    CycReactivateInactiveVarLists();
    RTS_INTPTR r = LoadSymbolsInternal();
    if (r == RESULT_OK) {
        // The access was not held here during the load, so the state is checked again before the
        // connection is used.
        r = EnterOnlineAccessWithStateCheck(0);
        if (r != RESULT_OK) {
            LogPrintf(kClass, 1, "CKelvorinth: <-LoadSymbols, EnterOnlineAccessWithStateCheck() failed(Result=%ld)",
                      static_cast<long>(r));
            return r;
        }
        long c = m_pplccom->CheckProjectIds();
        LeaveOnlineAccess();
        if (c == 0) {
            // Stored only after a load that passed the check; the early return for symbols already
            // up to date leaves the earlier setting in place.
            m_bLoadSymbols = bLoadSymbolsOnReconnect;
            LogPrintf(kClass, 0, "CKelvorinth: <-LoadSymbols(Result=%ld)", 0L);
            return RESULT_OK;
        }
        if (c == -301) {
            ResetConnection(0);
            return RESULT_COMM_ERROR;
        }
        DeleteSymbols();
        LogPrintf(kClass, 1, "CKelvorinth: <-LoadSymbols: CheckProjectIds() FAILED (no symbols or not uptodate), delete symbols");
        return RESULT_COMM_FATAL;
    }
    if (r == RESULT_COMM_ERROR) {
        ResetConnection(1);
        return RESULT_COMM_ERROR;
    }
    // Every load failure other than RESULT_COMM_ERROR ends here: its own code is dropped and the
    // caller gets RESULT_COMM_FATAL, with no symbols kept and no reset.
    DeleteSymbols();
    LogPrintf(kClass, 1, "CKelvorinth: <-LoadSymbols FAILED, delete symbols");
    return RESULT_COMM_FATAL;
}
