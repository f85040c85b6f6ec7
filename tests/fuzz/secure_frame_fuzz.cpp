// Fuzz target of the secure frame codec: every input is decoded in both byte orders from an
// exact-size heap copy; a valid header is written again and must decode to the same values.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "CmpSecureChannel.h"
#include "wire/SecureFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x10000u)
        return 0;
    RTS_UI8 *p = (RTS_UI8 *)malloc(size != 0 ? size : 1);
    memcpy(p, data, size);
    (void)SecChCheckFrameHeader(p, (RTS_UI32)size);
    (void)SecureFrameHasTag(p, (RTS_UI32)size);
    /* the whole-record count never needs more records than there are 5-byte headers room for */
    if (SecureFrameWholeTlsRecords(p, (RTS_UI32)size) > size / SECURE_FRAME_TLS_RECORD_HEADER)
        abort();
    for (bool bSwap : {false, true}) {
        SECURE_FRAME_HEADER h;
        if (!SecureFrameDecode(p, (RTS_UI32)size, bSwap, &h) || !SecureFrameHeaderValid(h))
            continue;
        RTS_UI8 out[SECURE_FRAME_HEADER_SIZE];
        SecureFrameEncode(out, h.ulTlsLength, h.ulTlsRecords, bSwap);
        SECURE_FRAME_HEADER again;
        if (!SecureFrameDecode(out, sizeof(out), bSwap, &again) || memcmp(&h, &again, sizeof(h)) != 0)
            abort();
    }
    free(p);
    return 0;
}
