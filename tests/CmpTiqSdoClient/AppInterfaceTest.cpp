// The CAN libraries' functions for application code: looked up by name as application code they
// give the wrapper, by the C name the C function; one call per library through its record.
#include "SdoFixture.h"
#include "CM.h"
#include "CmpTiqCallback.h"
#include "CmpTiqMemBlockMan.h"
#include "CmpTiqTick.h"
#include "CmpTiqTickUtil.h"
#include "CmpTiqTypes.h"

namespace {

using sdotest::SdoTest;

// Checks that library functions can be found by name and that their record-taking wrappers work.
// Lookup asks the component manager for a name and gives null unless the result is ERR_OK, so a
// failed lookup shows up as a mismatch with the linked address. The second test calls wrappers
// directly: each takes one record holding the inputs, and the result is read back from that
// record. It runs on the handle the fixture opened over the fake driver, so no hardware is
// involved.
void *Lookup(const char *name, int options)
{
    void *pf = nullptr;
    RTS_UI32 sig = 0, ver = 0;
    return CMGetAPI3(name, &pf, options, &sig, &ver) == ERR_OK ? pf : nullptr;
}

TEST_F(SdoTest, WrappersByApplicationNameFunctionsByCName)
{
    // The functions have different signatures, so their addresses are cast to void * to fit one
    // table.
    const struct {
        const char *app;
        void *wrapper;
        const char *c;
        void *function;
    } rows[] = {
        {"cb_postevent", (void *)cb_postevent, "CB_PostEvent", (void *)CB_PostEvent},
        {"cl2_getbaudrate", (void *)cl2_getbaudrate, "CL2_GetBaudrate", (void *)CL2_GetBaudrate},
        {"cl2_createidareareceiver", (void *)cl2_createidareareceiver, "CL2_CreateIdAreaReceiver", (void *)CL2_CreateIdAreaReceiver},
        {"mbm_xchgdelete", (void *)mbm_xchgdelete, "MBM_XChgDelete", (void *)MBM_XChgDelete},
        {"sdo_write2", (void *)sdo_write2, "SDO_Write2", (void *)SDO_Write2},
        {"ticks_gettick", (void *)ticks_gettick, "TICKS_GetTick", (void *)TICKS_GetTick},
        {"ticku_convertusectotick", (void *)ticku_convertusectotick, "TICKU_ConvertUSecToTick", (void *)TICKU_ConvertUSecToTick},
        {"tiq_getsupplierversion", (void *)tiq_getsupplierversion, "Tiq_GetSupplierVersion", (void *)Tiq_GetSupplierVersion},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.wrapper, Lookup(r.app, CM_IMPORT_EXTERNAL_LIB_FUNCTION)) << r.app;
        // With options 0 the same lookup has to give the C function itself, not the wrapper that
        // takes a record.
        EXPECT_EQ(r.function, Lookup(r.c, 0)) << r.c;
    }
    EXPECT_NE(nullptr, Lookup("nodeset__activate", CM_IMPORT_EXTERNAL_LIB_FUNCTION));
    EXPECT_NE(nullptr, Lookup("tiq_tasklock", CM_IMPORT_EXTERNAL_LIB_FUNCTION));
}

TEST_F(SdoTest, OneCallPerLibraryThroughItsRecord)
{
    cb_getsupplierversion_struct cb{0};
    cb_getsupplierversion(&cb);
    EXPECT_EQ(CB_SUPPLIER_VERSION, cb.CB_GetSupplierVersion);

    // Starts at -1 so that the 0 checked below can only come from the call.
    RTS_I16 r = -1;
    cl2_getbaudrate_struct baud{h_, &r, 0};
    cl2_getbaudrate(&baud);
    // 1000 is the rate the fixture passed to CL2_DriverOpenH.
    EXPECT_EQ(1000, baud.CL2_GetBaudrate);
    EXPECT_EQ(0, r);
    cl2_createidareareceiver_struct area{h_, 0, 0, 0, &r, nullptr};
    cl2_createidareareceiver(&area);
    // Must stop the test on null, because the next line hands the receiver to the delete function.
    ASSERT_NE(nullptr, area.CL2_CreateIdAreaReceiver);
    EXPECT_EQ(0, CL2_DeleteReceiver(area.CL2_CreateIdAreaReceiver));

    mbm_xchgcreateh_struct x{4, 16, 0, 0, 0, 0, &r, nullptr};
    mbm_xchgcreateh(&x);
    ASSERT_NE(nullptr, x.MBM_XChgCreateH);
    // The result field starts at 0xFFFF, so reading 0 afterwards proves that the wrapper wrote it.
    mbm_xchgdelete_struct del{x.MBM_XChgCreateH, 0xFFFF};
    mbm_xchgdelete(&del);
    EXPECT_EQ(0, del.MBM_XChgDelete);

    RTS_UI8 d[4] = {1, 2, 3, 4};
    SDOTransfer t = Transfer(d, 4);
    sdo_write2_struct w{&t, 0xFFFF};
    sdo_write2(&w);
    EXPECT_EQ(0, w.SDO_Write2);
    // No response was queued, so the transfer has sent its request and still waits for the server.
    EXPECT_EQ(SDO_STATE_WAIT, t.usState);

    ticks_getproperty_struct prop{TICKS_PROP_DENOMINATOR, 0};
    ticks_getproperty(&prop);
    EXPECT_EQ(100u, prop.TICKS_GetProperty);
    ticku_convertusectotick_struct conv{1000000, 0};
    ticku_convertusectotick(&conv);
    EXPECT_EQ(1000u, conv.TICKU_ConvertUSecToTick);
    tiq_tasklock_struct lock{0xFFFF};
    tiq_tasklock(&lock);
    EXPECT_EQ(0, lock.Tiq_TaskLock);
    // Pairs with the lock above, so that the test does not leave it taken.
    tiq_taskunlock_struct unlock{0xFFFF};
    tiq_taskunlock(&unlock);
    EXPECT_EQ(0, unlock.Tiq_TaskUnlock);
    tiq_resmanincharge_struct res{1};
    tiq_resmanincharge(&res);
    EXPECT_EQ(0, res.Tiq_ResManInCharge);
}

} // namespace
