// Fuzz target of the router header codec: every input is decoded from an exact-size heap copy (a
// read past its end is caught) and, when it is a header, its two addresses are walked and compared.
#include <stdlib.h>
#include <string.h>

#include "CmpRouter.h"
#include "wire/RouterHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2 * ROUTER_MAX_DATAGRAM)
        return 0;
    RTS_UI8 *p = (RTS_UI8 *)malloc(size != 0 ? size : 1);
    memcpy(p, data, size);
    ROUTER_HEADER_FIELDS h;
    const bool decoded = RouterHeaderDecode(p, (RTS_UI32)size, &h);
    PEER_ADDRESS rx, tx;
    RTS_UI32 hl = 0;
    const bool parsed = RouterGetBlkAddresses(p, (RTS_UI32)size, &rx, &tx, &hl) == ERR_OK;
    if (decoded != parsed)
        abort(); /* the router's parser and the codec disagree */
    if (parsed) {
        if (hl != h.nHeaderLength || hl > size)
            abort();
        /* the address views follow the decoded fields */
        const RTS_I32 field = (RTS_I32)h.nHopOrOffset;
        const RTS_I32 offset = h.bRelative ? (field >= 16 ? field - 32 : field) : 0;
        const RTS_UI32 type = h.bRelative ? PEER_ADDRESS_RELATIVE : PEER_ADDRESS_ABSOLUTE;
        if (rx.nType != type || tx.nType != type || rx.nOffset != offset || tx.nOffset != -offset || rx.nCount != h.nReceiverWords ||
            tx.nCount != h.nSenderWords || (const RTS_UI8 *)rx.pAddress != p + h.nFixedLength ||
            (const RTS_UI8 *)tx.pAddress != p + h.nFixedLength + 2 * h.nReceiverWords)
            abort();
        volatile RTS_UI32 sink = 0;
        for (RTS_UI32 i = 0; i < rx.nCount; i++)
            sink = sink + rx.pAddress[i];
        for (RTS_UI32 i = 0; i < tx.nCount; i++)
            sink = sink + tx.pAddress[i];
        (void)RouterCompareAddresses(&rx, &tx);
        (void)RouterHeaderHops(p);
        (void)RouterHeaderService(p);
    }
    free(p);
    return 0;
}
