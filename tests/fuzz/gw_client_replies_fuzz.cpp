// Fuzz target of the gateway client's reply and node-record handling: a small running system with the
// gateway client and a fake comm driver the input plays the gateway through. Per input the client
// connects (the first byte chooses the version the fake gateway answers: 0.5, 1.0 or 2.0), starts a
// resolve of each kind with each callback generation, an open, a send and a close, and then receives
// the rest of the input as replies: frames of [request index, reply type, result (2), size (2), data],
// the index choosing one of the requests the client sent (255: the id as the frame's first data bytes).
// At the end the client disconnects and every request is collected.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "CmpEventMgr.h"
#include "CmpGwClient.h"
#include "SysEvent.h"
#include "SysTask.h"
#include "wire/GatewayProtocol.h"
#include "../support/RouterRuntime.h"
#include "FuzzSystemDir.h"

extern "C" {
RTS_RESULT CmpEventMgr__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysEvent__Entry(COMPONENT_INIT_RECORD *);
}

namespace {

// Bytes queued for the client to receive; the client's own output collects in g_out until SentIds
// takes the whole requests off its front.
std::deque<RTS_UI8> g_in;
std::vector<RTS_UI8> g_out;
RTS_HANDLE g_hDriver = RTS_INVALID_HANDLE;
// Every connect gets a new handle value. The fake driver never dereferences it, so any distinct
// number serves.
RTS_UINTPTR g_nextConn = 0x77;

// The connect finishes at once: the handle is set and ERR_OK returned, which leaves nothing
// pending for FakeEnd to complete.
RTS_RESULT FakeBegin(GW_PARAMETER_LIST *, RTS_HANDLE *ph, GW_ASYNC_RESULT *)
{
    *ph = reinterpret_cast<RTS_HANDLE>(g_nextConn++);
    return ERR_OK;
}
RTS_RESULT FakeEnd(GW_ASYNC_RESULT *, RTS_HANDLE *) { return ERR_FAILED; }
RTS_RESULT FakeSend(RTS_HANDLE, const RTS_UI8 *p, RTS_UI32 n, RTS_UI32 *pSent)
{
    g_out.insert(g_out.end(), p, p + n);
    *pSent = n;
    return ERR_OK;
}
// Hands out at most room bytes and reports the number in ulCount. An empty queue is still ERR_OK
// with a count of 0, so the client sees a quiet connection and not a lost one.
RTS_RESULT FakeReceive(RTS_HANDLE, GW_COMM_BUFFER *b, RTS_UI32 room)
{
    b->ulCount = 0;
    while (b->ulCount < room && !g_in.empty()) {
        b->pData[b->ulCount++] = g_in.front();
        g_in.pop_front();
    }
    return ERR_OK;
}
RTS_RESULT FakeClose(RTS_HANDLE) { return ERR_OK; }

/* The callbacks look at everything they are handed, so that the sanitizers see any bad pointer. */
volatile RTS_UI32 g_sink;
// The sum goes through the volatile g_sink, so the compiler has to keep each read. With n equal to
// 0 the pointer is never dereferenced.
void Touch(const RTS_UI16 *p, RTS_UI32 n)
{
    for (RTS_UI32 i = 0; i < n; i++)
        g_sink = g_sink + p[i];
}
// Reads up to the terminator, so a text without one runs off its buffer where a sanitizer can
// report it.
void TouchW(const RTS_WCHAR *p)
{
    while (*p != 0)
        g_sink = g_sink + *p++;
}
// Node2 forwards to this one and Node3 to Node2, so each generation adds just the reads of its own
// extra arguments.
void Node1(void *, RTS_UI16 *a, RTS_UI16 na, RTS_UI16 *pa, RTS_UI16 npa, RTS_UI32, RTS_UI32, RTS_WCHAR *n, RTS_WCHAR *d)
{
    Touch(a, na);
    Touch(pa, npa);
    TouchW(n);
    TouchW(d);
}
void Node2(void *, RTS_UI16 *a, RTS_UI16 na, RTS_UI16 *pa, RTS_UI16 npa, RTS_UI32, RTS_UI32, RTS_UI32, RTS_UI32, RTS_WCHAR *n,
           RTS_WCHAR *d, RTS_WCHAR *v)
{
    Node1(nullptr, a, na, pa, npa, 0, 0, n, d);
    TouchW(v);
}
void Node3(void *, RTS_UI16 *a, RTS_UI16 na, RTS_UI16 *pa, RTS_UI16 npa, GW_NODE_INFO *, RTS_WCHAR *n, RTS_WCHAR *d, RTS_WCHAR *v,
           char *serial, RTS_UI8 *pAdd, RTS_UI32 nAdd)
{
    Node2(nullptr, a, na, pa, npa, 0, 0, 0, 0, n, d, v);
    g_sink = g_sink + static_cast<RTS_UI32>(strlen(serial));
    for (RTS_UI32 i = 0; i < nAdd; i++)
        g_sink = g_sink + pAdd[i];
}

// Runs once per process. The driver can be registered only after CMInit3 has brought the client
// component up, and the exit handler is installed only once that start has succeeded.
void Start()
{
    const std::string cfg = fuzzsys::MakeConfig("gwclientfuzz");
    rtstest::StartFakeClock();
    static const STATIC_COMPONENT_ROW table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 0}, {"CmpLog", CmpLog__Entry, 0},         {"CmpSettings", CmpSettings__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0}, {"SysFile", SysFile__Entry, 1},     {"SysMem", SysMem__Entry, 1},
        {"SysOut", SysOut__Entry, 1},         {"SysTime", SysTime__Entry, 1},       {"SysSem", SysSem__Entry, 1},
        {"SysTask", SysTask__Entry, 1},       {"SysEvent", SysEvent__Entry, 1},     {"CmpGwClient", CmpGwClient__Entry, 0},
        {nullptr, nullptr, 0},
    };
    if (CMInit3(cfg.c_str(), table, 0) != ERR_OK)
        abort();
    atexit(fuzzsys::StopAndRemove);
    // The function table and the name are static and so outlive this function, while the info
    // record pointing to the name is gone on return.
    static GW_CLIENT_COMM_DRIVER ops = {FakeBegin, FakeEnd, FakeSend, FakeReceive, FakeClose};
    static RTS_WCHAR name[] = {'F', 'u', 'z', 'z', 0};
    GW_CLIENT_COMM_DRIVER_INFO info = {};
    info.hDriver = RTS_INVALID_HANDLE;
    info.pwszName = name;
    info.ulAttributes = 5;
    if (GWClientRegisterCommDrv(&ops, &info, &g_hDriver) != ERR_OK)
        abort();
}

