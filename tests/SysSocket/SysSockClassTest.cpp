// ISysSocket and class 309: instances, QueryInterface, the slots over loopback, and the application
// functions on interfaces (syssock2...).
#include "SockTestUtil.h"
#include "ComponentIds.h"
#include "../support/BackToStart.h"

using namespace socktest;

namespace {

/* Every test of the socket layer's program ends where it started: no socket, handle, thread or pool
   block left behind. Registered here, not in the shared header, which other programs include too. */
[[maybe_unused]] const bool g_everyTestChecked = support::CheckEveryTest();

/* The manager's class functions as the component sees them: class 309 is served by the component,
   any other class cannot be instantiated here. */
RTS_HANDLE FakeCreateInstance(CLASSID cid, RTS_RESULT *pResult) { return SysSocket__CreateInstance(cid, pResult); }
// The class id is dropped, since the only instances created here are the component's own.
RTS_RESULT FakeDeleteInstance2(CLASSID, RTS_HANDLE h) { return SysSocket__DeleteInstance(h); }
// Counts matching registrations over the whole program. Each SetUp calls the entry function again,
// so tests can only ask for at least 1.
int s_classEntries = 0;
RTS_HANDLE FakeAddClassEntry(CMPID cmp, CLASSID cid)
{
    s_classEntries += (cmp == CMPID_SysSocket && cid == CLASSID_CSysSocket);
    // Any non-null value will do as the handle; the address of the counter is at hand.
    return (RTS_HANDLE)&s_classEntries;
}

// Plays the component manager for each test: it hands its class functions to the entry function,
// then notes the number of live instances. A test that forgets to delete an instance fails in
// TearDown.
class SysSockClass : public testing::Test {
protected:
    void SetUp() override
    {
        // One record goes both ways: the test fills in the manager functions, and the component
        // writes back its id and its version function. Functions not set here are null.
        COMPONENT_INIT_RECORD rec = {};
        rec.pfCMCreateInstance = FakeCreateInstance;
        rec.pfCMDeleteInstance2 = FakeDeleteInstance2;
        rec.pfCMAddClassEntry = FakeAddClassEntry;
        ASSERT_EQ(SysSocket__Entry(&rec), ERR_OK);
        EXPECT_EQ(rec.CmpId, CMPID_SysSocket);
        EXPECT_EQ(rec.pfGetVersion(), 0x03051500u);
        live = syssock::LiveInstances();
    }
    void TearDown() override { EXPECT_EQ(syssock::LiveInstances(), live); }

    // Returns the interface for calling the slots and, through pp, the instance for deleting. The
    // caller must pass the instance to SysSocket__DeleteInstance, or TearDown reports it.
    ISysSocket *NewItf(SYSSOCK_INSTANCE_HEAD **pp)
    {
        RTS_RESULT r;
        SYSSOCK_INSTANCE_HEAD *p = (SYSSOCK_INSTANCE_HEAD *)SysSocket__CreateInstance(CLASSID_CSysSocket, &r);
        EXPECT_NE(p, nullptr);
        // The instance is created directly and not through a manager, so the test fills in the
        // class id itself.
        p->ClassId = CLASSID_CSysSocket;
        ISysSocket *itf = (ISysSocket *)p->QueryInterface(p, ITFID_ISysSocket, &r);
        EXPECT_EQ(r, ERR_OK);
        *pp = p;
        return itf;
    }
    int live = 0;
};

} // namespace

TEST_F(SysSockClass, EntryRegistersClass309)
{
    EXPECT_GE(s_classEntries, 1);
    RTS_RESULT r;
    // 103 is not this component's class, so it returns null and leaves the class to others.
    EXPECT_EQ(SysSocket__CreateInstance(103, &r), nullptr);
}

