// Whether a settings writer is on this node: the walk over the channel server's channels with a
// double of the channel server, router and device calls; and the veto on writes of the link's
// settings that follows it and the maintenance window.
#include <gtest/gtest.h>

#include "../support/BackToStart.h"
#include "CmpSettings.h"
#include "EdgeGatewayInternal.h"

#include <cstring>
#include <vector>

namespace {

struct FakeChannel {
    RTS_RESULT infoResult = ERR_OK;
    RTS_UI32 state = 1;
    RTS_UI64 size = NETSERVER_CHANNEL_INFO_SIZE;
    RTS_UI32 channelId = 0;
    RTS_RESULT statusResult = ERR_OK;
    RTS_UI16 status = 0x1000;
    RTS_UI32 session = 0; /* the device session valid on this channel */
    RTS_HANDLE hRouter = nullptr;
    RTS_UI32 relative = 0;
    std::vector<RTS_UI16> peer;
};

struct World {
    RTS_RESULT maxResult = ERR_OK;
    RTS_RESULT hostResult = ERR_OK;
    RTS_RESULT routerResult = ERR_OK;
    std::vector<RTS_UI16> own = {0x0102, 0x0304};
    std::vector<FakeChannel> channels;
    std::vector<RTS_UI32> asked; /* channel ids asked for the session */
};
World g;
int g_router; /* its address is the default router's handle */

const EdgeLocalWriterOps kOps = {
    [](RTS_UI16 *p) {
        *p = static_cast<RTS_UI16>(g.channels.size());
        return g.maxResult;
    },
    [](RTS_HANDLE h, NODE_ADDRESS *p) {
        EXPECT_EQ(h, nullptr);
        p->nCount = static_cast<RTS_UI32>(g.own.size());
        memcpy(p->address, g.own.data(), g.own.size() * 2);
        return g.hostResult;
    },
    [](const char *psz, RTS_HANDLE *ph) {
        EXPECT_EQ(psz, nullptr);
        *ph = &g_router;
        return g.routerResult;
    },
    [](RTS_UI16 i, RTS_UI32 *pState, NETSERVER_CHANNEL_INFO *pInfo, RTS_UI64 *pSize) {
        EXPECT_EQ(*pSize, NETSERVER_CHANNEL_INFO_SIZE);
        const FakeChannel &c = g.channels.at(i);
        *pState = c.state;
        *pSize = c.size;
        pInfo->ulChannelId = c.channelId;
        pInfo->hRouter = c.hRouter;
        pInfo->bRelative = c.relative;
        pInfo->byAddrWords = static_cast<RTS_UI8>(c.peer.size());
        memcpy(pInfo->peerAddress, c.peer.data(), c.peer.size() * 2);
        return c.infoResult;
    },
    [](RTS_UI16 id, RTS_UI16 *pStatus, RTS_UI8 *, RTS_UI32 *, RTS_UI32 *) {
        for (const FakeChannel &c : g.channels)
            if (c.channelId == id) {
                *pStatus = c.status;
                return c.statusResult;
            }
        return static_cast<RTS_RESULT>(ERR_FAILED);
    },
    [](RTS_UI32 id, RTS_UI32 session) -> RTS_UI32 {
        g.asked.push_back(id);
        for (const FakeChannel &c : g.channels)
            if (c.channelId == id)
                return c.session == session ? 1 : 0;
        return 0;
    },
};

class EdgeLocalWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_.Take();
        g = World();
        EdgeSetLocalWriterOps(&kOps);
    }
    void TearDown() override
    {
        EdgeSetLocalWriterOps(nullptr);
        start_.ExpectAllBack();
    }
    support::StartPoint start_;
    /* Session 0x10 from another node, session 0x20 from this node, the link on; the settings as they
       were before are returned for the test to put back. */
    static EdgeSettings LinkOnWithTwoWriters()
    {
        g.channels = {Local(1, 0x10)};
        g.channels[0].peer = {0x0102, 0x0305};
        g.channels.push_back(Local(2, 0x20));
        const EdgeSettings saved = *EdgeGetSettings();
        EdgeGetSettings()->ulCommunicationState = 1;
        return saved;
    }
    static FakeChannel Local(RTS_UI32 id, RTS_UI32 session)
    {
        FakeChannel c;
        c.channelId = id;
        c.session = session;
        c.hRouter = &g_router;
        c.peer = g.own;
        return c;
    }
};

