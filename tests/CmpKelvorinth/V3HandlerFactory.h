// The handler's factory seam making V3 test connections that talk to one python3 controller fake.
#pragma once

#include "Kelvorinth.h"
#include "../CmpKelvorinthV3/V3FakeController.h"

namespace kelvtest {

struct V3Factory {
    static v3test::FakeController &Fake()
    {
        static v3test::FakeController f;
        return f;
    }
    static CPLCComBase *Make(CKelvorinth *h, RTS_UI32)
    {
        auto *c = new v3test::TestConnection(h->m_pPlcConfig, h->m_pDeviceDesc, h->GetLogHandle(), CKelvorinth::QueryCallback, h,
                                             CKelvorinth::RequestCredentialsCallback, h, CKelvorinth::RequestNewUserCallback, h);
        c->fd = Fake().Fd();
        return c;
    }
};

} // namespace kelvtest
