// The adapter list, adapter configuration and the application adapter records, each inside a network
// namespace the test creates (veth pairs, addresses from 192.0.2.0/24).
#include "SockAdapterTestUtil.h"

using namespace socktest;

namespace {

// The system hook comes before the ordinary one, and Exit takes them back in reverse. Settings and
// events must be replaced before this call, because the component reads its configuration and
// adapters here.
std::string Init()
{
    SysSocket__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    SysSocket__HookFunction(CH_INIT2, 0, 0);
    return "";
}

void Exit()
{
    SysSocket__HookFunction(CH_EXIT2, 0, 0);
    SysSocket__HookFunction(CH_EXIT_SYSTEM, 0, 0);
}

} // namespace

// The other tests of this file call Init only in a forked child, so the component in this process
// stays uninitialised whatever order they run in.
TEST(SysSockAdapters, EnumerationBeforeInitGives3)
{
    RTS_RESULT r;
    EXPECT_EQ(SysSockGetFirstAdapterInfo(&r), nullptr);
    EXPECT_EQ(r, ERR_NOTINITIALIZED);
    // The null record would be a wrong argument as well; the expected result shows that the
    // missing initialisation is reported first.
    EXPECT_EQ(SysSockGetNextAdapterInfo(nullptr, &r), nullptr);
    EXPECT_EQ(r, ERR_NOTINITIALIZED);
}