TEST_F(EdgeLocalWriterTest, TheWritersChannelDecides)
{
    struct Case {
        const char *what;
        void (*change)(FakeChannel &);
        RTS_I32 local;
    };
    const Case cases[] = {
        {"own address through the default router", [](FakeChannel &) {}, 1},
        {"another router instance", [](FakeChannel &c) { c.hRouter = nullptr; }, 0},
        {"relative peer address", [](FakeChannel &c) { c.relative = 1; }, 0},
        {"another node", [](FakeChannel &c) { c.peer = {0x0102, 0x0305}; }, 0},
        {"a longer address with the same start", [](FakeChannel &c) { c.peer.push_back(7); }, 0},
        {"an address of fifteen words", [](FakeChannel &c) { c.peer.assign(15, 0x0102); }, 0},
    };
    for (const Case &k : cases) {
        g = World();
        g.channels = {Local(1, 0x111), Local(2, 0x222)};
        k.change(g.channels[1]);
        EXPECT_EQ(EdgeIsLocalWriter(0x222), k.local) << k.what;
    }
}

TEST_F(EdgeLocalWriterTest, ChannelsThatAreNotOpenServerChannelsAreSkipped)
{
    /* every channel but the last carries the session yet is unusable; the last is another node's */
    g.channels = {Local(1, 0x5), Local(2, 0x5), Local(3, 0x5), Local(4, 0x5), Local(5, 0x5), Local(6, 0x5)};
    g.channels[0].infoResult = ERR_FAILED;
    g.channels[1].size = NETSERVER_CHANNEL_INFO_SIZE2;
    g.channels[2].state = 2;
    g.channels[3].statusResult = ERR_FAILED;
    g.channels[4].status = 1; /* a client channel */
    g.channels[5].peer = {9, 9};
    EXPECT_EQ(EdgeIsLocalWriter(0x5), 0);
    EXPECT_EQ(g.asked, (std::vector<RTS_UI32>{6}));

    /* the first channel on which the session is valid is the writer's */
    g = World();
    g.channels = {Local(1, 0x7), Local(2, 0x8), Local(3, 0x8)};
    g.channels[1].peer = {9, 9};
    EXPECT_EQ(EdgeIsLocalWriter(0x8), 0);
    EXPECT_EQ(g.asked, (std::vector<RTS_UI32>{1, 2}));
    EXPECT_EQ(EdgeIsLocalWriter(0x9), 0); /* no channel knows the session */
}

TEST_F(EdgeLocalWriterTest, NoChannelServerRouterOrAddressMeansNotLocal)
{
    for (int i = 0; i < 3; ++i) {
        g = World();
        g.channels = {Local(1, 0x5)};
        (i == 0 ? g.maxResult : i == 1 ? g.hostResult : g.routerResult) = ERR_NOTINITIALIZED;
        EXPECT_EQ(EdgeIsLocalWriter(0x5), 0) << i;
    }
}

/* The write event as the settings component posts it; the veto result it leaves. */
RTS_RESULT Offer(const char *pszComponent, const char *pszKey, RTS_UI32 ulSession, RTS_UI16 usParamId = 2)
{
    SETTG_ACCESS_EVENT ev = {};
    ev.pszCategory = const_cast<char *>("");
    ev.value.pszComponent = const_cast<char *>(pszComponent);
    ev.value.pszKey = const_cast<char *>(pszKey);
    ev.ulSessionId = ulSession;
    EVENT_PARAM p = {};
    p.EventId = SETTG_EVENT_WRITE;
    p.CmpIdProvider = CMPID_CmpSettings;
    p.usParamId = usParamId;
    p.usVersion = 1;
    p.pParameter = &ev;
    EdgeSettingsVetoCallback(&p);
    return ev.result;
}

