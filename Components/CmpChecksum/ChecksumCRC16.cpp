// 16-bit CRC of the controller protocol in its direct (augmented) table form: message bytes are
// shifted into the register and the finishing step shifts in two zero bytes. Serial frames use the
// finished value; broadcast packet ids use the register without the finishing step.
#include "CmpChecksum.h"

#include <array>

namespace {

constexpr RTS_UI16 kPoly = 0x1021u;

constexpr std::array<RTS_UI16, 256> MakeTable()
{
    std::array<RTS_UI16, 256> t{};
    for (RTS_UI32 i = 0; i < 256; i++) {
        RTS_UI32 c = i << 8;
        for (int k = 0; k < 8; k++)
            c = (c & 0x8000u) ? (c << 1) ^ kPoly : c << 1;
        t[i] = static_cast<RTS_UI16>(c);
    }
    return t;
}

constexpr std::array<RTS_UI16, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x1021 && kTable[128] == 0x9188);

constexpr RTS_UI16 Step(RTS_UI16 reg, RTS_UI8 b)
{
    return static_cast<RTS_UI16>(kTable[reg >> 8] ^ ((reg << 8) | b));
}

} // namespace

extern "C" {

RTS_UI16 CRC16Init(void)
{
    return 0xFFFFu;
}

RTS_UI16 CRC16Update(RTS_UI16 usCRC, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    if (pData == nullptr)
        return usCRC;
    for (RTS_UI32 i = 0; i < ulSize; i++)
        usCRC = Step(usCRC, pData[i]);
    return usCRC;
}

RTS_UI16 CRC16Finish(RTS_UI16 usCRC)
{
    return Step(Step(usCRC, 0), 0);
}

} // extern "C"
