// Encoding and decoding of the legacy link frames: every multi-byte field reversed for a big-endian
// target, data never.
#include "YOVALinkCodec.h"
#include "YOVATypes.h"

#include <string.h>

namespace yovalink {

namespace {

// Copies the host bytes of the value and then swaps them where they lie, so pOut is written only
// inside the field. memcpy is used because a field may start at an address T may not be read or
// written at directly. On a little-endian host 0x0102 is stored as 02 01 and becomes 01 02 for a
// big-endian target.
template <class T>
void Put(RTS_UI8 *p, T v, bool bBigEndian)
{
    memcpy(p, &v, sizeof(T));
    YOVASwapBytes(bBigEndian ? 1 : 0, p, sizeof(T));
}

// The inverse of Put. The swap works on the local copy, because the received buffer must stay as
// it is for a checksum taken over it later.
template <class T>
T Get(const RTS_UI8 *p, bool bBigEndian)
{
    T v;
    memcpy(&v, p, sizeof(T));
    YOVASwapBytes(bBigEndian ? 1 : 0, &v, sizeof(T));
    return v;
}

} // namespace

// The checksum byte counts as 0, so the result is the same before the field is filled and after
// it. A receiver can compare the result with the field without clearing it first. A header sum of
// 0x10 with the data FF 02 gives 0x111, so 0x11 is returned.
RTS_UI8 L2Checksum(const RTS_UI8 *pHeader, const RTS_UI8 *pData, RTS_UI64 length)
{
    // A wrap of the unsigned sum does no harm: its modulus is a multiple of 256, so the low byte
    // stays right for every length.
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof(YOVAL2BlockHeader); i++)
        sum += i == offsetof(YOVAL2BlockHeader, byChecksum) ? 0u : pHeader[i];
    for (RTS_UI64 i = 0; i < length; i++)
        sum += pData[i];
    return static_cast<RTS_UI8>(sum & 0xFFu);
}

// The data must already stand behind the header, since the checksum reads length bytes from there.
void EncodeL2Block(RTS_UI8 *pOut, RTS_UI16 length, RTS_UI16 block, bool bLast, bool bBigEndian)
{
    Put<RTS_UI16>(pOut + offsetof(YOVAL2BlockHeader, usMagic), YOVA_L2_MAGIC_BLOCK, bBigEndian);
    Put<RTS_UI16>(pOut + offsetof(YOVAL2BlockHeader, usLength), length, bBigEndian);
    Put<RTS_UI16>(pOut + offsetof(YOVAL2BlockHeader, usBlock), block, bBigEndian);
    pOut[offsetof(YOVAL2BlockHeader, byChecksum)] = 0;
    pOut[offsetof(YOVAL2BlockHeader, byLast)] = bLast ? 1 : 0;
    // This must come last: the sum covers the other header fields in their final byte order, so a
    // field changed after it would make the checksum wrong.
    pOut[offsetof(YOVAL2BlockHeader, byChecksum)] = L2Checksum(pOut, pOut + sizeof(YOVAL2BlockHeader), length);
}

// Returns the fields as received. Comparing the magic, the length and the checksum is left to the
// caller. The two single-byte fields need no swap.
YOVAL2BlockHeader DecodeL2Block(const RTS_UI8 *pIn, bool bBigEndian)
{
    YOVAL2BlockHeader h;
    h.usMagic = Get<RTS_UI16>(pIn + offsetof(YOVAL2BlockHeader, usMagic), bBigEndian);
    h.usLength = Get<RTS_UI16>(pIn + offsetof(YOVAL2BlockHeader, usLength), bBigEndian);
    h.usBlock = Get<RTS_UI16>(pIn + offsetof(YOVAL2BlockHeader, usBlock), bBigEndian);
    h.byChecksum = pIn[offsetof(YOVAL2BlockHeader, byChecksum)];
    h.byLast = pIn[offsetof(YOVAL2BlockHeader, byLast)];
    return h;
}

