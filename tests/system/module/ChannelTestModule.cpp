// A loadable test component for the channel layer, configured in [ChannelTestModule]:
//   in every role it serves layer-7 service group 0x7E22 through the gateway's layer-7 server:
//   every request body is answered with itself.
//   Role=client  drives the channel client from the communication cycle: opens a channel to the node
//                Peer (hex bytes of the address words, e.g. "0101") with BufferSize, then sends
//                Count messages of MessageSize bytes and waits for each reply; it also tries a send
//                while a reply is pending and one above the granted size. Every step is printed on
//                standard output as one line starting "ChannelTestModule:".
#include <stdio.h>
#include <string.h>

#include <vector>

#include "ComponentFrame.h"
#include "ComponentModel.h"
#include "OnlineServiceFrame.h"
#include "wire/NodeAddress.h"

namespace {

constexpr CMPID kCmpId = 0x7E22;
// Zero until the component is set up, so Import finds no pfCMGetAPI2 and returns null instead of
// calling through it.
COMPONENT_INIT_RECORD s_cm; /* the manager's functions */

// Looks a function up by name and casts it to T without any check, so the PF_ typedef has to match
// the real signature. A missing manager function or a nonzero lookup result gives nullptr.
template <typename T> T Import(const char *pszName)
{
    void *pf = nullptr;
    if (s_cm.pfCMGetAPI2 == nullptr || s_cm.pfCMGetAPI2(pszName, &pf, 0, 0, 0) != 0)
        return nullptr;
    return reinterpret_cast<T>(pf);
}

typedef RTS_RESULT (*PF_GET_INT)(const char *, const char *, RTS_I32 *, RTS_I32, RTS_I32);
typedef RTS_RESULT (*PF_GET_STRING)(const char *, const char *, char *, RTS_I32 *, const char *, RTS_I32);
typedef RTS_RESULT (*PF_OPEN)(const PEER_ADDRESS *, RTS_UI32, RTS_UI32 *);
typedef RTS_RESULT (*PF_OPEN_RESULT)(RTS_UI32, RTS_UI16 *, RTS_UI32 *, RTS_UI32 *);
typedef RTS_RESULT (*PF_SEND)(RTS_UI16, DATA_SPAN);
typedef RTS_RESULT (*PF_CLOSE)(RTS_UI16);
typedef void (*PF_MSG)(void *, RTS_UI16, DATA_SPAN);
typedef void (*PF_ERR)(void *, RTS_UI16, RTS_UI32);
struct AppInterface {
    void *pOwner;
    PF_MSG pfMessage;
    PF_ERR pfError;
};
typedef RTS_RESULT (*PF_REGISTER_ITF)(RTS_UI16, AppInterface *);

char s_role[16] = "";
// These values stand if the settings functions can't be imported, but s_role then stays empty and
// Drive is not run.
RTS_I32 s_bufferSize = 100000, s_messageSize = 1000, s_count = 1;
RTS_UI16 s_peerWords[MAX_NODEADDR_LEN];
RTS_UI32 s_peerCount = 0;

// Drive moves through these in order, going back from Waiting to Sending while replies are still
// due. Done is final: a failed step, OnError or the last reply leads there, and nothing leaves it.
enum class State { Idle, Opening, Sending, Waiting, Done };
State s_state = State::Idle;
RTS_UI32 s_requestId = 0;
RTS_UI16 s_local = 0;
RTS_UI32 s_granted = 0;
int s_sent = 0, s_replies = 0;
// Hands the reply over from OnMessage to Drive: cleared before each send, set by the callback,
// polled in Waiting.
bool s_replyArrived = false;
std::vector<RTS_UI8> s_message;
void *s_ownerRecord[2] = {nullptr, nullptr};

void Print(const char *line)
{
    printf("ChannelTestModule: %s\n", line);
    fflush(stdout);
}

constexpr RTS_UI32 kEchoGroup = 0x7E22;
typedef RTS_RESULT (*PF_REGISTER_GROUP)(RTS_UI32, SERVICE_HANDLER);

// Copies the request into the reply buffer and finishes the request with the same length. Returns
// 2, without finishing it, when the finish function is not found or the request would not fit the
// reply buffer.
RTS_RESULT EchoRequest(RTS_UI32 ulChannelId, SERVICE_HEADER *, RTS_UI8 *pRequest, RTS_UI32 ulRequestSize, RTS_UI8 *pReply,
                       RTS_UI32 ulReplyCapacity)
{
    // Kept across calls once found; a failed lookup is tried again on the next request.
    static PF_SERVER_FINISH_REQUEST pfFinish = nullptr;
    if (pfFinish == nullptr)
        pfFinish = Import<PF_SERVER_FINISH_REQUEST>("ServerFinishRequest");
    if (pfFinish == nullptr || ulRequestSize > ulReplyCapacity)
        return 2;
    // An empty request may come without a buffer, and memcpy must not get a null pointer even for
    // zero bytes.
    if (ulRequestSize != 0)
        memcpy(pReply, pRequest, ulRequestSize);
    return pfFinish(ulChannelId, pReply, ulRequestSize);
}

void OnMessage(void *, RTS_UI16, DATA_SPAN m)
{
    // The size is compared first, so memcmp can't read past the end of s_message.
    bool same = m.ulSize == s_message.size() && memcmp(m.pData, s_message.data(), m.ulSize) == 0;
    char line[96];
    snprintf(line, sizeof(line), "reply %u %s", (unsigned)m.ulSize, same ? "intact" : "CORRUPT");
    Print(line);
    s_replyArrived = true;
}

void OnError(void *, RTS_UI16 local, RTS_UI32 error)
{
    char line[64];
    snprintf(line, sizeof(line), "error %u %u", (unsigned)local, (unsigned)error);
    Print(line);
    s_state = State::Done;
}

AppInterface s_itf = {s_ownerRecord, OnMessage, OnError};

void ReadSettings()
{
    auto pfInt = Import<PF_GET_INT>("SettgGetIntValue");
    auto pfString = Import<PF_GET_STRING>("SettgGetStringValue");
    if (pfInt == nullptr || pfString == nullptr)
        return;
    RTS_I32 len = sizeof(s_role);
    pfString("ChannelTestModule", "Role", s_role, &len, "", 0);
    pfInt("ChannelTestModule", "BufferSize", &s_bufferSize, 100000, 0);
    pfInt("ChannelTestModule", "MessageSize", &s_messageSize, 1000, 0);
    pfInt("ChannelTestModule", "Count", &s_count, 1, 0);
    char peer[64] = "";
    // Passed by address, so it is set again to the size of this buffer rather than reused from the
    // Role call.
    len = sizeof(peer);
    pfString("ChannelTestModule", "Peer", peer, &len, "", 0);
    RTS_UI8 *bytes = reinterpret_cast<RTS_UI8 *>(s_peerWords);
    size_t n = 0;
    // Takes two digits per byte, stops at the first pair that isn't hex or when s_peerWords is
    // full, and ignores an odd last digit.
    for (size_t i = 0; peer[i] != 0 && peer[i + 1] != 0 && n < sizeof(s_peerWords); i += 2) {
        unsigned v = 0;
        if (sscanf(peer + i, "%2x", &v) != 1)
            break;
        bytes[n++] = static_cast<RTS_UI8>(v);
    }
    // Two bytes make one address word: "0101" gives n = 2 and a count of 1. A leftover single byte
    // is not counted.
    s_peerCount = static_cast<RTS_UI32>(n / 2);
    // At least one byte, because the busy probe in Drive sends one byte from this buffer.
    s_message.resize(static_cast<size_t>(s_messageSize > 0 ? s_messageSize : 1));
    // The pattern runs 1, 14, 27 and wraps at 256 (i = 20 gives 261, stored as 5). It repeats only
    // after 256 bytes, so shifted or swapped data shows up in the compare in OnMessage.
    for (size_t i = 0; i < s_message.size(); i++)
        s_message[i] = static_cast<RTS_UI8>(i * 13 + 1);
}

// Called once per communication cycle and never blocks: a state that has nothing to do yet breaks
// and is looked at again in the next cycle.
void Drive()
{
    char line[96];
    switch (s_state) {
    case State::Idle: {
        auto pfOpen = Import<PF_OPEN>("NetClientOpenChannel");
        PEER_ADDRESS peer = {PEER_ADDRESS_ABSOLUTE, 0, s_peerCount, s_peerWords};
        RTS_RESULT r = pfOpen != nullptr ? pfOpen(&peer, static_cast<RTS_UI32>(s_bufferSize), &s_requestId) : 1;
        snprintf(line, sizeof(line), "open %u", (unsigned)r);
        Print(line);
        // Only 10, the pending result, leads on to polling; any other value, including the 1 used
        // when the import fails, ends the run.
        s_state = r == 10 ? State::Opening : State::Done;
        break;
    }
    case State::Opening: {
        auto pfResult = Import<PF_OPEN_RESULT>("NetClientOpenChannelResult");
        RTS_UI32 motorola = 0;
        RTS_RESULT r = pfResult(s_requestId, &s_local, &s_granted, &motorola);
        // Still pending: keep the state and ask again next cycle, printing nothing.
        if (r == 10)
            break;
        snprintf(line, sizeof(line), "opened %u local %u granted %u", (unsigned)r, (unsigned)s_local, (unsigned)s_granted);
        Print(line);
        if (r != 0) {
            s_state = State::Done;
            break;
        }
        // Registered before the first send, so that the reply has a callback to go to.
        Import<PF_REGISTER_ITF>("NetClientRegisterAppInterface")(s_local, &s_itf);
        // One byte above the granted size. The result is only printed and does not affect the
        // state.
        std::vector<RTS_UI8> big(s_granted + 1);
        snprintf(line, sizeof(line), "toobig %u",
                 (unsigned)Import<PF_SEND>("NetClientSend")(s_local, DATA_SPAN{big.data(), s_granted + 1}));
        Print(line);
        s_state = State::Sending;
        break;
    }
    case State::Sending: {
        auto pfSend = Import<PF_SEND>("NetClientSend");
        // Cleared before the send, so a reply delivered while pfSend is still running is not lost.
        s_replyArrived = false;
        RTS_RESULT r = pfSend(s_local, DATA_SPAN{s_message.data(), static_cast<RTS_UI32>(s_message.size())});
        snprintf(line, sizeof(line), "send %u", (unsigned)r);
        Print(line);
        // Sent straight after the first message, before Waiting has seen a reply. Only the first
        // send's result decides the next state.
        snprintf(line, sizeof(line), "busy %u", (unsigned)pfSend(s_local, DATA_SPAN{s_message.data(), 1}));
        Print(line);
        s_state = r == 0 ? State::Waiting : State::Done;
        s_sent++;
        break;
    }
    case State::Waiting:
        if (!s_replyArrived)
            break;
        s_replies++;
        // With Count = 3, replies 1 and 2 start another send and the third closes the channel. A
        // Count of 0 or less still sends one message.
        if (s_replies < s_count) {
            s_state = State::Sending;
            // Sends the next message in this same cycle. The recursion is one level deep, since
            // Sending does not call Drive.
            Drive();
            break;
        }
        Import<PF_CLOSE>("NetClientCloseChannel")(s_local);
        Print("closed");
        s_state = State::Done;
        break;
    case State::Done:
        break;
    }
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT2)
        ReadSettings();
    if (ulHook == CH_INIT_COMM) {
        auto pfRegister = Import<PF_REGISTER_GROUP>("ServerRegisterServiceHandler");
        if (pfRegister != nullptr)
            pfRegister(kEchoGroup, EchoRequest);
    }
    if (ulHook == CH_EXIT_COMM) {
        auto pfUnregister = Import<PF_REGISTER_GROUP>("ServerUnRegisterServiceHandler");
        if (pfUnregister != nullptr)
            pfUnregister(kEchoGroup, EchoRequest);
    }
    // Exact, case-sensitive match; with any other role the component only echoes.
    if (ulHook == CH_COMM_CYCLE && strcmp(s_role, "client") == 0)
        Drive();
    return 0;
}

} // namespace

static constexpr ComponentFrame kFrame{.cmpId = kCmpId, .pCm = &s_cm, .ulVersion = RTS_MAKE_VERSION(1, 0, 0, 1), .pfHook = Hook};

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(COMPONENT_INIT_RECORD *pInitStruct)
{
    return ComponentFrameFunctions<kFrame>::Entry(pInitStruct);
}