// The fake clock moves 10 ms before each communication hook, so Cycle(4) gives the client four
// passes over 40 ms.
void Cycle(int n = 1)
{
    for (int i = 0; i < n; i++) {
        rtstest::AdvanceFakeMs(10);
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    }
}

/* The ids of the requests the client sent since the last call. */
std::vector<RTS_UI32> SentIds()
{
    std::vector<RTS_UI32> ids;
    size_t off = 0;
    // off never passes the end of g_out, so the unsigned subtraction cannot wrap.
    while (g_out.size() - off >= GW_HEADER_SIZE) {
        const GW_REQUEST_HEADER h = GwDecodeRequestHeader(g_out.data() + off);
        // A request whose data is not yet complete stays in g_out and is looked at again on the
        // next call.
        if (g_out.size() - off - GW_HEADER_SIZE < h.ulDataSize)
            break;
        ids.push_back(h.ulRequestId);
        off += GW_HEADER_SIZE + h.ulDataSize;
    }
    g_out.erase(g_out.begin(), g_out.begin() + static_cast<long>(off));
    return ids;
}

// The header announces exactly the n bytes that follow, so the reply stream stays in step whatever
// the input holds. A null p with n equal to 0 queues a bare header.
void PutReply(RTS_UI32 id, RTS_UI16 type, RTS_UI16 result, const RTS_UI8 *p, RTS_UI32 n)
{
    RTS_UI8 h[GW_HEADER_SIZE];
    GwEncodeReplyHeader(GwMakeReplyHeader(id, type, result, n), h);
    g_in.insert(g_in.end(), h, h + GW_HEADER_SIZE);
    g_in.insert(g_in.end(), p, p + n);
}

