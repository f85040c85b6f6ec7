// Fuzz target of the CAN client block driver's frames: every input, as an exact-size heap copy, is
// decoded as a notification frame on each identifier the driver listens to and on two it does not,
// and its length is judged as a fetched datagram; what decodes must say what its bytes say.
#include <stdlib.h>
#include <string.h>

#include "wire/SdoFrames.h"

namespace {

void Check(bool b)
{
    if (!b)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RTS_UI8 *p = static_cast<RTS_UI8 *>(malloc(size != 0 ? size : 1));
    memcpy(p, data, size);
    const RTS_UI32 n = static_cast<RTS_UI32>(size);
    for (RTS_UI32 id = CANCLIENT_FRAME_ID_BASE; id <= CANCLIENT_FRAME_ID_BASE + 0x80; id++) {
        CanClientNotify note;
        const CanClientFrameResult r = CanClientDecodeNotify(id, p, n, &note);
        const bool bIdOk = id > CANCLIENT_FRAME_ID_BASE && id <= CANCLIENT_FRAME_ID_BASE + 0x7F;
        if (!bIdOk) {
            Check(r == CANCLIENT_FRAME_IDENTIFIER);
            continue;
        }
        if (n != 8) {
            Check(r == CANCLIENT_FRAME_LENGTH);
            continue;
        }
        if (r != CANCLIENT_FRAME_OK) {
            Check(r == CANCLIENT_FRAME_CONTENT && note.kind == CANCLIENT_NOTIFY_INVALID);
            continue;
        }
        Check(note.byNode == id - CANCLIENT_FRAME_ID_BASE && note.byFor == p[3] && p[0] == CANCLIENT_NOTIFY_BYTE0);
        switch (note.kind) {
        case CANCLIENT_NOTIFY_PRESENCE: Check(note.byFor == 0 && p[6] == CANCLIENT_MARK0); break;
        case CANCLIENT_NOTIFY_DATAGRAM: Check(note.byFor != 0 && p[7] == CANCLIENT_MARK1); break;
        case CANCLIENT_NOTIFY_PERMANENT: Check(note.byFor == 0 && p[6] == 0 && p[7] == 0); break;
        default: abort();
        }
    }
    /* The announce frame is never taken for a notification. */
    RTS_UI8 announce[8];
    CanClientAnnounce(announce);
    CanClientNotify note;
    Check(CanClientDecodeNotify(0x81, announce, 8, &note) == CANCLIENT_FRAME_CONTENT);
    const CanClientDatagramResult d = CanClientCheckDatagram(n, 512);
    Check(d == (n == 0 ? CANCLIENT_DATAGRAM_EMPTY : n > 512 ? CANCLIENT_DATAGRAM_TOO_LONG : CANCLIENT_DATAGRAM_OK));
    free(p);
    return 0;
}