// The interfaces are built from outside with Exec; the checks then run in a child inside the
// namespace and come back as text, empty when all held.
TEST(SysSockAdapters, ListInNamespace)
{
    NetNs ns;
    NS_SKIP_UNLESS(ns);
    ASSERT_TRUE(ns.Exec("link add eth0 type veth peer name eth1"));
    // Both ends are ordinary veth devices that only carry CAN-like names. vcan1 even gets an IPv4
    // address below, so leaving it out of the list can rest on the name alone.
    ASSERT_TRUE(ns.Exec("link add vcan1 type veth peer name can0"));
    ASSERT_TRUE(ns.Exec("link add veth0 type veth peer name veth1"));
    /* "eth" and an overlong form of "0": read leniently it would be a second "eth0". */
    ASSERT_TRUE(ns.Exec("link add eth\xc0\xb0 type veth peer name ovl1"));
    ASSERT_TRUE(ns.Exec("addr add 192.0.2.10/24 dev eth0"));
    ASSERT_TRUE(ns.Exec("addr add 192.0.2.11/24 dev eth0"));
    ASSERT_TRUE(ns.Exec("addr add 192.0.2.20/25 dev vcan1"));
    ASSERT_TRUE(ns.Exec("link set eth0 up"));
    // A veth end has a carrier only while its peer is up too, so eth0 needs eth1 up.
    ASSERT_TRUE(ns.Exec("link set eth1 up"));
    ASSERT_TRUE(ns.Exec("link set lo up"));
    ASSERT_TRUE(ns.Exec("route add default via 192.0.2.1 dev eth0"));
    std::string err = ns.InNs([&]() -> std::string {
        FakeSettingsScope settings;
        Settings()["Linux.InterfaceIpDynamic"] = "veth0";
        Init();
        ADAPTER_INFO *eth0 = FindAdapter("eth0");
        NS_CHECK(eth0 != nullptr, "eth0 listed");
        NS_CHECK(eth0->ulSize == 80 && eth0->ulVersion == 3, "record size and version");
        NS_CHECK(eth0->ulIpAddress == Ip("192.0.2.10"), "first address kept");
        NS_CHECK(eth0->ulSubnetMask == Ip("255.255.255.0"), "mask");
        NS_CHECK(eth0->ulDefaultGateway == Ip("192.0.2.1"), "gateway from the route table");
        // Compared with the whole mask, since a plain & would already be true with one of the two
        // flags.
        NS_CHECK((eth0->ulFlags & (ADAPTER_FLAG_PRESENT | ADAPTER_FLAG_GATEWAY_READ)) == (ADAPTER_FLAG_PRESENT | ADAPTER_FLAG_GATEWAY_READ), "flags");
        NS_CHECK(!(eth0->ulFlags & ADAPTER_FLAG_DOWN), "eth0 up");
        NS_CHECK(eth0->usKind == ADAPTER_KIND_OTHER, "kind");
        /* "veth0," holds "eth0,": the list test finds eth0 as well. */
        NS_CHECK(eth0->ulFlags & ADAPTER_FLAG_DYNAMIC, "eth0 dynamic through the list text");
        ADAPTER_INFO *eth1 = FindAdapter("eth1");
        NS_CHECK(eth1 != nullptr, "eth1 listed");
        // eth1 was set up above and still must carry ADAPTER_FLAG_DOWN: here the flag goes with
        // the missing IPv4 address, not with the link state.
        NS_CHECK(eth1->ulIpAddress == 0 && eth1->ulSubnetMask == 0 && (eth1->ulFlags & ADAPTER_FLAG_DOWN), "no IPv4 address");
        // The counterpart of the eth0 case: "veth0," does not contain "eth1,".
        NS_CHECK(!(eth1->ulFlags & ADAPTER_FLAG_DYNAMIC), "eth1 not dynamic");
        // The kernel picks the address of a veth end, so no fixed value can be expected, only that
        // these bytes are not all zero.
        NS_CHECK(eth1->byMacAddress[0] | eth1->byMacAddress[1] | eth1->byMacAddress[5], "hardware address");
        NS_CHECK(FindAdapter("vcan1") == nullptr && FindAdapter("can0") == nullptr, "CAN names are never adapters");
        ADAPTER_INFO *lo = FindAdapter("lo");
        NS_CHECK(lo != nullptr && lo->usKind == ADAPTER_KIND_LOOPBACK, "loopback kind");
        NS_CHECK(FindAdapter("veth0") != nullptr, "veth0 listed");

        // A zeroed record of the right type that was never in the list. It must be refused with
        // ERR_PARAMETER, which differs from the plain end of a list.
        ADAPTER_INFO foreign = {};
        RTS_RESULT rn = 0;
        NS_CHECK(SysSockGetNextAdapterInfo(&foreign, &rn) == nullptr && rn == ERR_PARAMETER, "record not from the list");
        RTS_UI32 addr = 0;
        NS_CHECK(SysSockGetIpAddressFromAdapter("eth0", &addr) == ERR_OK && addr == Ip("192.0.2.10"), "address by name");
        // No adapter has this address. Dotted text is converted and returned as it stands, without
        // needing an adapter that carries it.
        NS_CHECK(SysSockGetIpAddressFromAdapter("192.0.2.99", &addr) == ERR_OK && addr == Ip("192.0.2.99"), "dotted text");
        // The adapter exists, yet the call fails instead of returning address 0 with ERR_OK.
        NS_CHECK(SysSockGetIpAddressFromAdapter("eth1", &addr) == ERR_FAILED, "adapter without address");
        NS_CHECK(SysSockGetIpAddressFromAdapter(nullptr, &addr) == ERR_PARAMETER, "null");
        /* Malformed UTF-8 in a name is replaced, never read as the character it imitates. */
        const RTS_WCHAR overlong[] = {'e', 't', 'h', 0xFFFD, 0xFFFD, 0};
        // The bytes C0 B0 would decode leniently to 0x30, the character "0". Strictly, neither
        // byte is valid, so each becomes one U+FFFD and the expected name has five characters.
        // Both counters must end at exactly 1.
        int named0 = 0, namedOverlong = 0;
        RTS_RESULT re = 0;
        for (ADAPTER_INFO *p = SysSockGetFirstAdapterInfo(&re); p; p = SysSockGetNextAdapterInfo(p, &re)) {
            // FindAdapter starts a second walk inside this one. That works because the position is
            // the record passed to SysSockGetNextAdapterInfo.
            named0 += syssock::WCmp(p->pwszName, FindAdapter("eth0")->pwszName) == 0;
            namedOverlong += syssock::WCmp(p->pwszName, overlong) == 0;
        }
        NS_CHECK(named0 == 1 && namedOverlong == 1, "overlong name listed apart from eth0");
        NS_CHECK(SysSockGetIpAddressFromAdapter("eth\xc0\xb0", &addr) == ERR_FAILED, "overlong form does not find eth0");

        /* A disappearing adapter is no longer enumerated and keeps its number when it returns. */
        RTS_UI32 number = FindAdapter("veth0")->ulNumber;
        // The command is started by the child and inherits its namespace, so it needs no "ip -n".
        // Deleting one veth end removes its peer veth1 as well, which is why the pair can be added
        // again below.
        if (system("ip link del veth0") != 0)
            return "ip link del failed";
        // The list is brought up to date by this call; the checks after each change to the system
        // rely on it.
        syssock::AdaptersUpdate();
        NS_CHECK(FindAdapter("veth0") == nullptr, "gone adapter not enumerated");
        if (system("ip link add veth0 type veth peer name veth1") != 0)
            return "ip link add failed";
        syssock::AdaptersUpdate();
        // The interface that came back is a new one for the kernel. Getting the old number shows
        // that the number goes with the name. It was saved as a value before the deletion, so no
        // old record is needed here.
        NS_CHECK(FindAdapter("veth0") != nullptr && FindAdapter("veth0")->ulNumber == number, "old number");

        /* Application records of three sizes. */
        static APP_ADAPTER_INFO app;
        // The buffer size picks the largest record that fits. 1500 is below 1588 and gives the
        // 1064-byte version 1; 1590 is below 1592 and gives version 2; 4096 gives version 3. 1000
        // holds none of them, so the size stays 1000 and the result is ERR_BUFFERSIZE.
        const struct {
            RTS_SIZE in, out;
            RTS_RESULT result;
        } sizes[] = {{1500, 1064, ERR_OK}, {1590, 1588, ERR_OK}, {4096, 1592, ERR_OK}, {1000, 1000, ERR_BUFFERSIZE}};
        static char big[4096];
        for (auto &c : sizes) {
            // Size is both input and output, hence a fresh copy for each row. The 99 in r shows
            // that the function really wrote a result.
            RTS_SIZE size = c.in;
            RTS_RESULT r = 99;
            syssockgetfirstadapterinfo_struct p = {(APP_ADAPTER_INFO *)big, &size, &r, nullptr};
            syssockgetfirstadapterinfo(&p);
            NS_CHECK(r == c.result && size == c.out, "application record size " + std::to_string(c.in));
            if (c.result == ERR_OK) {
                // Copied into a typed object, because the char array has no guaranteed alignment
                // for the record.
                memcpy(&app, big, sizeof(app));
                NS_CHECK(app.ulSize == c.out && app.ulVersion == (c.out == 1592 ? 3u : c.out == 1588 ? 2u : 1u), "version");
                // This call overwrites r, which is fine only because the result was checked above.
                NS_CHECK(p.SysSockGetFirstAdapterInfo == (RTS_HANDLE)SysSockGetFirstAdapterInfo(&r), "returned adapter");
                RTS_SIZE size2 = 4096;
                // The handle returned by the first call is the position for the next one. The full
                // 4096 bytes are offered again, so the size cannot be the reason for a failure.
                syssockgetnextadapterinfo_struct n = {p.SysSockGetFirstAdapterInfo, (APP_ADAPTER_INFO *)big, &size2, &r, nullptr};
                syssockgetnextadapterinfo(&n);
                NS_CHECK(r == ERR_OK && n.SysSockGetNextAdapterInfo != RTS_INVALID_HANDLE, "next adapter");
            } else {
                NS_CHECK(p.SysSockGetFirstAdapterInfo == RTS_INVALID_HANDLE, "invalid handle on a small buffer");
            }
        }
        Exit();
        return "";
    });
    EXPECT_EQ(err, "");
}