TEST_F(SysSockClass, QueryInterfaceAndReferences)
{
    SYSSOCK_INSTANCE_HEAD *p;
    ISysSocket *itf = NewItf(&p);
    EXPECT_EQ(itf->pInstance, p);
    EXPECT_EQ(p->iRefCount, 1); /* counted at creation; asking for 304 counts nothing */
    RTS_RESULT r = ERR_OK;
    // Interface id 0 yields the instance itself and does count a reference, from 1 to 2.
    EXPECT_EQ(p->QueryInterface(p, 0, &r), p);
    EXPECT_EQ(p->iRefCount, 2);
    EXPECT_EQ(p->QueryInterface(p, 5, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_SUPPORTED);
    // Gives 3, which also shows that the refused query for id 5 left the count at 2.
    EXPECT_EQ(p->AddRef(p), 3);
    EXPECT_EQ(p->Release(p), 2);
    // The count is still 2 here. Deleting does not wait for it to reach 0, and TearDown confirms
    // that the instance is gone.
    EXPECT_EQ(SysSocket__DeleteInstance(p), ERR_OK);
}

TEST_F(SysSockClass, CreateRefusesOtherKindsWithoutTouchingTheResult)
{
    SYSSOCK_INSTANCE_HEAD *p;
    ISysSocket *itf = NewItf(&p);
    SOCKET_CREATE_PARAMS params = {};
    params.iKind = SOCKET_KIND_TLS;
    // A value no call here would produce, so an unchanged r proves that nothing was written. A
    // caller cannot learn the reason from r, only from the invalid handle.
    RTS_RESULT r = 4711;
    EXPECT_EQ(itf->ISysSockCreate(p, CLASSID_CSysSocket, &params, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, 4711u);
    // Now the kind is right and the class is wrong, so each of the two conditions is tested alone.
    params.iKind = SOCKET_KIND_PLAIN;
    EXPECT_EQ(itf->ISysSockCreate(p, 103, &params, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, 4711u);
    // Unlike creation, this call does write its result for an invalid handle.
    EXPECT_EQ(itf->ISysSockGetClassId(RTS_INVALID_HANDLE, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(itf->ISysSockClose(RTS_INVALID_HANDLE), ERR_PARAMETER);
    SysSocket__DeleteInstance(p);
}

// Uses one instance each for listener, client and accepted side. The slots work on socket handles,
// so the test stores each new handle in its instance's hObject.
TEST_F(SysSockClass, TcpEchoThroughTheInterface)
{
    SYSSOCK_INSTANCE_HEAD *pl, *pc, *ps;
    ISysSocket *il = NewItf(&pl), *ic = NewItf(&pc), *is = NewItf(&ps);
    SOCKET_CREATE_PARAMS params = {};
    params.iKind = SOCKET_KIND_PLAIN;
    params.u.plain.iAddressFamily = SOCKET_AF_INET;
    params.u.plain.iType = SOCKET_STREAM;
    params.u.plain.iProtocol = SOCKET_IPPROTO_TCP;
    RTS_RESULT r;
    pl->hObject = il->ISysSockCreate(pl, SYSSOCKET_CMPID, &params, &r); /* 0x111 is accepted too */
    ASSERT_NE(pl->hObject, RTS_INVALID_HANDLE);
    SOCKET_ADDRESS a = Loopback(0);
    ASSERT_EQ(il->ISysSockBind(pl->hObject, &a, sizeof(a)), ERR_OK);
    ASSERT_EQ(il->ISysSockListen(pl->hObject, 2), ERR_OK);
    RTS_I32 len = sizeof(a);
    // Bind asked for port 0; this fetches the port the system chose, and the client connects to
    // it.
    ASSERT_EQ(il->ISysSockGetSockName(pl->hObject, &a, &len), ERR_OK);
    pc->hObject = ic->ISysSockCreate(pc, CLASSID_CSysSocket, &params, &r);
    ASSERT_EQ(ic->ISysSockConnect(pc->hObject, &a, sizeof(a)), ERR_OK);
    CLASSID cid = il->ISysSockGetClassId(pl->hObject, &r);
    EXPECT_EQ(cid, CLASSID_CSysSocket);
    SOCKET_ADDRESS peer = {};
    len = sizeof(peer);
    // The first argument is the interface il, whereas creation takes the instance pl. The class id
    // comes from the listening socket.
    ps->hObject = il->ISysSockAccept(il, cid, pl->hObject, &peer, &len, &r);
    ASSERT_NE(ps->hObject, RTS_INVALID_HANDLE);

    /* Slot 19 gives the peer's address and slot 20 the local one. */
    SOCKET_ADDRESS p19 = {}, p20 = {};
    len = sizeof(p19);
    EXPECT_EQ(ic->ISysSockGetPeerName(pc->hObject, &p19, &len), ERR_OK);
    len = sizeof(p20);
    EXPECT_EQ(ic->ISysSockGetSockName(pc->hObject, &p20, &len), ERR_OK);
    // Swapped slots would show here: the client's peer port is the listener's port, and its local
    // port is the one that accept reported as the peer.
    EXPECT_EQ(p19.sin_port, a.sin_port);
    EXPECT_EQ(p20.sin_port, peer.sin_port);

    char msg[64] = "through ISysSocket";
    // Sends all 64 bytes of the array, zeros after the text included, which is why the loop below
    // collects 64 bytes.
    EXPECT_EQ(ic->ISysSockSend(pc->hObject, msg, sizeof(msg), 0, &r), (RTS_SSIZE)sizeof(msg));
    SOCKET_FD_SET set;
    SysSockFdZero(&set);
    EXPECT_EQ(is->ISysSockFdInit(ps->hObject, &set), ERR_OK);
    // A limit of one second, so lost data fails the test and does not hang it.
    SOCKET_TIMEVAL tv = {1, 0};
    RTS_I32 ready = 0;
    EXPECT_EQ(is->ISysSockSelect(ps->hObject, 0, &set, nullptr, nullptr, &tv, &ready), ERR_OK);
    EXPECT_EQ(is->ISysSockFdIsset(ps->hObject, &set), 1);
    char buf[64] = {};
    RTS_SIZE got = 0;
    // TCP keeps no message borders and may deliver the 64 bytes in pieces. The assertion on n also
    // ends the loop when the connection closes or fails.
    while (got < sizeof(msg)) {
        RTS_SSIZE n = is->ISysSockRecv(ps->hObject, buf + got, sizeof(buf) - got, 0, &r);
        ASSERT_GT(n, 0);
        got += (RTS_SIZE)n;
    }
    EXPECT_STREQ(buf, msg);

    for (auto [itf, inst] : {std::pair{il, pl}, std::pair{ic, pc}, std::pair{is, ps}}) {
        // Close the socket first: its handle is read from the instance, which is gone after the
        // next line.
        EXPECT_EQ(itf->ISysSockClose(inst->hObject), ERR_OK);
        EXPECT_EQ(SysSocket__DeleteInstance(inst), ERR_OK);
    }
}

TEST_F(SysSockClass, RecvMsgIgnoresTheCallersFlags)
{
    SYSSOCK_INSTANCE_HEAD *p;
    ISysSocket *itf = NewItf(&p);
    RTS_RESULT r;
    // Created by the plain function, not through the slot: the interface accepts any socket handle
    // of the component.
    p->hObject = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, &r);
    SOCKET_ADDRESS a = Loopback(0);
    SysSockBind(p->hObject, &a, sizeof(a));
    // The socket sends to its own port, so one socket is both sender and receiver.
    SOCKET_ADDRESS to = Loopback(LocalPort(p->hObject));
    /* A datagram through the interface, received back through it. */
    EXPECT_EQ(itf->ISysSockSendTo(p->hObject, (char *)"ud", 2, 0, &to, sizeof(to), &r), 2);
    char buf[8];
    SOCKET_ADDRESS from = {};
    EXPECT_EQ(itf->ISysSockRecvFrom(p->hObject, buf, sizeof(buf), 0, &from, sizeof(from), &r), 2);
    EXPECT_EQ(from.sin_port, to.sin_port);
    itf->ISysSockSendTo(p->hObject, (char *)"pk", 2, 0, &to, sizeof(to), &r);
    SOCKET_MSG m = {};
    m.pBuffer = buf;
    m.size = sizeof(buf);
    // With the peek flag honoured the datagram would stay in the queue, and the read below would
    // return 2 bytes.
    EXPECT_EQ(itf->ISysSockRecvMsg(p->hObject, &m, SOCKET_MSG_PEEK, &r), 2);
    // Needed before that read: on an empty queue a blocking socket would wait for ever.
    RTS_I32 nb = 1;
    SysSockIoctl(p->hObject, SOCKET_FIONBIO, &nb);
    EXPECT_EQ(SysSockRecvFrom(p->hObject, buf, sizeof(buf), 0, nullptr, 0, &r), 0); /* it was removed */
    EXPECT_EQ(r, ERR_SOCK_WOULD_BLOCK);
    itf->ISysSockClose(p->hObject);
    SysSocket__DeleteInstance(p);
}

TEST_F(SysSockClass, ThePoolGrowsBeyondItsStaticMemory)
{
    std::vector<SYSSOCK_INSTANCE_HEAD *> v;
    RTS_RESULT r;
    // All 40 instances are held at the same time. Deleting each one at once would reuse the same
    // block and never leave the static memory.
    for (int i = 0; i < 40; i++) {
        auto *p = (SYSSOCK_INSTANCE_HEAD *)SysSocket__CreateInstance(CLASSID_CSysSocket, &r);
        ASSERT_NE(p, nullptr);
        v.push_back(p);
    }
    for (auto *p : v)
        EXPECT_EQ(SysSocket__DeleteInstance(p), ERR_OK);
}

// The application functions take one record that holds both arguments and return value. The 99
// preset in result fields shows that a function wrote them.
TEST_F(SysSockClass, AppCreateAcceptSendRecvClose)
{
    SOCKET_DESCRIPTION d = {};
    d.iKind = SOCKET_KIND_PLAIN;
    d.u.plain.iAddressFamily = SOCKET_AF_INET;
    d.u.plain.iType = SOCKET_STREAM;
    d.u.plain.iProtocol = SOCKET_IPPROTO_TCP;
    RTS_RESULT r = 99;
    syssock2create_struct cl = {&d, &r, nullptr};
    syssock2create(&cl);
    // Failure is the invalid handle cast to an interface pointer, not null, so a null check would
    // miss it.
    ASSERT_NE(cl.SysSock2Create, (ISysSocket *)RTS_INVALID_HANDLE);
    ISysSocket *listen = cl.SysSock2Create;
    SOCKET_ADDRESS a = Loopback(0);
    syssock2bind_struct b = {listen, &a, sizeof(a), 99};
    syssock2bind(&b);
    EXPECT_EQ(b.SysSock2Bind, ERR_OK);
    syssock2listen_struct ls = {listen, 2, 99};
    syssock2listen(&ls);
    RTS_I32 len = sizeof(a);
    syssock2getsockname_struct gn = {listen, &a, &len, 99};
    syssock2getsockname(&gn);
    EXPECT_EQ(gn.SysSock2GetSockName, ERR_OK);

    syssock2create_struct cc = {&d, &r, nullptr};
    syssock2create(&cc);
    ISysSocket *client = cc.SysSock2Create;
    syssock2connect_struct cn = {client, &a, sizeof(a), 99};
    syssock2connect(&cn);
    EXPECT_EQ(cn.SysSock2Connect, ERR_OK);
    // Both address pointers are null: a caller who does not need the peer's address may leave them
    // out.
    syssock2accept_struct ac = {listen, nullptr, nullptr, &r, nullptr};
    syssock2accept(&ac);
    ASSERT_NE(ac.SysSock2Accept, (ISysSocket *)RTS_INVALID_HANDLE);
    ISysSocket *server = ac.SysSock2Accept;
    RTS_RESULT cr;
    // The application only gets the interface. The socket handle is reached through pInstance, the
    // instance behind it.
    CLASSID cid = server->ISysSockGetClassId(((SYSSOCK_INSTANCE_HEAD *)server->pInstance)->hObject, &cr);
    EXPECT_EQ(cid, CLASSID_CSysSocket);

    char msg[] = "app";
    // sizeof counts the terminator, so 4 bytes travel and the received text can be compared
    // directly.
    syssock2send_struct sd = {client, msg, sizeof(msg), 0, &r, 0};
    syssock2send(&sd);
    EXPECT_EQ(sd.SysSock2Send, (RTS_SSIZE)sizeof(msg));
    char buf[8] = {};
    syssock2recv_struct rv = {server, buf, sizeof(buf), 0, &r, 0};
    syssock2recv(&rv);
    EXPECT_EQ(rv.SysSock2Recv, (RTS_SSIZE)sizeof(msg));
    EXPECT_STREQ(buf, msg);

    /* Null interface: 0 bytes, result pointer untouched. */
    RTS_RESULT untouched = 77;
    // The preset 55 must become 0, while the 77 behind the result pointer must stay.
    syssock2recv_struct rn = {nullptr, buf, sizeof(buf), 0, &untouched, 55};
    syssock2recv(&rn);
    EXPECT_EQ(rn.SysSock2Recv, 0);
    EXPECT_EQ(untouched, 77u);
    syssock2fdisset_struct fi = {nullptr, nullptr, 1};
    syssock2fdisset(&fi);
    EXPECT_EQ(fi.SysSock2FdIsset, 0);

    // syssock2close ends the instance together with the socket. There is no
    // SysSocket__DeleteInstance here, and TearDown still expects the old count.
    for (ISysSocket *itf : {client, server, listen}) {
        syssock2close_struct c = {itf, 99};
        syssock2close(&c);
        EXPECT_EQ(c.SysSock2Close, ERR_OK);
    }
}

TEST_F(SysSockClass, AppCreateWithUnknownKindLeavesTheRecord)
{
    SOCKET_DESCRIPTION d = {};
    // A kind the function does not know: it returns without writing, so the null preset and the 42
    // both remain.
    d.iKind = 7;
    RTS_RESULT r = 42;
    syssock2create_struct p = {&d, &r, nullptr};
    syssock2create(&p);
    EXPECT_EQ(p.SysSock2Create, nullptr);
    EXPECT_EQ(r, 42u);
    /* A TLS kind needs class 103, which no component offers here. */
    d.iKind = SOCKET_KIND_TLS;
    // The same record is used again. This kind is known, so the return field does change, from
    // null to the invalid handle.
    syssock2create(&p);
    EXPECT_EQ(p.SysSock2Create, (ISysSocket *)RTS_INVALID_HANDLE);
    // A null record must simply be ignored; reaching the end of the test is the check.
    syssock2create(nullptr);
}
