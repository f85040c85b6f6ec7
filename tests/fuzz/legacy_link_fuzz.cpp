// Fuzz target of the legacy link framings as a driver receives them: the input (after a selector
// byte for framing and byte order) is the byte stream from the peer, read by the real level-2,
// level-2 route and level-4 receive paths from an exact-size heap copy.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "YOVADrvFramings.h"
#include "YOVAClientApi.h"

namespace {

/* The peer's bytes, handed out in pieces as a socket would; what the driver sends is dropped. */
struct Stream {
    const RTS_UI8 *p = nullptr;
    size_t n = 0;
    size_t at = 0;
    RTS_I64 Read(RTS_UI8 *pOut, RTS_I64 size)
    {
        if (at >= n || size <= 0)
            return -1;
        /* Pieces of up to 7 bytes make the readers loop over short reads. */
        const size_t k = static_cast<size_t>(size) < n - at ? static_cast<size_t>(size) : n - at;
        const size_t piece = k > 7 ? 7 : k;
        memcpy(pOut, p + at, piece);
        at += piece;
        return static_cast<RTS_I64>(piece);
    }
};

template <class Base>
class Fed : public Base {
public:
    using Base::Base;
    Stream in;
    RTS_I64 MatchDevice(RTS_UI64, const YOVADeviceDesc *) override { return 2; }
    RTS_I64 Open(const YOVADeviceDesc *) override { return -1; }
    RTS_I64 Close() override { return 0; }
    RTS_I64 SetTransportTimeout(RTS_UI64) override { return 0; }
    RTS_I64 ReceiveRaw(RTS_UI8 *pBuffer, RTS_I64 size) override { return in.Read(pBuffer, size); }
    RTS_I64 SendRaw(const RTS_UI8 *, RTS_I64 size) override { return size; }
    void Purge() override {}
    RTS_I64 Run(TASK_BODY_PARAM *pTask, const YOVASendEntry &entry, std::vector<RTS_UI8> &answer)
    {
        return this->Exchange(pTask, entry, answer);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const RTS_UI8 mode = data[0];
    const bool be = (mode & 0x10) != 0;
    RTS_UI8 *stream = static_cast<RTS_UI8 *>(malloc(size));
    memcpy(stream, data + 1, size - 1);
    const size_t n = size - 1;
    std::vector<RTS_UI8> answer;
    switch (mode % 3) {
    case 0: {
        Fed<YOVADrvL2> d(YOVA_DRV_TCPIP_L2);
        d.SetBlockSize(0, 0);
        d.in = {stream, n, 0};
        /* The reply blocks in order, as the reply phase takes them, then the closing acknowledgement. */
        bool bLast = false;
        RTS_UI64 received = 0;
        for (RTS_UI16 block = 1; !bLast && block < 64; block++) {
            const RTS_I64 r = d.ReceiveBlock(0, answer, received, block, &bLast, be);
            if (r < 0)
                break;
            if (answer.size() < received + static_cast<RTS_UI64>(r))
                abort();
            received += static_cast<RTS_UI64>(r);
        }
        d.WaitAck(0, 0, be);
        break;
    }
    case 1: {
        Fed<YOVADrvL2Route> d(0x0102030405060708ull, 0x1122334455667788ull);
        d.SetBlockSize(0, 0);
        d.in = {stream, n, 0};
        bool bLast = false;
        RTS_UI64 received = 0;
        for (RTS_UI16 block = 1; !bLast && block < 64; block++) {
            const RTS_I64 r = d.ReceiveBlock(answer, received, block, &bLast, be);
            if (r < 0)
                break;
            if (answer.size() < received + static_cast<RTS_UI64>(r))
                abort();
            received += static_cast<RTS_UI64>(r);
        }
        d.WaitAck(0, be);
        break;
    }
    default: {
        Fed<YOVADrvL4> d;
        d.SetBlockSize(0, 0);
        d.in = {stream, n, 0};
        TASK_BODY_PARAM task = {};
        YOVASendEntry entry;
        entry.channel = 1;
        entry.flags = be ? YOVA_FLAG_BIG_ENDIAN : 0;
        entry.message = {1, 2, 3};
        if (d.Run(&task, entry, answer) == 0 && answer.size() > n)
            abort();
        break;
    }
    }
    free(stream);
    return 0;
}