void EncodeL2Control(RTS_UI8 *pOut, RTS_UI16 type, RTS_UI16 block, bool bBigEndian)
{
    Put<RTS_UI16>(pOut + offsetof(YOVAL2ControlFrame, usMagic), YOVA_L2_MAGIC_CONTROL, bBigEndian);
    Put<RTS_UI16>(pOut + offsetof(YOVAL2ControlFrame, usType), type, bBigEndian);
    Put<RTS_UI16>(pOut + offsetof(YOVAL2ControlFrame, usBlock), block, bBigEndian);
}

YOVAL2ControlFrame DecodeL2Control(const RTS_UI8 *pIn, bool bBigEndian)
{
    YOVAL2ControlFrame f;
    f.usMagic = Get<RTS_UI16>(pIn + offsetof(YOVAL2ControlFrame, usMagic), bBigEndian);
    f.usType = Get<RTS_UI16>(pIn + offsetof(YOVAL2ControlFrame, usType), bBigEndian);
    f.usBlock = Get<RTS_UI16>(pIn + offsetof(YOVAL2ControlFrame, usBlock), bBigEndian);
    return f;
}

// Unlike the block and control encoders, this one takes the magic from the caller's header, so the
// caller has to fill usMagic too.
void EncodeRoute(RTS_UI8 *pOut, const YOVAL2RouteHeader &h, bool bBigEndian)
{
    Put<RTS_UI16>(pOut + offsetof(YOVAL2RouteHeader, usMagic), h.usMagic, bBigEndian);
    Put<RTS_UI16>(pOut + offsetof(YOVAL2RouteHeader, usBlock), h.usBlock, bBigEndian);
    Put<RTS_UI64>(pOut + offsetof(YOVAL2RouteHeader, ulLength), h.ulLength, bBigEndian);
    Put<RTS_UI64>(pOut + offsetof(YOVAL2RouteHeader, ulReserved), h.ulReserved, bBigEndian);
    Put<RTS_UI64>(pOut + offsetof(YOVAL2RouteHeader, ulTargetId), h.ulTargetId, bBigEndian);
    Put<RTS_UI64>(pOut + offsetof(YOVAL2RouteHeader, ulRoute), h.ulRoute, bBigEndian);
    Put<RTS_UI64>(pOut + offsetof(YOVAL2RouteHeader, ulFlags), h.ulFlags, bBigEndian);
}

YOVAL2RouteHeader DecodeRoute(const RTS_UI8 *pIn, bool bBigEndian)
{
    YOVAL2RouteHeader h;
    h.usMagic = Get<RTS_UI16>(pIn + offsetof(YOVAL2RouteHeader, usMagic), bBigEndian);
    h.usBlock = Get<RTS_UI16>(pIn + offsetof(YOVAL2RouteHeader, usBlock), bBigEndian);
    h.ulLength = Get<RTS_UI64>(pIn + offsetof(YOVAL2RouteHeader, ulLength), bBigEndian);
    h.ulReserved = Get<RTS_UI64>(pIn + offsetof(YOVAL2RouteHeader, ulReserved), bBigEndian);
    h.ulTargetId = Get<RTS_UI64>(pIn + offsetof(YOVAL2RouteHeader, ulTargetId), bBigEndian);
    h.ulRoute = Get<RTS_UI64>(pIn + offsetof(YOVAL2RouteHeader, ulRoute), bBigEndian);
    h.ulFlags = Get<RTS_UI64>(pIn + offsetof(YOVAL2RouteHeader, ulFlags), bBigEndian);
    return h;
}

// Writes the magic and the length and no other byte of the header.
void EncodeL4(RTS_UI8 *pOut, RTS_UI64 length, bool bBigEndian)
{
    Put<RTS_UI16>(pOut + offsetof(YOVAL4Header, usMagic), YOVA_L4_MAGIC, bBigEndian);
    Put<RTS_UI64>(pOut + offsetof(YOVAL4Header, ulLength), length, bBigEndian);
}

YOVAL4Header DecodeL4(const RTS_UI8 *pIn, bool bBigEndian)
{
    YOVAL4Header h;
    h.usMagic = Get<RTS_UI16>(pIn + offsetof(YOVAL4Header, usMagic), bBigEndian);
    h.ulLength = Get<RTS_UI64>(pIn + offsetof(YOVAL4Header, ulLength), bBigEndian);
    return h;
}

} // namespace yovalink
