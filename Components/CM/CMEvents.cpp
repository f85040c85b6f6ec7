// The manager's nine events (created after CH_INIT, deleted before CH_EXIT) and the question
// whether an operation is disabled, which listeners of one of them answer.
#include "CMState.h"
#include "CmpEventMgr.h"

namespace cm {
namespace {

// Ids map to slots by their distance from EVT_CM_SHUTDOWN: that id gives 0, the next gives 1. An
// id below it wraps in the unsigned subtraction and comes out negative, which PostEvent rejects;
// CreateEvents doesn't check.
int EventIndex(RTS_UI32 eventId)
{
    return static_cast<int>(eventId - EVT_CM_SHUTDOWN);
}

} // namespace

RTS_RESULT PostEvent(RTS_UI32 eventId, RTS_UI16 paramId, void *pParam)
{
    const int index = EventIndex(eventId);
    if (index < 0 || index >= kNumEvents || S().hEvents[index] == RTS_INVALID_HANDLE)
        return ERR_NOTINITIALIZED;
    return EventPost2(S().hEvents[index], paramId, EVTVERSION_CmpMgr, pParam);
}

void CreateEvents()
{
    static const RTS_UI32 kOrder[] = {EVT_CM_SHUTDOWN, EVT_CM_PREPARE_EXIT_COMM, EVT_CM_BUSY_QUERY,
                                      EVT_CM_PREPARE_EXIT_TASKS, EVT_CM_PREPARE_EXIT2, EVT_CM_PREPARE_EXIT3,
                                      EVT_CM_OPERATION_DISABLED, EVT_CM_RESERVED_8, EVT_CM_RESERVED_9};
    for (RTS_UI32 id : kOrder) {
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = EventCreate(id, CMPID_CM, &r);
        // A null handle is stored as RTS_INVALID_HANDLE too, because PostEvent and DeleteEvents
        // test only for that value. One failed creation doesn't stop the others.
        S().hEvents[EventIndex(id)] = (r == ERR_OK && h != nullptr) ? h : RTS_INVALID_HANDLE;
    }
}

void DeleteEvents()
{
    for (RTS_HANDLE &h : S().hEvents) {
        if (h != RTS_INVALID_HANDLE)
            EventDelete(h);
        // Clearing the slot makes a later PostEvent return ERR_NOTINITIALIZED and a second
        // DeleteEvents skip it.
        h = RTS_INVALID_HANDLE;
    }
}

} // namespace cm

using namespace cm;

extern "C" {

// ERR_OK means the operation is disabled, ERR_FAILED that no listener claimed it. With
// ERR_NOT_SUPPORTED the output parameter stays unwritten.
RTS_RESULT CMIsOperationDisabled(CMPID cmpId, RTS_UI32 ulOperation, RTS_UI32 *pulDisablingCmpId)
{
    if (S().disablingOperations == 0)
        return ERR_NOT_SUPPORTED;
    EVTPARAM_CmpMgr_DisableOperation param = {cmpId, ulOperation, 0, 0};
    // The post's result is dropped: if the event doesn't exist, bHandled stays 0 and the answer is
    // ERR_FAILED.
    PostEvent(EVT_CM_OPERATION_DISABLED, EVTPARAMID_CmpMgr_DisableOperation, &param);
    if (param.bHandled) {
        if (pulDisablingCmpId != nullptr)
            *pulDisablingCmpId = param.cmpIdDisabling;
        return ERR_OK;
    }
    if (pulDisablingCmpId != nullptr)
        *pulDisablingCmpId = 0;
    return ERR_FAILED;
}

} // extern "C"