TEST_F(EdgeLocalWriterTest, VetoFollowsTheWindowAndTheWriter)
{
    EdgeSettings &settings = *EdgeGetSettings();
    const EdgeSettings saved = LinkOnWithTwoWriters();

    settings.ulMaintenanceMode = 0; /* no window */
    EXPECT_EQ(Offer("CmpEdgeGateway", "ReconnectTime", 0x20), ERR_NO_ACCESS_RIGHTS);
    EXPECT_EQ(Offer("OtherComponent", "ReconnectTime", 0x10), ERR_OK);

    settings.ulMaintenanceMode = 1;
    EdgeStartMaintenanceWindow();
    EXPECT_EQ(Offer("CmpEdgeGateway", "ReconnectTime", 0x20), ERR_OK);
    EXPECT_EQ(Offer("CmpEdgeGateway", "Zun.0.Url", 0x20), ERR_OK);
    EXPECT_EQ(Offer("CmpEdgeGateway", "ReconnectTime", 0x10), ERR_NO_ACCESS_RIGHTS); /* another node */
    EXPECT_EQ(Offer("CmpEdgeGateway", "ReconnectTime", 0x30), ERR_NO_ACCESS_RIGHTS); /* unknown session */
    EXPECT_EQ(Offer("CmpEdgeGateway", "MaintenanceMode", 0x20), ERR_NO_ACCESS_RIGHTS);
    EXPECT_EQ(Offer("CmpEdgeGateway", "ReconnectTime", 0x10, 3), ERR_OK); /* not the write record */
    EXPECT_EQ(EdgeIsMaintenanceActive(), 1);

    /* a finished configuration ends the window while the link is on */
    EXPECT_EQ(Offer("CmpEdgeGateway", "ConfigurationFinished", 0x20), ERR_OK);
    EXPECT_EQ(EdgeIsMaintenanceActive(), 0);
    EXPECT_EQ(Offer("CmpEdgeGateway", "ReconnectTime", 0x20), ERR_NO_ACCESS_RIGHTS);

    /* with the link off the window stays */
    settings.ulMaintenanceMode = 1;
    settings.ulCommunicationState = 0;
    EXPECT_EQ(Offer("CmpEdgeGateway", "ConfigurationFinished", 0x20), ERR_OK);
    EXPECT_EQ(EdgeIsMaintenanceActive(), 1);
    settings = saved;
}

/* The settings file finds a section and a key in any letter case, a key also with blanks around it:
   the veto holds for every such spelling. */
TEST_F(EdgeLocalWriterTest, VetoKnowsEverySpellingOfTheSectionAndItsKeys)
{
    EdgeSettings &settings = *EdgeGetSettings();
    const EdgeSettings saved = LinkOnWithTwoWriters();
    settings.ulMaintenanceMode = 1;
    EdgeStartMaintenanceWindow();
    for (const char *section : {"CmpEdgeGateway", "cmpedgegateway", "CMPEDGEGATEWAY", "[cmpEdgeGateway]"}) {
        for (const char *key : {"Zun.0.HttpProxy", "zun.0.httpproxyport", " Zun.0.HttpProxyPassword\t"})
            EXPECT_EQ(Offer(section, key, 0x10), ERR_NO_ACCESS_RIGHTS) << section << " " << key;
        for (const char *key : {"maintenancemode", " MaintenanceMode ", "MAINTENANCEMODE"})
            EXPECT_EQ(Offer(section, key, 0x20), ERR_NO_ACCESS_RIGHTS) << section << " " << key;
    }
    /* other sections stay out of the veto */
    for (const char *section : {"CmpEdgeGatewayX", " CmpEdgeGateway", "CmpEdge"})
        EXPECT_EQ(Offer(section, "Zun.0.HttpProxy", 0x10), ERR_OK) << section;
    EXPECT_EQ(EdgeIsMaintenanceActive(), 1);
    settings = saved;
}

} // namespace