// Checks two settings: where the domain part of the full host name comes from, and that a disabled
// gateway query keeps the gateway at 0 even when a default route exists.
TEST(SysSockAdapters, FqdnAndDisabledGateway)
{
    NetNs ns;
    NS_SKIP_UNLESS(ns);
    ASSERT_TRUE(ns.Exec("link add eth0 type veth peer name eth1"));
    ASSERT_TRUE(ns.Exec("addr add 192.0.2.10/24 dev eth0"));
    ASSERT_TRUE(ns.Exec("link set eth0 up"));
    ASSERT_TRUE(ns.Exec("link set eth1 up"));
    std::string err = ns.InNs([&]() -> std::string {
        FakeSettingsScope settings;
        // Declared after the settings and before Init, so the component creates its events through
        // the fake.
        FakeEvents events;
        Settings()["PrimaryDnsSuffix"] = "plant.local";
        Settings()["DisableGetDefaultGateway"] = "1";
        Init();
        char host[64], fqdn[128];
        // The namespace separates the network only. The host name is still the machine's own, so
        // the expected texts are put together at run time.
        SysSockGetHostName(host, sizeof(host));
        NS_CHECK(SysSockGetFQDN(fqdn, sizeof(fqdn)) == ERR_OK, "fqdn");
        NS_CHECK(std::string(fqdn) == std::string(host) + ".plant.local", "host.suffix");
        // ".plant.local" alone has 12 characters, so 5 bytes are too few whatever the host is
        // called.
        NS_CHECK(SysSockGetFQDN(fqdn, 5) == ERR_BUFFERSIZE, "small buffer");
        NS_CHECK(SysSockGetFQDN(nullptr, 5) == ERR_PARAMETER, "null");
        NS_CHECK(FindAdapter("eth0")->ulDefaultGateway == 0, "no gateway at start");
        /* Without a primary suffix, the first adapter suffix that a handler provides is used. */
        Settings().erase("PrimaryDnsSuffix");
        // The handler can meet the same record again on a later update, so it allocates only while
        // the pointer is null. The record keeps the pointer, hence syssock::Alloc and not a local
        // buffer; 16 characters hold "site" and its terminator.
        events.handlers[EVT_SysSocket_GetAdditionalAdapterInfo] = [](void *p) {
            ADAPTER_INFO *a = ((EVTPARAM_SysSocket_GetAdditionalAdapterInfo *)p)->pAdapterInfo;
            if (a->pwszDnsSuffix == nullptr)
                a->pwszDnsSuffix = (RTS_WCHAR *)syssock::Alloc(16 * sizeof(RTS_WCHAR));
            syssock::CToW("site", a->pwszDnsSuffix, 16);
        };
        syssock::AdaptersUpdate();
        NS_CHECK(events.Count(EVT_SysSocket_GetAdditionalAdapterInfo) >= 1, "adapter event posted");
        NS_CHECK(SysSockGetFQDN(fqdn, sizeof(fqdn)) == ERR_OK && std::string(fqdn) == std::string(host) + ".site", "suffix of an adapter");
        events.handlers.clear();
        // The kernel now has a default route, so the 0 checked below can only come from the
        // setting, not from a missing route.
        if (system("ip route add default via 192.0.2.1 dev eth0") != 0)
            return "route add failed";
        syssock::AdaptersUpdate();
        NS_CHECK(FindAdapter("eth0")->ulDefaultGateway == 0, "later default route not shown");
        Exit();
        return "";
    });
    EXPECT_EQ(err, "");
}

