// The connection records of the TCP comm drivers: handles that are never reused, the socket and peer
// of each connection with its last activity; for the gateway's driver also the admission limits per
// process and per peer address, the places with their tenures, the newcomers that wait for a place
// (served their handshake, then in line, one per address, in the order they authenticated), the
// connection that gives way to the one first in line, and the count of free descriptors it keeps in
// reserve.
#pragma once

#include "GiveWay.h"
#include "RtsTypes.h"

/* Whether a new connection is admitted: Ok, to a free place; Wait, without a place until its turn;
   Evict, in the place of the connection named with it; or not, for the limit in all or the one per
   peer address. */
enum class GwTcpAdmit { Ok, Wait, Evict, TooMany, TooManyFromPeer };

/* The most newcomers waiting at once; the line for places holds as many. */
inline constexpr RTS_UI32 kGwTcpLineMax = 32;

/* Connection records under the driver lock. A handle is a counter value, given once: after its
   connection is gone a stale handle finds nothing, whatever socket number the system reuses.
   Times are ms of one monotonic clock that the caller passes in. */
class GwTcpConnections {
public:
    GwTcpConnections() = default;
    GwTcpConnections(const GwTcpConnections &) = delete;
    GwTcpConnections &operator=(const GwTcpConnections &) = delete;
    ~GwTcpConnections() { Free(); }

