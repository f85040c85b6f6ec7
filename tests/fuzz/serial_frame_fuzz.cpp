// Fuzz target of the serial frame codec: the input is fed byte by byte into the decoder; every
// complete frame is encoded again and must decode to the same content.
#include <stdlib.h>
#include <string.h>

#include "CmpBlkDrvCom.h"
#include "wire/SerialFrame.h"

namespace {

struct Decoder {
    RTS_I32 iCount = -1, bEscape = 0, iKind = SERIAL_FRAME_KIND_DATA;
    RTS_UI8 data[BLKDRVCOM_MAX_CONTENT];
    SerialFrameEvent Feed(RTS_UI8 b) { return SerialFrameDecodeByte({iCount, bEscape, iKind}, b, data, BLKDRVCOM_MAX_CONTENT); }
};

void RoundTrip(const Decoder &d)
{
    static const RTS_UI8 kStart[3] = {SERIAL_FRAME_DATA_START, SERIAL_FRAME_ADDRESS_START, SERIAL_FRAME_HALF_DUPLEX_START};
    static const RTS_UI8 kEnd[3] = {SERIAL_FRAME_DATA_END, SERIAL_FRAME_ADDRESS_END, SERIAL_FRAME_HALF_DUPLEX_END};
    RTS_UI8 encoded[2 * BLKDRVCOM_MAX_CONTENT + 4];
    const RTS_UI32 n = ComEncodeFrame(kStart[d.iKind], kEnd[d.iKind], d.data, (RTS_UI32)d.iCount, encoded);
    Decoder again;
    SerialFrameEvent e = SerialFrameEvent::More;
    for (RTS_UI32 i = 0; i < n && e != SerialFrameEvent::Complete; i++)
        e = again.Feed(encoded[i]);
    if (e != SerialFrameEvent::Complete || again.iCount != d.iCount || again.iKind != d.iKind ||
        memcmp(again.data, d.data, (size_t)d.iCount) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x4000u)
        return 0;
    Decoder d;
    for (size_t i = 0; i < size; i++) {
        const SerialFrameEvent e = d.Feed(data[i]);
        if (d.iCount > (RTS_I32)BLKDRVCOM_MAX_CONTENT)
            abort();
        if (e == SerialFrameEvent::Complete) {
            RoundTrip(d);
            d.iCount = -1; /* as the driver does after taking a frame */
        }
    }
    return 0;
}
