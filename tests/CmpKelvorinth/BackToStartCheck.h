// A fixture base that checks after each test that pools, tasks, handles and sockets are back
// where they were when the fixture was made: taken before the fixture's members exist, checked
// after they are gone.
#pragma once

#include "../support/BackToStart.h"

namespace kelvtest {

class BackToStartCheck {
protected:
    BackToStartCheck() { start_.Take(); }
    ~BackToStartCheck() { start_.ExpectAllBack(); }
    BackToStartCheck(const BackToStartCheck &) = delete;
    BackToStartCheck &operator=(const BackToStartCheck &) = delete;
    /* After starting what stays for the whole process (a component started once): the start
       point moves past it. */
    void StartedForTheProcess() { start_.Take(); }

private:
    support::StartPoint start_;
};

} // namespace kelvtest
