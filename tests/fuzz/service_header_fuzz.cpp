// Fuzz target of the service header codec: every input is decoded as a layer-7 request from an
// exact-size heap copy; a decoded header's body must lie inside the request.
#include <stdlib.h>
#include <string.h>

#include "wire/ServiceHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x10000u)
        return 0;
    RTS_UI8 *p = (RTS_UI8 *)malloc(size != 0 ? size : 1);
    memcpy(p, data, size);
    SERVICE_HEADER h;
    RTS_UI32 nLength = 0;
    if (ServiceHeaderDecode(p, (RTS_UI32)size, &h, &nLength)) {
        if (nLength > size || h.ulContentSize > size - nLength)
            abort();
        volatile RTS_UI8 sink = 0;
        if (h.ulContentSize != 0)
            sink = (RTS_UI8)(p[nLength] ^ p[nLength + h.ulContentSize - 1]);
        (void)sink;
        (void)ServiceHeaderGroup(h);
        RTS_UI8 out[SERVICE_HEADER_SIZE];
        ServiceHeaderEncode(h, out);
        ServiceHeaderPutContentSize(out, h.ulContentSize);
    }
    free(p);
    return 0;
}
