// The shared-memory gateway transport as both comm drivers reach it: descriptor-based access to
// the service object (slot table) and mailboxes that turns a short object into a failed read
// instead of a fault, the slot records read and written through their codec in wire/GatewayShm.h,
// the locks the drivers hold on ranges of the service object (the owning gateway, a client's slot,
// a state change), and the one-message mailbox transfer in either direction.
#pragma once

#include "RtsTypes.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"
#include "ResultCodes.h"
#include "SysShm.h"
#include "wire/GatewayShm.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace gwshm {

inline constexpr const char *kDefaultBaseName = GWSHM_DEFAULT_BASE_NAME;
inline constexpr RTS_UI32 kSlots = GWSHM_SLOT_COUNT;
inline constexpr RTS_SIZE kServiceSize = GWSHM_SERVICE_SIZE;
inline constexpr RTS_UI32 kMailboxSize = GWSHM_MAILBOX_SIZE;
/* Longest configured base name this side accepts. */
inline constexpr RTS_SIZE kMaxBaseName = 200;
/* A state change waits at most this long for the other side's state change on the same slot to
   end. The lock is held only for one read and one write, so the wait is measured in time, not in
   tries: on a loaded machine the holder may be off the processor for many time slices. */
inline constexpr RTS_UI32 kStateLockWaitMs = 500;

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"gwshm::kStateLockWaitMs", kStateLockWaitMs,
     "the state change is not made: the gateway tries it again in a later cycle, a client's reservation takes the "
     "next slot and its handshake fails the connect"},
};

/* Slot states */
enum : RTS_UI32 {
    kFree = GWSHM_STATE_FREE,
    kReserved = GWSHM_STATE_RESERVED,
    kWaiting = GWSHM_STATE_WAITING,
    kAccepted = GWSHM_STATE_ACCEPTED,
    kClientClosed = GWSHM_STATE_CLIENT_CLOSED,
    kRefused = GWSHM_STATE_REFUSED
};

/* ---- a shared-memory object through its descriptor ----
   Another local process of the same user may shrink an object at any time; a mapped access past
   the new end would fault. Reads and writes therefore go through the descriptor: a short object
   gives a short transfer, which the caller takes as a broken connection. */
struct ShmFile {
    int fd = -1;
};

inline bool FileValid(const ShmFile &f) { return f.fd >= 0; }

inline void FileClose(ShmFile &f)
{
    if (f.fd >= 0)
        close(f.fd);
    f.fd = -1;
}

