// Fuzz target of the name-service reply reader: every input is decoded from an exact-size heap copy,
// and a reply that passes is converted into each of the three node-information forms.
#include <stdlib.h>
#include <string.h>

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
        RTS_UI8 *out = (RTS_UI8 *)malloc(NS_INFO_BUFFER);
        for (int form = 1; form <= 3; form++) {
            if (NSConvertReply(reply, form, kSender, 4, out) > NS_INFO_BUFFER)
                abort();
        }
        free(out);
    }
    free(p);
    return 0;
}