// Follows one permitted adapter, eth0, and one refused adapter, eth2, through start-up
// configuration, events, handler answers, real changes and the older text functions. The steps
// build on each other: most start from the address the previous ones left on eth0.
TEST(SysSockAdapterConfig, PermissionEventsAndChanges)
{
    NetNs ns;
    NS_SKIP_UNLESS(ns);
    ASSERT_TRUE(ns.Exec("link add eth0 type veth peer name eth1"));
    ASSERT_TRUE(ns.Exec("link add eth2 type veth peer name eth3"));
    ASSERT_TRUE(ns.Exec("link set eth0 up"));
    ASSERT_TRUE(ns.Exec("link set eth1 up"));
    std::string err = ns.InNs([&]() -> std::string {
        FakeSettingsScope settings;
        FakeEvents events;
        /* eth0 is configured and permitted at start-up; eth2 has an address but no mask, so only its
           (refused) gateway would be applied. */
        Settings()["Adapter.0.Name"] = "eth0";
        Settings()["Adapter.0.ipaddress"] = "192.0.2.10";
        Settings()["Adapter.0.subnetmask"] = "255.255.255.0";
        Settings()["Adapter.0.gateway"] = "192.0.2.1";
        Settings()["Adapter.0.EnableSetIpAndMask"] = "1";
        Settings()["Adapter.1.NameUnicode"] = "eth2";
        Settings()["Adapter.1.ipaddress"] = "192.0.2.30";
        Init();
        // The pointers to eth0 and eth2 are kept and read again after each AdaptersUpdate, so this
        // test relies on records being refreshed in place, not replaced.
        ADAPTER_INFO *eth0 = FindAdapter("eth0");
        NS_CHECK(eth0 != nullptr && eth0->ulIpAddress == Ip("192.0.2.10"), "start-up address");
        NS_CHECK(eth0->ulSubnetMask == Ip("255.255.255.0"), "start-up mask");
        NS_CHECK(eth0->ulDefaultGateway == Ip("192.0.2.1"), "start-up gateway");
        NS_CHECK(eth0->ulFlags & ADAPTER_FLAG_SET_ALLOWED, "permission flag");
        ADAPTER_INFO *eth2 = FindAdapter("eth2");
        NS_CHECK(eth2 != nullptr && eth2->ulIpAddress == 0, "no address without a mask");
        // Adapter.1 has no EnableSetIpAndMask key, and without it changing the adapter is not
        // permitted.
        NS_CHECK(!(eth2->ulFlags & ADAPTER_FLAG_SET_ALLOWED), "eth2 not permitted");

        // An interface name on Linux has at most 15 characters plus the terminator. wLong holds
        // 16, one more than can exist.
        RTS_WCHAR w0[8], w2[8], wLong[20];
        syssock::CToW("eth0", w0, 8);
        syssock::CToW("eth2", w2, 8);
        syssock::CToW("abcdefghijklmnop", wLong, 20);
        RTS_UI32 ip = Ip("192.0.2.40"), mask = Ip("255.255.255.128"), gw = 0;
        /* Start-up changes post nothing: the events are created afterwards. */
        NS_CHECK(events.posts.empty() || events.Count(EVT_SysSocket_PrepareSetIpAndMask) == 0, "no events at start-up");
        // The checks below use posts[0] and posts[1], so the record must start empty.
        events.posts.clear();
        // No handler is set, yet the first event already carries the refusal: the permission is
        // checked before the event is posted. The closing event follows even though nothing was
        // changed.
        NS_CHECK(SysSockSetIpAddressAndNetMask(w2, &ip, &mask) == ERR_NO_ACCESS_RIGHTS, "refused adapter");
        NS_CHECK(events.posts.size() == 2 && events.posts[0].eventId == EVT_SysSocket_PrepareSetIpAndMask &&
                     events.posts[1].eventId == EVT_SysSocket_SetIpAndMaskDone && events.posts[0].result == 39 && events.posts[1].result == 39,
                 "both events posted with 39");
        NS_CHECK(SysSockSetDefaultGateway(w2, &gw) == ERR_NO_ACCESS_RIGHTS, "refused gateway");
        NS_CHECK(events.Count(EVT_SysSocket_PrepareSetDefaultGateway) == 1 && events.Count(EVT_SysSocket_SetDefaultGatewayDone) == 1,
                 "gateway events");
        /* A handler that takes the change over: reported as done, the system is not touched. */
        events.handlers[EVT_SysSocket_PrepareSetIpAndMask] = [](void *p) { ((EVTPARAM_SysSocket_SetIpAndMask *)p)->Result = ERR_ALREADY_DONE; };
        // eth2 is still not permitted. The handler's answer replaces the refusal already in the
        // record, and ERR_ALREADY_DONE reaches the caller as ERR_OK.
        NS_CHECK(SysSockSetIpAddressAndNetMask(w2, &ip, &mask) == ERR_OK, "taken over");
        syssock::AdaptersUpdate();
        // Checked after an update, so that it shows the system's state and not an old record.
        NS_CHECK(eth2->ulIpAddress == 0, "system unchanged");
        /* A handler that vetoes a permitted change. */
        events.handlers[EVT_SysSocket_PrepareSetIpAndMask] = [](void *p) { ((EVTPARAM_SysSocket_SetIpAndMask *)p)->Result = ERR_NO_ACCESS_RIGHTS; };
        // The opposite case: eth0 is permitted, and the handler's refusal still wins.
        NS_CHECK(SysSockSetIpAddressAndNetMask(w0, &ip, &mask) == ERR_NO_ACCESS_RIGHTS, "vetoed");
        events.handlers.clear();
        NS_CHECK(SysSockSetIpAddressAndNetMask(nullptr, &ip, &mask) == ERR_PARAMETER, "null");

        NS_CHECK(SysSockSetIpAddressAndNetMask(w0, &ip, &mask) == ERR_OK, "permitted change");
        syssock::AdaptersUpdate();
        NS_CHECK(eth0->ulIpAddress == ip && eth0->ulSubnetMask == mask, "changed address and mask");
        /* Address 0 sets the address only. */
        RTS_UI32 zero = 0, otherMask = Ip("255.0.0.0");
        NS_CHECK(SysSockOSSetIpAddressAndNetMask(w0, &zero, &otherMask) == ERR_OK, "address 0");
        NS_CHECK(SysSockOSSetIpAddressAndNetMask(wLong, &ip, &mask) == ERR_NO_OBJECT, "name of 16 characters");
        /* A refused mask restores the old address. */
        RTS_UI32 ip2 = Ip("192.0.2.50"), badMask = Ip("255.0.255.0");
        // Address 0 above replaced the working address, so it is set again. The next check needs a
        // known old address to fall back to.
        NS_CHECK(SysSockSetIpAddressAndNetMask(w0, &ip, &mask) == ERR_OK, "set again");
        RTS_RESULT rBad = SysSockSetIpAddressAndNetMask(w0, &ip2, &badMask);
        syssock::AdaptersUpdate();
        NS_CHECK(rBad == ERR_FAILED && eth0->ulIpAddress == ip, "old address kept after a refused mask");

        /* Gateway 0 removes the default route and adds none. */
        NS_CHECK(SysSockSetDefaultGateway(w0, &gw) == ERR_OK, "remove gateway");
        syssock::AdaptersUpdate();
        NS_CHECK(eth0->ulDefaultGateway == 0, "no default route");
        RTS_UI32 gw2 = Ip("192.0.2.2");
        NS_CHECK(SysSockSetDefaultGateway(w0, &gw2) == ERR_OK, "new gateway");
        syssock::AdaptersUpdate();
        NS_CHECK(eth0->ulDefaultGateway == gw2, "gateway shown");

        /* Old direct functions (setting the address again first: restoring an address resets its mask). */
        NS_CHECK(SysSockSetIpAddressAndNetMask(w0, &ip, &mask) == ERR_OK, "set for the direct functions");
        char text[16];
        NS_CHECK(SysSockGetSubnetMask("192.0.2.40", text, sizeof(text)) == ERR_OK && std::string(text) == "255.255.255.128", "get mask");
        NS_CHECK(SysSockSetSubnetMask("192.0.2.40", "255.255.0.0") == ERR_OK, "set mask");
        NS_CHECK(SysSockGetSubnetMask("192.0.2.40", text, sizeof(text)) == ERR_OK && std::string(text) == "255.255.0.0", "mask read back");
        NS_CHECK(SysSockSetSubnetMask("192.0.2.99", "255.255.0.0") == ERR_FAILED, "no interface with that address");
        NS_CHECK(SysSockSetIPAddress("eth0", "192.0.2.41") == ERR_OK, "set address");
        NS_CHECK(SysSockSetIPAddress("eth2", "192.0.2.42") == ERR_NO_ACCESS_RIGHTS, "direct change refused without permission");
        // The same 16-character name gave ERR_NO_OBJECT from the wide-character function above;
        // the text function reports ERR_PARAMETER.
        NS_CHECK(SysSockSetIPAddress("abcdefghijklmnop", "192.0.2.42") == ERR_PARAMETER, "long name");
        Exit();
        return "";
    });
    EXPECT_EQ(err, "");
}

