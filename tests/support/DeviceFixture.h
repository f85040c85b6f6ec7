// A small running system for the device service: the core components, the event manager, the tag
// utilities, the target identity, the test server, the test shell, the session information and the
// device service, plus a component "TestSessionIds" that offers ServerGenerateSessionId from a
// scripted list and creates the channel server's channel-closed event.
#pragma once

#include "OnlineHarness.h"
#include "CmpChannelServer.h"
#include "CmpDevice.h"
#include "CmpSessionInformation.h"
#include "DevInternal.h"
#include "ComponentFrame.h"
#include "SysTarget.h"

#include <deque>

extern "C" {
// Runs the device service in-process, so a test can send it requests and inspect replies, events,
// log and configuration. Start writes a configuration file, resets the doubles, boots the
// component manager on a static table and then subscribes to two device events. Ask sends a
// request through the server double, while Check calls the request validation directly. Hooks and
// event callbacks are plain functions, so they share their state with the tests through the single
// object behind I(). Start must come before the other calls, and Stop undoes it.
RTS_RESULT CmpChecksum__Entry(COMPONENT_INIT_RECORD *);
}

namespace devtest {

struct Ids {
    // Takes precedence over the counter and may hold duplicates: a script of {5, 5} yields 5, 5,
    // 0x10000, 0x10001.
    std::deque<RTS_UI32> script; /* ids handed out first; then a counter */
    RTS_UI32 next = 0x10000;
    RTS_RESULT fail = ERR_OK;
    int calls = 0;
    RTS_HANDLE hClosed = RTS_INVALID_HANDLE;
    std::vector<EVTPARAM_DevSSessionDeleted> deleted;
    std::vector<RTS_UI32> modes;
};
// Function-local static, so the state outlives each test; Start assigns a fresh Ids to keep tests
// independent.
inline Ids &I()
{
    static Ids s;
    return s;
}

inline RTS_RESULT GenerateId(RTS_UI32 *pulId)
{
    // Counted before the failure check, so refused calls are included.
    I().calls++;
    // A forced failure leaves the output untouched and consumes no scripted id.
    if (I().fail != ERR_OK)
        return I().fail;
    if (!I().script.empty()) {
        *pulId = I().script.front();
        I().script.pop_front();
    } else {
        *pulId = I().next++;
    }
    return ERR_OK;
}

inline const EXPORT_TABLE_ROW kExports[] = {{(void *)&GenerateId, "ServerGenerateSessionId", 0, 0}, EXPORT_TABLE_END};
inline RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT2)
        I().hClosed = EventCreate(EVT_CloseChannelInternal, CMPID_CmpChannelServer, nullptr);
    // The handle is invalidated after deletion, so a repeated exit hook does not delete the event
    // twice.
    if (ulHook == CH_EXIT2 && RtsHandleValid(I().hClosed)) {
        EventDelete(I().hClosed);
        I().hClosed = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}
inline constexpr ComponentFrame kFrame{.cmpId = 0x7F03, .pExports = kExports, .pfHook = Hook};
inline constexpr auto Entry = &ComponentFrameFunctions<kFrame>::Entry;

// Stores a copy of the parameter, so tests can read it after the callback has returned.
inline void OnDeleted(EVENT_PARAM *p) { I().deleted.push_back(*static_cast<EVTPARAM_DevSSessionDeleted *>(p->pParameter)); }
inline void OnMode(EVENT_PARAM *p) { I().modes.push_back(static_cast<EVTPARAM_DevOperationMode *>(p->pParameter)->ulMode); }

