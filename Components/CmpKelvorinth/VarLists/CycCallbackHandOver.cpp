// Hand-over of the callback objects of a list definition from the C interface to the list, made
// before the list's update task starts, so that it holds even when the list is deleted at once.
#include "CycVarList.h"

#include <algorithm>
#include <iterator>

namespace {

thread_local CycCallbackHandOver *t_pHandOver = nullptr;

} // namespace

CycCallbackHandOver::CycCallbackHandOver() : bTaken(false), pOuter(t_pHandOver) { t_pHandOver = this; }

CycCallbackHandOver::~CycCallbackHandOver() { t_pHandOver = pOuter; }

void CycOwnHeldCallbacks(CycVarList *pList)
{
    CKelvorinthCallback *const held[] = {pList->pUpdateReadyCallback, pList->pDataChangeCallback,
                                         pList->pReactivateInactiveListCallback};
    /* Each object once, though it may stand in several places. */
    for (size_t i = 0; i < std::size(held); i++)
        pList->apOwnedCallbacks[i] = std::find(held, held + i, held[i]) == held + i ? held[i] : nullptr;
}

void CycHandOverCallbacks(CycVarList *pList)
{
    if (t_pHandOver == nullptr || pList == nullptr)
        return;
    CycOwnHeldCallbacks(pList);
    t_pHandOver->bTaken = true;
}

void CycHandBackCallbacks(CycVarList *pList)
{
    if (t_pHandOver == nullptr || pList == nullptr)
        return;
    std::fill(std::begin(pList->apOwnedCallbacks), std::end(pList->apOwnedCallbacks), nullptr);
    t_pHandOver->bTaken = false;
}