TEST(SysSockAdapters, UnreachableAndSilentPeersInNamespace)
{
    NetNs ns;
    NS_SKIP_UNLESS(ns);
    ASSERT_TRUE(ns.Exec("link add eth0 type veth peer name eth1"));
    ASSERT_TRUE(ns.Exec("addr add 192.0.2.10/24 dev eth0"));
    ASSERT_TRUE(ns.Exec("link set eth0 up"));
    ASSERT_TRUE(ns.Exec("link set eth1 up"));
    std::string err = ns.InNs([&]() -> std::string {
        /* No route to 198.51.100.1 in this namespace: a datagram send gives 529, not the errno's own result. */
        RTS_RESULT r;
        RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, &r);
        SOCKET_ADDRESS to = {};
        to.sin_family = SOCKET_AF_INET;
        to.sin_port = htons(9);
        to.sin_addr = Ip("198.51.100.1");
        // The kernel finds no route and refuses at once, so the call reports 0 bytes sent and does
        // not block.
        NS_CHECK(SysSockSendTo(h, (char *)"x", 1, 0, &to, sizeof(to), &r) == 0 && r == ERR_SOCK_CLOSED, "send without route");
        SysSockClose(h);
        /* Nobody answers 192.0.2.99: ping ends with 5 after its time-out. */
        RTS_HANDLE raw = SysSockCreate(SOCKET_AF_INET, SOCKET_RAW, SOCKET_IPPROTO_ICMP, &r);
        if (raw == RTS_INVALID_HANDLE)
            return ""; /* raw sockets not permitted: nothing more to check here */
        // This socket was only a probe for the permission; ping below does not use it.
        SysSockClose(raw);
        RTS_I32 rtt = 0;
        NS_CHECK(SysSockPing("192.0.2.99", 200, &rtt) == ERR_TIMEOUT, "silent peer");
        // rtt is filled in on a time-out too. 190 instead of 200 leaves some room for rounding.
        NS_CHECK(rtt >= 190, "waited for the time-out");
        return "";
    });
    EXPECT_EQ(err, "");
}