    /* ulMax places, ulMaxPerPeer open connections of one peer address, ulMaxWaiting newcomers
       waiting for a place (at most kGwTcpLineMax); a place is kept ullTenureMs after it was given,
       and past that for at most ullHoldMaxMs after the request it then owes an answer arrived. */
    void SetLimits(RTS_UI32 ulMax, RTS_UI32 ulMaxPerPeer, RTS_UI32 ulMaxWaiting = 0, RTS_UI64 ullTenureMs = 0,
                   RTS_UI64 ullHoldMaxMs = 0)
    {
        m_ulMax = ulMax;
        m_ulMaxPerPeer = ulMaxPerPeer;
        m_ulMaxWaiting = ulMaxWaiting < kGwTcpLineMax ? ulMaxWaiting : kGwTcpLineMax;
        m_ullTenureMs = ullTenureMs;
        m_ullHoldMaxMs = ullHoldMaxMs;
    }
    /* Whether one more connection from ulPeer (network order) is taken: Ok while a place is free
       and nobody waits for one (Add it); otherwise Wait (Add it waiting) while the waiting room has
       room. When that is full too, a waiting newcomer that has sent nothing gives way by the rule
       among them (the least recently active of the peer holding the most: Evict, its handle in
       *phVictim; the newcomer waits), or the newcomer is refused (TooMany): one that speaks keeps its
       turn. Beyond ulMaxPerPeer open connections of the peer: TooManyFromPeer. */
    GwTcpAdmit Admit(RTS_UI32 ulPeer, RTS_HANDLE *phVictim = nullptr) const;
    /* Records a socket, as the most recently active, with a place (given at ullNow) or waiting for
       one; its new handle, or null when no memory is left. */
    RTS_HANDLE Add(RTS_HANDLE hSocket, RTS_UI32 ulPeer, bool bWaiting = false, RTS_UI64 ullNow = 0);
    /* The next step for the newcomers: Ok, *phNewcomer has a place now (the first in line, or with
       nobody in line the earliest waiting one); Evict, the place of *phVictim is past its tenure
       and gives way to *phNewcomer, first in line (drop it and ask again); TooMany, the address of
       *phNewcomer, first in line, holds as many places as any (drop it); Wait, nothing to do now
       (*phNewcomer null) or every place the one first in line could take is within its tenure or
       held for an answer. */
    GwTcpAdmit PlaceNext(RTS_UI64 ullNow, RTS_HANDLE *phNewcomer, RTS_HANDLE *phVictim);
    /* What the gateway tells of the connection's client: authenticated (a waiting newcomer joins
       the line then); it owes an answer to a request that arrived ulOwedMs ago. The answers owed
       when a place is first seen past its tenure keep it until they are given or ullHoldMaxMs. */
    void SetState(RTS_HANDLE hConnection, bool bAuthenticated, bool bOwed, RTS_UI32 ulOwedMs = 0, RTS_UI64 ullNow = 0);
    /* The connection moved bytes, received (bReceived) or sent: it becomes the most recently
       active (which orders the waiting ones only; places go by tenure). */
    void Touch(RTS_HANDLE hConnection, bool bReceived = false);
    /* The waiting newcomer that gives way when a further newcomer of any address knocks and the
       sockets are at their bound (one that has sent nothing); null when each has spoken. */
    RTS_HANDLE RoomVictim() const;
    /* The handle of record i (0 .. Records()-1) in the table's order; null past the end. With
       bWaiting only for a waiting newcomer, otherwise only for a connection with a place; null
       also for a closed one. */
    RTS_HANDLE HandleAt(RTS_UI32 i, bool bWaiting) const;
    /* Open newcomers waiting for a place; those of them in line. */
    RTS_UI32 Waiting() const;
    RTS_UI32 InLine() const { return static_cast<RTS_UI32>(m_line.Size()); }
    /* Open connections with a place. */
    RTS_UI32 Placed() const;
    /* The peer address of a handle (network order); 0 for an unknown handle. */
    RTS_UI32 PeerOf(RTS_HANDLE hConnection) const;
    /* The socket of a handle; null for an unknown handle or one whose socket is already closed. */
    RTS_HANDLE SocketOf(RTS_HANDLE hConnection) const;
    /* The handle of a socket; null when no record holds it. With bDetached also a record whose
       socket is being closed (while the socket is not closed, its number is no other's). */
    RTS_HANDLE HandleOf(RTS_HANDLE hSocket, bool bDetached = false) const;
    /* The socket of the record is being closed: the record stays until Remove, without socket. */
    void Detach(RTS_HANDLE hConnection);
    /* The socket of a detached record is closed now: its number may come back with another one. */
    void Closed(RTS_HANDLE hSocket);
    /* Ends the record; its socket (null when detached or unknown) is handed back for closing. */
    RTS_HANDLE Remove(RTS_HANDLE hConnection);
    /* Connections with an open socket, in all and from one peer. */
    RTS_UI32 Open() const;
    RTS_UI32 OpenFrom(RTS_UI32 ulPeer) const;
    RTS_UI32 Records() const { return m_n; }
    void Free();

private:
    struct Record {
        RTS_UI64 ullId;
        RTS_HANDLE hSocket; /* null: detached */
        RTS_UI32 ulPeer;
        RTS_UI64 ullActive; /* order of the last activity: larger is more recent */
        RTS_HANDLE hClosing; /* the socket of a detached record until it is closed */
        bool bWaiting;       /* a newcomer without a place */
        bool bAuthenticated;
        bool bSpoke;         /* bytes were received from it */
        bool bOwed;          /* the gateway owes its tool an answer, to a request that arrived at ullOwedSince */
        bool bHoldTaken;     /* its place was seen past its tenure: bHeld, ullHeldFor and ullHoldCap are set */
        bool bHeld;          /* an answer was owed then */
        RTS_UI64 ullGivenAt; /* when its place was given */
        RTS_UI64 ullOwedSince;
        RTS_UI64 ullHeldFor; /* the owed answers that hold the place arrived at or before this */
        RTS_UI64 ullHoldCap;
    };
    Record *Find(RTS_HANDLE hConnection) const;
    /* What the give-way rule sees of a place at ullNow. */
    GiveWayEntry PlaceEntry(const Record &r) const;
    /* The waiting newcomer that has sent nothing that gives way to a newcomer of ulPeer (0: of any
       address holding none of them), or null. */
    const Record *RoomGiveWay(RTS_UI32 ulPeer) const;
    /* Waiting newcomers that have authenticated join the line, in the order they came. */
    void JoinLine();

    Record *m_p = nullptr;
    RTS_UI64 m_ullActivity = 0;
    RTS_UI32 m_n = 0;
    RTS_UI32 m_cap = 0;
    RTS_UI64 m_ullNext = 1;
    RTS_UI32 m_ulMax = 0;
    RTS_UI32 m_ulMaxPerPeer = 0;
    RTS_UI32 m_ulMaxWaiting = 0;
    RTS_UI64 m_ullTenureMs = 0;
    RTS_UI64 m_ullHoldMaxMs = 0;
    GiveWayLine<kGwTcpLineMax> m_line;
};

/* Free descriptors of the process, or a negative value when that cannot be told. Tests replace it. */
typedef RTS_I32 (*PF_GWTCP_FREE_DESCRIPTORS)(void);
RTS_I32 GwTcpCountFreeDescriptors(void);
