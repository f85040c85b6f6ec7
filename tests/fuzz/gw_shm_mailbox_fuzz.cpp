// Fuzz target of the shared-memory transport as the gateway reads it: the input is a slot table
// (its first 296 bytes, possibly fewer) and a to-gateway mailbox (the rest, possibly shorter than
// the message it announces), held in memory files; every slot's mailbox is read to its end.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "GwShmService.h"
#include "wire/GatewayShm.h"

namespace {

int MemoryFile(const uint8_t *data, size_t size)
{
    int fd = memfd_create("gwshm", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            abort();
        done += (size_t)n;
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t serviceBytes = size < GWSHM_SERVICE_SIZE ? size : GWSHM_SERVICE_SIZE;
    /* The codecs on exact-size heap copies: a read past the end is caught. */
    RTS_UI8 *p = (RTS_UI8 *)malloc(serviceBytes != 0 ? serviceBytes : 1);
    memcpy(p, data, serviceBytes);
    GwShmServiceHeader header;
    (void)GwShmServiceHeaderDecode(p, serviceBytes, &header);
    for (RTS_UI32 slot = 0; slot < GWSHM_SLOT_COUNT; slot++) {
        const size_t at = GwShmSlotOffset(slot);
        GwShmSlotRecord rec;
        const GwShmDecode d = GwShmSlotDecode(at <= serviceBytes ? p + at : nullptr, at <= serviceBytes ? serviceBytes - at : 0, &rec);
        if (d == GwShmDecode::Ok) {
            RTS_UI8 again[GWSHM_SLOT_SIZE];
            GwShmSlotEncode(rec, again);
            if (memcmp(again, p + at, sizeof(again)) != 0)
                abort(); /* encode and decode disagree */
        }
    }
    free(p);

    gwshm::Service service;
    service.file.fd = MemoryFile(data, serviceBytes);
    gwshm::ShmFile mailbox;
    mailbox.fd = MemoryFile(data + serviceBytes, size - serviceBytes);
    const RTS_UI32 room = size > 0 ? 1 + data[size - 1] * 40u : 1;
    RTS_UI8 *buffer = (RTS_UI8 *)malloc(room);
    for (RTS_UI32 slot = 0; slot < GWSHM_SLOT_COUNT; slot++) {
        /* Each read takes at least one byte or ends: a mailbox is at most 10000 bytes. */
        for (int i = 0; i <= (int)GWSHM_MAILBOX_SIZE; i++) {
            RTS_UI32 got = 0;
            const RTS_RESULT r =
                gwshm::MailboxReceive(service, slot, GwShmDirection::ToGateway, mailbox, buffer, room, &got);
            if (got > room || (r != ERR_OK && got != 0))
                abort();
            if (r != ERR_OK || got == 0)
                break;
        }
    }
    free(buffer);
    gwshm::FileClose(mailbox);
    gwshm::FileClose(service.file);
    return 0;
}
