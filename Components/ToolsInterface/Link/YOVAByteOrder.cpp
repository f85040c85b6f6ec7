// The byte-order helper of the legacy stack and the process-wide host byte-order flag.
#include "YOVATypes.h"

#include <algorithm>
#include <atomic>

namespace {
std::atomic<RTS_I8> s_hostBigEndian{0};
}

extern "C" void YOVASwapBytes(RTS_I8 bigEndian, void *pBuffer, RTS_UI64 n)
{
    if (pBuffer == nullptr || bigEndian == s_hostBigEndian.load())
        return;
    RTS_UI8 *p = static_cast<RTS_UI8 *>(pBuffer);
    std::reverse(p, p + n);
}

extern "C" void YOVASetHostByteOrder(RTS_I8 bigEndian)
{
    s_hostBigEndian = bigEndian;
}