/* Answers the handshake request with the version, then the authentication. */
bool Handshake(RTS_UI16 major, RTS_UI16 minor)
{
    // Exactly one request must be out already, before any cycle has run since the connect began.
    std::vector<RTS_UI32> ids = SentIds();
    if (ids.size() != 1)
        return false;
    RTS_UI8 v[GW_VERSION_DATA_SIZE];
    GwEncodeVersion(GW_VERSION_DATA{major, minor}, v, sizeof(v));
    PutReply(ids[0], GW_REPLY_FINAL, 0, v, sizeof(v));
    // In this cycle the client reads the version and sends its next request, which the second
    // SentIds call picks up.
    Cycle();
    ids = SentIds();
    if (ids.size() != 1)
        return false;
    PutReply(ids[0], GW_REPLY_FINAL, 0, nullptr, 0);
    Cycle();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        Start();
        started = true;
    }
    if (size == 0 || size > 0x10000u)
        return 0;
    // The system lives on between inputs, so bytes left over from the previous one are dropped
    // before a new connection starts.
    g_in.clear();
    g_out.clear();
    static const RTS_UI16 kVersions[3][2] = {{0, 5}, {1, 0}, {2, 0}};
    // A first byte of 4 gives 4 % 3 = 1 and so version 1.0.
    const RTS_UI16 *version = kVersions[data[0] % 3];
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    GW_ASYNC_RESULT connect = {};
    // The connect has to stay pending here, because it can complete only after Handshake has
    // queued both answers.
    if (GWClientBeginConnectToGateway(g_hDriver, 0, nullptr, &h, &connect) != ERR_PENDING)
        abort();
    if (!Handshake(version[0], version[1]) || GWClientEndConnectToGateway(&connect, &h) != ERR_OK)
        abort();

    // The client is given the addresses of these results and of the buffers below while requests
    // are open, so they must stay in scope until the End calls at the bottom.
    GW_ASYNC_RESULT all1 = {}, all2 = {}, all3 = {}, name1 = {}, name3 = {}, blk2 = {}, blk3 = {}, addr2 = {}, addr3 = {};
    GW_ASYNC_RESULT open = {}, send = {}, close = {};
    RTS_WCHAR plc[] = {'p', 'l', 'c', 0};
    RTS_UI8 link[2] = {0xC0, 0xA8};
    RTS_UI16 words[2] = {0x0102, 0x0304};
    GWClientBeginIncrementalResolveAllNodes(h, nullptr, Node1, &all1);
    GWClientBeginIncrementalResolveAllNodes2(h, nullptr, Node2, &all2);
    GWClientBeginIncrementalResolveAllNodes3(h, 1000, nullptr, Node3, &all3);
    GWClientBeginIncrementalResolveName(plc, h, nullptr, Node1, &name1);
    GWClientBeginIncrementalResolveName3(plc, h, 1000, 0, nullptr, Node3, &name3);
    GWClientBeginResolveBlockDriverAddress(2, 0, 16, link, h, nullptr, Node2, &blk2);
    GWClientBeginResolveBlockDriverAddress3(2, 0, 16, link, h, 1000, nullptr, Node3, &blk3);
    GWClientBeginResolveAddress(2, words, h, nullptr, Node2, &addr2);
    GWClientBeginResolveAddress3(2, words, h, 1000, nullptr, Node3, &addr3);
    GW_CHANNEL_PARAMETERS params = {0x1000, {'c', 0}};
    RTS_HANDLE hChannel = RTS_INVALID_HANDLE;
    RTS_UI32 dwBuffer = 0;
    RTS_UI8 byBigEndian = 0;
    GWClientBeginOpenChannel(h, words, 2, &params, &hChannel, &dwBuffer, &byBigEndian, &open);
    RTS_UI8 request[4] = {1, 2, 3, 4};
    RTS_UI8 replyData[64];
    GW_REPLY_BUFFER reply = {replyData, sizeof(replyData)};
    GWClientBeginSendRequest(h, reinterpret_cast<RTS_HANDLE>(0x1000), request, sizeof(request), &reply, &send);
    GWClientBeginCloseChannel(h, reinterpret_cast<RTS_HANDLE>(0x1000), &close);
    // Lets the client send what was just started, so that SentIds finds the ids the reply frames
    // choose from.
    Cycle(2);
    std::vector<RTS_UI32> ids = SentIds();
    // Keeps the list from being empty, since the frame loop takes the index modulo its size.
    if (ids.empty())
        ids.push_back(0);

    /* the rest of the input: reply frames */
    static const RTS_UI16 kTypes[] = {GW_REPLY_FINAL, GW_REPLY_PARTIAL, GW_REPLY_PROGRESS, GW_REPLY_KEEPALIVE};
    size_t off = 1;
    // Six bytes are needed for a frame's fixed part; a shorter tail is ignored. off starts behind
    // the version byte and never exceeds size.
    while (size - off >= 6) {
        const RTS_UI8 sel = data[off];
        const RTS_UI8 t = data[off + 1];
        const RTS_UI16 result = static_cast<RTS_UI16>(data[off + 2] | data[off + 3] << 8);
        RTS_UI32 n = static_cast<RTS_UI32>(data[off + 4] | data[off + 5] << 8);
        off += 6;
        // A size beyond the input is cut to what is left: 500 announced with 20 bytes remaining
        // becomes 20.
        if (n > size - off)
            n = static_cast<RTS_UI32>(size - off);
        // The index wraps: with 12 ids, a selector of 14 picks ids[2].
        RTS_UI32 id = ids[sel % ids.size()];
        // Allows ids the client never sent. The four id bytes are not consumed and remain part of
        // the reply data.
        if (sel == 0xFF && n >= 4)
            id = LeGet32(data + off);
        // Values below 64 fold onto the four known types, so 6 gives kTypes[2], GW_REPLY_PROGRESS;
        // from 64 up the byte itself is the type, which tries unknown ones.
        const RTS_UI16 type = t < 4 * 16 ? kTypes[t % 4] : t;
        PutReply(id, type, result, data + off, n);
        off += n;
        // A cycle per frame lets the client act on each reply before the next one is queued.
        Cycle();
    }
    Cycle(4);

    // Disconnecting comes before the End calls, so requests the input left unanswered are
    // collected from a closed connection.
    GWClientDisconnectFromGateway(h);
    Cycle();
    // One End function serves all callback generations of its kind. The results are ignored, as
    // the input may have made any request fail.
    GWClientEndIncrementalResolveAllNodes(&all1);
    GWClientEndIncrementalResolveAllNodes(&all2);
    GWClientEndIncrementalResolveAllNodes(&all3);
    GWClientEndIncrementalResolveName(&name1);
    GWClientEndIncrementalResolveName(&name3);
    GWClientEndResolveBlockDriverAddress(&blk2);
    GWClientEndResolveBlockDriverAddress(&blk3);
    GWClientEndResolveAddress(&addr2);
    GWClientEndResolveAddress(&addr3);
    GWClientEndOpenChannel(&open, &hChannel, &dwBuffer, &byBigEndian);
    GWClientEndSendRequest(&send, &reply);
    GWClientEndCloseChannel(&close);
    return 0;
}
