// Fuzz target of the name-service reply reader: every input is decoded from an exact-size heap copy,
// and a reply that passes is converted into each of the three node-information forms, into an
// exact-size buffer of the form's size and into the buffer the client uses, which must hold every
// reply the client converts (512 bytes and less).
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CmpNameServiceClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x1000u)
        return 0;
    RTS_UI8 *p = (RTS_UI8 *)malloc(size != 0 ? size : 1);
    memcpy(p, data, size);
    NS_REPLY reply;
    if (NSReadReply(p, (RTS_UI32)size, &reply) == ERR_OK) {
        static const RTS_UI16 kSender[4] = {0x0102, 0x0304, 0x0506, 0x0708};
        /* Heap buffers of their exact size: a write past the capacity given is a report. */
        std::vector<RTS_UI8> wide(0x2000u);
        for (int form = 1; form <= 3; form++) {
            const RTS_UI32 n = NSConvertReply(reply, form, kSender, 4, wide.data(), (RTS_UI32)wide.size());
            if (n == 0)
                abort();
            RTS_UI8 *exact = (RTS_UI8 *)malloc(n);
            if (NSConvertReply(reply, form, kSender, 4, exact, n) != n || memcmp(exact, wide.data(), n) != 0)
                abort();
            free(exact);
            RTS_UI8 *shorter = (RTS_UI8 *)malloc(n - 1 != 0 ? n - 1 : 1);
            if (NSConvertReply(reply, form, kSender, 4, shorter, n - 1) != 0)
                abort();
            free(shorter);
            RTS_UI8 *info = (RTS_UI8 *)malloc(NS_INFO_BUFFER);
            const RTS_UI32 m = NSConvertReply(reply, form, kSender, 4, info, NS_INFO_BUFFER);
            if (m != (n <= NS_INFO_BUFFER ? n : 0) || (size <= 512 && m == 0))
                abort();
            free(info);
        }
    }
    free(p);
    return 0;
}
