// The shared-memory gateway transport's service object (slot table) and mailboxes, used by the
// gateway-side and client-side shared-memory drivers: layout, checked field access and the
// one-message mailbox transfer in either direction.
#pragma once

#include "RtsTypes.h"
#include "ResultCodes.h"
#include "SysShm.h"

#include <stdio.h>
#include <string.h>

namespace gwshm {

inline constexpr const char *kDefaultBaseName = "GWDrvSharedMemShm";
inline constexpr RTS_UI32 kMagic0 = 0xAB4621FCu;
inline constexpr RTS_UI32 kMagic1 = 0xF423121Cu;
inline constexpr RTS_UI32 kSlots = 10;
inline constexpr RTS_SIZE kServiceSize = 296;
inline constexpr RTS_SIZE kSlotBase = 16;
inline constexpr RTS_SIZE kSlotSize = 28;
inline constexpr RTS_UI32 kMailboxSize = 10000;
inline constexpr RTS_SIZE kMaxBaseName = 200;

/* Offsets of a slot's fields */
inline constexpr RTS_UI32 kState = 24;

/* Slot states */
enum : RTS_UI32 { kFree = 0, kReserved = 1, kWaiting = 2, kAccepted = 3, kClientClosed = 4, kRefused = 5 };

/* The three fields of one mailbox direction in a slot */
struct Direction {
    RTS_UI32 present;
    RTS_UI32 length;
    RTS_UI32 offset;
};
inline constexpr Direction kToGateway = {0, 4, 8};
inline constexpr Direction kToClient = {12, 16, 20};

inline RTS_SIZE FieldOffset(RTS_UI32 slot, RTS_UI32 field) { return kSlotBase + kSlotSize * slot + field; }

/* Fields are little-endian u32, read and written 4 bytes at a time; false when the access failed. */
inline bool GetU32(RTS_HANDLE hService, RTS_SIZE offset, RTS_UI32 *pValue)
{
    RTS_UI8 b[4] = {};
    RTS_RESULT r = ERR_FAILED;
    if (offset + 4 > kServiceSize || SysSharedMemoryRead(hService, offset, b, 4, &r) != 4 || r != ERR_OK)
        return false;
    *pValue = (RTS_UI32)b[0] | ((RTS_UI32)b[1] << 8) | ((RTS_UI32)b[2] << 16) | ((RTS_UI32)b[3] << 24);
    return true;
}

inline bool SetU32(RTS_HANDLE hService, RTS_SIZE offset, RTS_UI32 value)
{
    RTS_UI8 b[4] = {(RTS_UI8)value, (RTS_UI8)(value >> 8), (RTS_UI8)(value >> 16), (RTS_UI8)(value >> 24)};
    RTS_RESULT r = ERR_FAILED;
    return offset + 4 <= kServiceSize && SysSharedMemoryWrite(hService, offset, b, 4, &r) == 4 && r == ERR_OK;
}

inline bool GetField(RTS_HANDLE hService, RTS_UI32 slot, RTS_UI32 field, RTS_UI32 *pValue)
{
    return slot < kSlots && GetU32(hService, FieldOffset(slot, field), pValue);
}

inline bool SetField(RTS_HANDLE hService, RTS_UI32 slot, RTS_UI32 field, RTS_UI32 value)
{
    return slot < kSlots && SetU32(hService, FieldOffset(slot, field), value);
}

/* Changes a slot's state from one value to another in one step on the mapped word, so that two
   processes never both win the same transition (the slot table is shared, the locks are not). */
inline bool SwapState(RTS_HANDLE hService, RTS_UI32 slot, RTS_UI32 from, RTS_UI32 to)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the slot table is little-endian");
    RTS_UI8 *p = slot < kSlots ? static_cast<RTS_UI8 *>(SysSharedMemoryGetPointer(hService, nullptr)) : nullptr;
    if (p == nullptr)
        return false;
    auto *pWord = reinterpret_cast<RTS_UI32 *>(p + FieldOffset(slot, kState));
    return __atomic_compare_exchange_n(pWord, &from, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

inline bool ValidState(RTS_UI32 state) { return state <= kRefused; }

/* The writer's half of a mailbox: one message at offset 0, at most 10000 bytes. 10 while the
   reader has not taken the previous message; 257 for a slot another process corrupted. */
inline RTS_RESULT MailboxSend(RTS_HANDLE hService, RTS_UI32 slot, const Direction &d, RTS_HANDLE hMailbox,
                              const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent)
{
    if (pulSent != nullptr)
        *pulSent = 0;
    if (hMailbox == RTS_INVALID_HANDLE || hMailbox == nullptr)
        return ERR_PENDING;
    RTS_UI32 state = 0, present = 0;
    if (!GetField(hService, slot, kState, &state) || !ValidState(state) || !GetField(hService, slot, d.present, &present))
        return ERR_CONNECTION_LOST;
    if (present != 0)
        return ERR_PENDING;
    if (pData == nullptr && ulLength != 0)
        return ERR_PARAMETER;
    RTS_UI32 n = ulLength < kMailboxSize ? ulLength : kMailboxSize;
    RTS_RESULT r = ERR_OK;
    if (n > 0)
        SysSharedMemoryWrite(hMailbox, 0, pData, n, &r);
    if (r != ERR_OK)
        return r;
    if (!SetField(hService, slot, d.length, n) || !SetField(hService, slot, d.offset, 0) ||
        !SetField(hService, slot, d.present, 1))
        return ERR_CONNECTION_LOST;
    if (pulSent != nullptr)
        *pulSent = n;
    return ERR_OK;
}

/* The reader's half: up to the room from the read offset; the rest stays for the next read. A
   length beyond the mailbox or an offset beyond the length (only another process can write such
   values) drops the connection with 257; nothing is read outside the mailbox. */
inline RTS_RESULT MailboxReceive(RTS_HANDLE hService, RTS_UI32 slot, const Direction &d, RTS_HANDLE hMailbox,
                                 RTS_UI8 *pBuffer, RTS_UI32 ulRoom, RTS_UI32 *pulGot)
{
    *pulGot = 0;
    if (hMailbox == RTS_INVALID_HANDLE || hMailbox == nullptr)
        return ERR_PENDING;
    RTS_UI32 state = 0, present = 0, length = 0, offset = 0;
    if (!GetField(hService, slot, kState, &state) || !ValidState(state) || !GetField(hService, slot, d.present, &present))
        return ERR_CONNECTION_LOST;
    if (present != 1)
        return ERR_PENDING;
    if (!GetField(hService, slot, d.length, &length) || !GetField(hService, slot, d.offset, &offset) ||
        length > kMailboxSize || offset > length)
        return ERR_CONNECTION_LOST;
    if (pBuffer == nullptr && ulRoom != 0)
        return ERR_PARAMETER;
    RTS_UI32 n = length - offset < ulRoom ? length - offset : ulRoom;
    RTS_RESULT r = ERR_OK;
    if (n > 0)
        SysSharedMemoryRead(hMailbox, offset, pBuffer, n, &r);
    if (r != ERR_OK)
        return r;
    bool ok = offset + n >= length ? SetField(hService, slot, d.present, 0) : SetField(hService, slot, d.offset, offset + n);
    if (!ok)
        return ERR_CONNECTION_LOST;
    *pulGot = n;
    return ERR_OK;
}

/* "<base>_<slot>_ToGateway" and "<base>_<slot>_ToGwClient" */
inline void MailboxNames(const char *pszBase, RTS_UI32 slot, char (&toGateway)[kMaxBaseName + 32],
                         char (&toClient)[kMaxBaseName + 32])
{
    snprintf(toGateway, sizeof(toGateway), "%s_%d_ToGateway", pszBase, (int)slot);
    snprintf(toClient, sizeof(toClient), "%s_%d_ToGwClient", pszBase, (int)slot);
}

inline bool Valid(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

} // namespace gwshm
