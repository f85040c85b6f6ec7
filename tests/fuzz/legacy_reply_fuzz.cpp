// Fuzz target of the legacy service replies. Every input is the reply of a controller peer on
// loopback to each request of the client API over a level-4 channel, read by the real result
// functions (status, controller state, project information, file size, file read, login key,
// login); it is also decoded from an exact-size heap copy, in both byte orders, by each decoder of
// the replies and the variable-list read reply, and whatever a decoder hands out must lie within it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "CmpLog.h"
#include "CmpMemPool.h"
#include "ComponentModel.h"
#include "YOVAChannelManager.h"
#include "YOVAClientApi.h"
#include "wire/LegacyServiceReplies.h"

namespace {

/* The peer: answers every level-4 request with the current reply, framed in the current order. */
std::mutex g_lock;
std::vector<RTS_UI8> g_reply;
bool g_bBigEndian = false;

bool ReadAll(int fd, RTS_UI8 *p, size_t n)
{
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void Peer(int listener)
{
    const int fd = accept(listener, nullptr, nullptr);
    for (;;) {
        RTS_UI8 head[sizeof(YOVAL4Header)];
        if (fd < 0 || !ReadAll(fd, head, sizeof(head)))
            return;
        std::vector<RTS_UI8> frame;
        {
            std::lock_guard<std::mutex> g(g_lock);
            YOVAL4Header h;
            if (yovawire::DecodeL4(head, sizeof(head), g_bBigEndian, &h) != yovawire::LinkResult::Ok || h.ulLength > 0x10000)
                return;
            std::vector<RTS_UI8> request(h.ulLength);
            if (!ReadAll(fd, request.data(), request.size()))
                return;
            frame.resize(sizeof(YOVAL4Header) + g_reply.size());
            yovawire::EncodeL4(frame.data(), frame.size(), g_reply.size(), g_bBigEndian);
            if (!g_reply.empty())
                memcpy(frame.data() + sizeof(YOVAL4Header), g_reply.data(), g_reply.size());
        }
        if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
            return;
    }
}

/* The runtime parts the client needs, a peer on loopback and one level-4 channel to it. */
RTS_I64 Channel()
{
    static const RTS_I64 s_channel = [] {
        CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpLog__HookFunction(CH_INIT_SYSTEM, 0, 0);
        CmpLog__HookFunction(CH_INIT_SYSTEM2, 0, 0);
        CmpLog__HookFunction(CH_INIT2, 0, 0);
        YOVAChannelManagerHook(CH_INIT2, 0, 0);
        const int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            abort();
        std::thread(Peer, l).detach();
        static YOVADeviceDesc desc = {};
        desc.ulDriverType = YOVA_DRV_TCPIP_L4;
        desc.u.tcp.pszAddress = "127.0.0.1";
        desc.u.tcp.usPort = ntohs(a.sin_port);
        const RTS_I64 ch = YOVAOpenChannelNoLog(YOVA_DRV_TCPIP_L4, &desc, 0, 0);
        if (ch < 0)
            abort();
        return ch;
    }();
    return s_channel;
}

/* Each request of the API answered with the input, read by its result function. */
void ThroughTheClient(const uint8_t *data, size_t size, bool be)
{
    const RTS_I64 ch = Channel();
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_reply.assign(data, data + size);
        g_bBigEndian = be;
    }
    const RTS_UI64 flags = YOVA_FLAG_SYNCHRONOUS | (be ? YOVA_FLAG_BIG_ENDIAN : 0);
    constexpr RTS_UI64 kWait = 5000;
    if (YOVALogout(ch, flags, kWait) == 0)
        YOVALogoutResult(ch);
    RTS_UI8 state = 0;
    if (YOVAGetPLCState(ch, flags, kWait) == 0)
        YOVAGetPLCStateResult(ch, &state);
    RTS_I64 id = 0;
    char name[16];
    if (YOVAGetProjectInfo(ch, flags, kWait) == 0 && YOVAResultGetProjectInfoEx(ch, &id, name, sizeof(name)) == 0 &&
        memchr(name, 0, sizeof(name)) == nullptr)
        abort();
    RTS_UI64 fileSize = 0;
    if (YOVAGetRTFileSize(ch, flags, kWait, "f") == 0)
        YOVAResultGetRTFileSize(ch, &fileSize);
    RTS_UI8 small[8];
    RTS_I64 got = 0;
    if (YOVAReadRTFile(ch, flags, kWait, "f") == 0 && YOVAResultReadRTFile(ch, small, &got, sizeof(small)) >= 0 &&
        (got < 0 || got > static_cast<RTS_I64>(sizeof(small))))
        abort();
    RTS_UI8 *grown = nullptr;
    if (YOVAGetBuffer(&grown, 4) == 0) {
        if (YOVAReadRTFile(ch, flags, kWait, nullptr) == 0)
            YOVAResultReadRTFileExt(ch, &grown, &got, 4, 1);
        YOVAFreeBuffer(&grown);
    }
    RTS_UI32 keyFlags = 0, keyLength = 0;
    RTS_UI8 key[YOVA_KEY_MAX];
    if (YOVARequestLoginKey(ch, flags, kWait) == 0 && YOVAResultRequestLoginKey(ch, be ? 1 : 0, &keyFlags, &keyLength, key) == 0 &&
        keyLength > YOVA_KEY_MAX)
        abort();
    RTS_UI64 value = 0;
    const RTS_UI8 service = YOVA_SVC_LOGIN;
    if (YOVASendData(ch, &service, 1, flags, kWait) == 0)
        YOVALoginResultEx(ch, &value);
    /* Nothing may stay queued for the next input. */
    while (YOVAPollReply(ch) == YOVA_STATE_REPLY)
        YOVADiscardReply(ch);
}

const RTS_UI8 *g_begin;
const RTS_UI8 *g_end;

void Within(const void *p, size_t n)
{
    const RTS_UI8 *b = static_cast<const RTS_UI8 *>(p);
    if (b < g_begin || b > g_end || n > static_cast<size_t>(g_end - b))
        abort();
}

void Text(const char *psz)
{
    if (psz == nullptr)
        return;
    Within(psz, 1);
    if (memchr(psz, 0, static_cast<size_t>(g_end - reinterpret_cast<const RTS_UI8 *>(psz))) == nullptr)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RTS_UI8 *p = static_cast<RTS_UI8 *>(malloc(size != 0 ? size : 1));
    memcpy(p, data, size);
    g_begin = p;
    g_end = p + size;
    using namespace yovawire;
    ThroughTheClient(data, size, (size & 1) != 0);
    for (bool be : {false, true}) {
        RTS_I16 status;
        if (DecodeStatus(p, size, be, &status) == ReplyResult::Ok && size < kStatusBytes)
            abort();
        PlcStateReply state;
        if (DecodePlcState(p, size, be, &state) == ReplyResult::Ok && state.byState != p[kPlcStateAt])
            abort();
        ProjectInfoReply info;
        if (DecodeProjectInfo(p, size, be, &info) == ReplyResult::Ok) {
            Text(info.pszName);
            Text(info.pszOldName);
        }
        FileSizeReply fs;
        if (DecodeFileSize(p, size, be, &fs) == ReplyResult::Ok && size < kFileSizeAt + 8)
            abort();
        UploadReply up;
        if (DecodeUpload(p, size, be, &up) == ReplyResult::Ok)
            Within(up.pData, up.usDataLength);
        LoginKeyReply key;
        if (DecodeLoginKey(p, size, be, 64, &key) == ReplyResult::Ok && key.ulKeyLength != 0) {
            if (key.ulKeyLength > 64)
                abort();
            Within(key.pKey, key.ulKeyLength);
        }
        LoginReply login;
        if (DecodeLogin(p, size, be, &login) == ReplyResult::Ok && login.bHasValue && size < kLongLoginReply)
            abort();
        VarReadReply var;
        DecodeVarReadReply(p, size, be, &var);
        RTS_UI64 records;
        DecodeVarCount(p, size, be, &records);
        VarRecord rec;
        DecodeVarRecord(p, size, be, &rec);
        /* The values of a read reply, walked as the client walks them (one valid byte, then the bytes). */
        VarValue value;
        for (RTS_UI64 at = kVarHead, part = 1; at < size; at = value.ulAt + part, part = part % 7 + 1) {
            if (DecodeVarValue(size, at, part, p, &value) != ReplyResult::Ok)
                break;
            Within(p + value.ulAt, part);
        }
        /* What the encoders write decodes to the same fields. */
        if (DecodeVarRecord(p, size, be, &rec) == ReplyResult::Ok) {
            RTS_UI8 out[kVarRecord];
            VarRecord back;
            if (EncodeVarRecord(out, sizeof(out), rec, be) != ReplyResult::Ok ||
                DecodeVarRecord(out, sizeof(out), be, &back) != ReplyResult::Ok || back.usArea != rec.usArea ||
                back.ulOffset != rec.ulOffset || back.ulSize != rec.ulSize)
                abort();
        }
    }
    free(p);
    return 0;
}