/* Opens an existing object of this user (an object of another user is not ours to use). */
inline bool FileOpen(ShmFile &f, const char *pszName)
{
    FileClose(f);
    int fd = shm_open(pszName, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    f.fd = fd;
    return true;
}

/* Whether the object holds at least ulSize bytes now. */
inline bool FileHolds(const ShmFile &f, RTS_SIZE ulSize)
{
    struct stat st;
    return f.fd >= 0 && fstat(f.fd, &st) == 0 && st.st_size >= 0 && static_cast<RTS_UI64>(st.st_size) >= ulSize;
}

/* All ulSize bytes at ulOffset, or false. */
inline bool FileRead(const ShmFile &f, RTS_SIZE ulOffset, RTS_UI8 *p, RTS_SIZE ulSize)
{
    RTS_SIZE done = 0;
    while (f.fd >= 0 && done < ulSize) {
        ssize_t n = pread(f.fd, p + done, ulSize - done, static_cast<off_t>(ulOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<RTS_SIZE>(n);
    }
    return f.fd >= 0;
}

/* All ulSize bytes at ulOffset inside the object, or false; never grows a shrunk object. */
inline bool FileWrite(const ShmFile &f, RTS_SIZE ulOffset, const RTS_UI8 *p, RTS_SIZE ulSize)
{
    if (!FileHolds(f, ulOffset + ulSize))
        return false;
    RTS_SIZE done = 0;
    while (done < ulSize) {
        ssize_t n = pwrite(f.fd, p + done, ulSize - done, static_cast<off_t>(ulOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<RTS_SIZE>(n);
    }
    return true;
}

/* ---- locks on the service object ----
   Advisory locks of an open file description (F_OFD_*): the kernel drops them when the holder's
   descriptor closes, also when its process dies, and they conflict between two descriptors of one
   process as between two processes. None of them keeps anyone from reading or writing.
   - Owner: the header, held by the gateway that owns the object for as long as it runs. A second
     gateway finding it held leaves the object alone; a stale object has no holder.
   - Slot: a slot's record, held by the client that reserved the slot until it has handed it back.
     The gateway takes a slot whose lock it saw held and that is no longer held as a client gone.
   - StateChange: one byte past the object per slot, held around a compare-and-set of that slot's
     state, so that two processes never both win the same transition. */
enum class LockRange { Owner, Slot, StateChange };

inline void RangeOf(LockRange r, RTS_UI32 slot, struct flock *pLock)
{
    memset(pLock, 0, sizeof(*pLock));
    pLock->l_whence = SEEK_SET;
    switch (r) {
    case LockRange::Owner:
        pLock->l_start = 0;
        pLock->l_len = GWSHM_HEADER_SIZE;
        break;
    case LockRange::Slot:
        pLock->l_start = static_cast<off_t>(GwShmSlotOffset(slot));
        pLock->l_len = GWSHM_SLOT_SIZE;
        break;
    case LockRange::StateChange:
        pLock->l_start = static_cast<off_t>(kServiceSize + slot);
        pLock->l_len = 1;
        break;
    }
}

/* Takes the range without waiting; false when another descriptor holds it (or on error). */
inline bool TryLock(const ShmFile &f, LockRange r, RTS_UI32 slot = 0)
{
    struct flock l;
    RangeOf(r, slot, &l);
    l.l_type = F_WRLCK;
    return f.fd >= 0 && fcntl(f.fd, F_OFD_SETLK, &l) == 0;
}

inline void Unlock(const ShmFile &f, LockRange r, RTS_UI32 slot = 0)
{
    struct flock l;
    RangeOf(r, slot, &l);
    l.l_type = F_UNLCK;
    if (f.fd >= 0)
        fcntl(f.fd, F_OFD_SETLK, &l);
}

/* Whether another descriptor (of this or another process) holds the range now. */
inline bool HeldElsewhere(const ShmFile &f, LockRange r, RTS_UI32 slot = 0)
{
    struct flock l;
    RangeOf(r, slot, &l);
    l.l_type = F_WRLCK;
    return f.fd >= 0 && fcntl(f.fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

/* Whether two descriptors reach the same object. */
inline bool SameObject(const ShmFile &a, const ShmFile &b)
{
    struct stat sa, sb;
    return a.fd >= 0 && b.fd >= 0 && fstat(a.fd, &sa) == 0 && fstat(b.fd, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

/* ---- the service object ----
   Kept mapped by its SysShm area (which made or opened it) and reached only through its
   descriptor: no access through the mapping, so an object another process shrinks can never
   fault. */
struct Service {
    RTS_HANDLE hMap = RTS_INVALID_HANDLE;
    ShmFile file;
};

inline bool ServiceValid(const Service &s) { return RtsHandleValid(s.hMap) && FileValid(s.file); }

/* A slot's record, read once: Ok, BadState, or TooShort when it could not be read. */
inline GwShmDecode ReadSlot(const Service &s, RTS_UI32 slot, GwShmSlotRecord *pRecord)
{
    RTS_UI8 b[GWSHM_SLOT_SIZE];
    if (slot >= kSlots || !FileRead(s.file, GwShmSlotOffset(slot), b, sizeof(b)))
        return GwShmDecode::TooShort;
    return GwShmSlotDecode(b, sizeof(b), pRecord);
}

/* The state word as it stands (it may be a foreign value); false when it could not be read. */
inline bool GetState(const Service &s, RTS_UI32 slot, RTS_UI32 *pState)
{
    GwShmSlotRecord rec;
    if (ReadSlot(s, slot, &rec) == GwShmDecode::TooShort)
        return false;
    *pState = rec.ulState;
    return true;
}

inline bool SetWord(const Service &s, RTS_UI32 slot, GwShmDirection d, GwShmSlotField f, RTS_UI32 value)
{
    RTS_UI8 b[4];
    GwShmWordEncode(value, b);
    return slot < kSlots && FileWrite(s.file, GwShmFieldOffset(slot, d, f), b, sizeof(b));
}

inline bool SetState(const Service &s, RTS_UI32 slot, RTS_UI32 value)
{
    return SetWord(s, slot, GwShmDirection::ToGateway, GwShmSlotField::State, value);
}

/* Both mailbox records of a slot back to "nothing there". */
inline bool ClearMailboxRecords(const Service &s, RTS_UI32 slot)
{
    const GwShmMailboxRecord none = {0, 0, 0};
    GwShmSlotRecord rec = {none, none, 0};
    RTS_UI8 b[GWSHM_SLOT_SIZE];
    GwShmSlotEncode(rec, b);
    return slot < kSlots && FileWrite(s.file, GwShmSlotOffset(slot), b, offsetof(GwShmSlotRecord, ulState));
}

/* Changes a slot's state from one value to another in one step under the slot's state-change
   lock, so that two processes of this transport never both win the same transition (the slot table
   is shared). False when the state was another value, the object too short, or the other side held
   the lock for longer than kStateLockWaitMs. */
inline bool SwapState(const Service &s, RTS_UI32 slot, RTS_UI32 from, RTS_UI32 to)
{
    if (slot >= kSlots || !FileValid(s.file))
        return false;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (RTS_UI32 tries = 0; !TryLock(s.file, LockRange::StateChange, slot); tries++) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsedMs >= kStateLockWaitMs)
            return false;
        /* give the processor up first; a holder that stays off it longer is waited for in short sleeps */
        if (tries < 64) {
            sched_yield();
        } else {
            const timespec pause{0, 100 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    RTS_UI32 state = 0;
    const bool bSwapped = GetState(s, slot, &state) && state == from && SetState(s, slot, to);
    Unlock(s.file, LockRange::StateChange, slot);
    return bSwapped;
}

/* The writer's half of a mailbox: one message at offset 0, at most 10000 bytes. 10 while the
   reader has not taken the previous message; 257 for a slot another process corrupted or a
   mailbox it shrank. */
inline RTS_RESULT MailboxSend(const Service &s, RTS_UI32 slot, GwShmDirection d, const ShmFile &mailbox, const RTS_UI8 *pData,
                              RTS_UI32 ulLength, RTS_UI32 *pulSent)
{
    if (pulSent != nullptr)
        *pulSent = 0;
    if (!FileValid(mailbox))
        return ERR_PENDING;
    GwShmSlotRecord rec;
    if (ReadSlot(s, slot, &rec) != GwShmDecode::Ok)
        return ERR_CONNECTION_LOST;
    if (GwShmMailboxOf(rec, d).ulPresent != 0)
        return ERR_PENDING;
    if (pData == nullptr && ulLength != 0)
        return ERR_PARAMETER;
    RTS_UI32 n = ulLength < kMailboxSize ? ulLength : kMailboxSize;
    if (n > 0 && !FileWrite(mailbox, 0, pData, n))
        return ERR_CONNECTION_LOST;
    if (!SetWord(s, slot, d, GwShmSlotField::Length, n) || !SetWord(s, slot, d, GwShmSlotField::Offset, 0) ||
        !SetWord(s, slot, d, GwShmSlotField::Present, 1))
        return ERR_CONNECTION_LOST;
    if (pulSent != nullptr)
        *pulSent = n;
    return ERR_OK;
}

/* The reader's half: up to the room from the read offset; the rest stays for the next read. A
   length beyond the mailbox, an offset beyond the length or a mailbox shorter than the message
   (only another process can make such) drops the connection with 257. */
inline RTS_RESULT MailboxReceive(const Service &s, RTS_UI32 slot, GwShmDirection d, const ShmFile &mailbox, RTS_UI8 *pBuffer,
                                 RTS_UI32 ulRoom, RTS_UI32 *pulGot)
{
    *pulGot = 0;
    if (!FileValid(mailbox))
        return ERR_PENDING;
    GwShmSlotRecord rec;
    if (ReadSlot(s, slot, &rec) != GwShmDecode::Ok)
        return ERR_CONNECTION_LOST;
    const GwShmMailboxRecord &m = GwShmMailboxOf(rec, d);
    if (m.ulPresent != 1)
        return ERR_PENDING;
    if (GwShmMailboxCheck(m) != GwShmDecode::Ok)
        return ERR_CONNECTION_LOST;
    if (pBuffer == nullptr && ulRoom != 0)
        return ERR_PARAMETER;
    RTS_UI32 n = m.ulLength - m.ulOffset < ulRoom ? m.ulLength - m.ulOffset : ulRoom;
    if (n > 0 && !FileRead(mailbox, m.ulOffset, pBuffer, n))
        return ERR_CONNECTION_LOST;
    bool ok = m.ulOffset + n >= m.ulLength ? SetWord(s, slot, d, GwShmSlotField::Present, 0)
                                           : SetWord(s, slot, d, GwShmSlotField::Offset, m.ulOffset + n);
    if (!ok)
        return ERR_CONNECTION_LOST;
    *pulGot = n;
    return ERR_OK;
}

/* The names of both mailboxes of a slot */
inline void MailboxNames(const char *pszBase, RTS_UI32 slot, char (&toGateway)[kMaxBaseName + 32],
                         char (&toClient)[kMaxBaseName + 32])
{
    GwShmMailboxName(toGateway, sizeof(toGateway), pszBase, slot, GwShmDirection::ToGateway);
    GwShmMailboxName(toClient, sizeof(toClient), pszBase, slot, GwShmDirection::ToClient);
}

} // namespace gwshm
