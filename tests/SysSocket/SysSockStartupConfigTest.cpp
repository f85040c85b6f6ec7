// Start-up adapter configuration from [SysSocket] "Adapter.n.*" inside a network namespace the test
// creates: a configured default gateway reaches the system only on an adapter with
// "EnableSetIpAndMask=1", and an address without a mask is not applied while the gateway still is.
#include "SockAdapterTestUtil.h"

using namespace socktest;

TEST(SysSockAdapterConfig, StartUpGatewayOnlyOnPermittedAdapters)
{
    NetNs ns;
    NS_SKIP_UNLESS(ns);
    ASSERT_TRUE(ns.Exec("link add eth4 type veth peer name eth5"));
    ASSERT_TRUE(ns.Exec("addr add 192.0.2.60/24 dev eth4"));
    ASSERT_TRUE(ns.Exec("link set eth4 up"));
    ASSERT_TRUE(ns.Exec("link set eth5 up"));
    struct Case {
        const char *enable; /* "EnableSetIpAndMask", nullptr: key missing */
        const char *gatewayAfter;
    } cases[] = {{nullptr, "0.0.0.0"}, {"0", "0.0.0.0"}, {"2", "0.0.0.0"}, {"1", "192.0.2.1"}};
    for (const Case &c : cases) {
        std::string err = ns.InNs([&]() -> std::string {
            FakeSettingsScope settings;
            FakeEvents events;
            /* An address without a mask: the address is left alone, the gateway is still tried. */
            Settings()["Adapter.0.Name"] = "eth4";
            Settings()["Adapter.0.ipaddress"] = "192.0.2.70";
            Settings()["Adapter.0.gateway"] = "192.0.2.1";
            if (c.enable != nullptr)
                Settings()["Adapter.0.EnableSetIpAndMask"] = c.enable;
            SysSocket__HookFunction(CH_INIT_SYSTEM2, 0, 0);
            SysSocket__HookFunction(CH_INIT2, 0, 0);
            ADAPTER_INFO *eth4 = FindAdapter("eth4");
            std::string failed;
            if (eth4 == nullptr)
                failed = "eth4 not listed; ";
            else if (eth4->ulIpAddress != Ip("192.0.2.60"))
                failed = "address changed without a mask; ";
            else if (eth4->ulDefaultGateway != Ip(c.gatewayAfter))
                failed = std::string("default gateway is not ") + c.gatewayAfter + "; ";
            /* The start-up configuration posts no events: they are created after it. */
            else if (events.Count(EVT_SysSocket_PrepareSetDefaultGateway) != 0 || events.Count(EVT_SysSocket_SetDefaultGatewayDone) != 0)
                failed = "gateway events posted at start-up; ";
            SysSocket__HookFunction(CH_EXIT2, 0, 0);
            SysSocket__HookFunction(CH_EXIT_SYSTEM, 0, 0);
            return failed;
        });
        EXPECT_EQ(err, "") << "EnableSetIpAndMask=" << (c.enable ? c.enable : "<missing>");
        /* Each case starts without a default route. */
        ns.Exec("route del default");
    }
}