class Device : public ::testing::Test {
protected:
    void Start(const std::string &config, bool bSessionInfo = true)
    {
        char tmpl[] = "/tmp/devtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        configPath = dir + "/Gateway.cfg";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // CMInit3 gets its path.
        std::ofstream(configPath) << ";linux\n" << config;
        srvdouble::Reset();
        shelldouble::Reset(true, false);
        // Must precede CMInit3, whose CH_INIT2 hook stores the event handle here; a later reset
        // would lose it.
        I() = Ids();
        startPoint.Take();
        static const STATIC_COMPONENT_ROW withInfo[] = {
            {"CmpMemPool", CmpMemPool__Entry, 0},     {"CmpLog", CmpLog__Entry, 0},
            {"CmpSettings", CmpSettings__Entry, 0},   {"SysFile", SysFile__Entry, 1},
            {"SysMem", SysMem__Entry, 1},             {"SysOut", SysOut__Entry, 1},
            {"SysTime", SysTime__Entry, 1},           {"SysTarget", SysTarget__Entry, 1},
            {"CmpEventMgr", CmpEventMgr__Entry, 0},   {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
            {"CmpChecksum", CmpChecksum__Entry, 0},   {srvdouble::kName, srvdouble::Entry, 0},
            {shelldouble::kName, shelldouble::Entry, 0}, {"TestSessionIds", Entry, 0},
            {"CmpDevice", CmpDevice__Entry, 0},       {"CmpSessionInformation", CmpSessionInformation__Entry, 0},
            {nullptr, nullptr, 0},
        };
        static STATIC_COMPONENT_ROW withoutInfo[sizeof(withInfo) / sizeof(withInfo[0])];
        memcpy(withoutInfo, withInfo, sizeof(withInfo));
        // Row 15 is CmpSessionInformation, the last real entry. Overwriting it with the terminator
        // ends the table one component earlier, so this index must follow any change to the rows
        // above.
        withoutInfo[15] = {nullptr, nullptr, 0};
        // Set before the start is checked, so that TearDown still shuts down and removes the
        // directory when CMInit3 fails.
        started = true;
        ASSERT_EQ(ERR_OK, CMInit3(configPath.c_str(), bSessionInfo ? withInfo : withoutInfo, 0));
        // Listeners are attached after start-up, so events raised during CMInit3 are not recorded.
        hDeleted = EventOpen(EVT_DevSSessionDeleted, CMPID_CmpDevice, nullptr);
        EventRegisterCallbackFunction(hDeleted, OnDeleted, 0);
        hMode = EventOpen(EVT_DevOperationModeChanged, CMPID_CmpDevice, nullptr);
        EventRegisterCallbackFunction(hMode, OnMode, 0);
    }

    void Stop()
    {
        if (!started)
            return;
        // Cleared first, so a test may call Stop itself and TearDown then does nothing.
        started = false;
        EventUnregisterCallbackFunction(hMode, OnMode);
        EventClose(hMode);
        /* the deletion listener stays until the shutdown has reported its sessions */
        CMExit();
        startPoint.ExpectEverythingBack();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    void TearDown() override { Stop(); }

    srvdouble::Reply Ask(RTS_UI16 service, const std::vector<RTS_UI8> &body, RTS_UI32 session = 0, RTS_UI32 channel = 7)
    {
        srvdouble::Request q;
        q.group = 1;
        q.service = service;
        q.session = session;
        q.body = body;
        q.channel = channel;
        return srvdouble::Deliver(q);
    }

    // Searches the top level only and returns the first match. The pointer refers into the
    // caller's vector and is valid only as long as that is unchanged.
    static const online::Tag *Find(const std::vector<online::Tag> &tags, RTS_UI32 id)
    {
        for (const auto &t : tags)
            if (t.id == id)
                return &t;
        return nullptr;
    }

    /* Service 10 with an engineering-tool description: the new session id, or 0. */
    RTS_UI32 CreateSession(RTS_UI32 channel = 7, RTS_UI32 headerId = 0)
    {
        // The client description is nested in tag 0x83, whereas headerId goes into the request
        // header.
        auto r = Ask(10, online::Body().U32(0x46, 1).Open(0x83).U32(0x40, SESS_INFO_CLIENT_TYPE_ENGINEERING_TOOL)
                             .Str(0x41, "tool").Close().Done(), headerId, channel);
        if (r.handlerResult != ERR_OK)
            return 0;
        auto tags = online::Decode(r.body);
        const online::Tag *t = Find(tags, 0x21);
        return t != nullptr ? t->U32() : 0;
    }

    // A failed creation is not caught here: service 2 is then sent with session 0, and only its
    // result is checked.
    RTS_UI32 LoggedIn(RTS_UI32 channel = 7)
    {
        RTS_UI32 id = CreateSession(channel);
        auto r = Ask(2, {}, id, channel);
        EXPECT_EQ(r.handlerResult, ERR_OK);
        return id;
    }

    RTS_RESULT Check(RTS_UI16 group, RTS_UI16 service, RTS_UI32 session, RTS_UI32 channel = 7)
    {
        SERVICE_HEADER h = {};
        h.usProtocolId = SERVICE_HEADER_PROTOCOL_ID;
        h.usServiceGroup = group;
        h.usServiceId = service;
        h.ulSessionId = session;
        DATA_SPAN reply = {nullptr, 0};
        return DevIsValidRequest(channel, &h, &reply);
    }

    // Counts from the oldest entry of the standard logger, so start-up lines are included.
    static int LogLines(const char *pszText)
    {
        int n = 0;
        LOG_ENTRY e;
        RTS_RESULT r;
        for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r))
            if (strstr(e.szInfo, pszText) != nullptr)
                n++;
        return n;
    }

    std::string ReadConfig() const
    {
        std::ifstream f(configPath);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string dir, configPath;
    bool started = false;
    RTS_HANDLE hDeleted = RTS_INVALID_HANDLE, hMode = RTS_INVALID_HANDLE;
    support::StartPoint startPoint;
};

} // namespace devtest
