// The connection records of the TCP comm drivers: handles that are never reused, the socket and peer
// of each connection with its last activity; for the gateway's driver also the admission limits per
// process and per peer address, the newcomers that wait for a place until they have authenticated,
// the connection that gives way to one, and the count of free descriptors it keeps in reserve.
#pragma once

#include "RtsTypes.h"

/* Whether a new connection is admitted: Ok, to a free place; Wait, without a place until it has
   authenticated; Evict, in the place of the connection named with it; or not, for the limit in all
   or the one per peer address. */
enum class GwTcpAdmit { Ok, Wait, Evict, TooMany, TooManyFromPeer };

/* Connection records under the driver lock. A handle is a counter value, given once: after its
   connection is gone a stale handle finds nothing, whatever socket number the system reuses. */
class GwTcpConnections {
public:
    GwTcpConnections() = default;
    GwTcpConnections(const GwTcpConnections &) = delete;
    GwTcpConnections &operator=(const GwTcpConnections &) = delete;
    ~GwTcpConnections() { Free(); }

    /* ulMax places, ulMaxPerPeer open connections of one peer address, ulMaxWaiting newcomers
       waiting for a place. */
    void SetLimits(RTS_UI32 ulMax, RTS_UI32 ulMaxPerPeer, RTS_UI32 ulMaxWaiting = 0)
    {
        m_ulMax = ulMax;
        m_ulMaxPerPeer = ulMaxPerPeer;
        m_ulMaxWaiting = ulMaxWaiting;
    }
    /* Whether one more connection from ulPeer (network order) is taken: Ok while a place is free
       (Add it); when all are taken, Wait (Add it waiting) while the waiting room has room. When that
       is full too, the waiting newcomers follow the give-way rule: a peer holding fewer of them than
       the peer holding the most is given the place of that peer's least recently active one, one
       that has sent nothing before one that has (Evict, its handle in *phVictim; the newcomer
       waits); a peer holding the most is refused (TooMany).
       Beyond ulMaxPerPeer open connections of the peer: TooManyFromPeer. */
    GwTcpAdmit Admit(RTS_UI32 ulPeer, RTS_HANDLE *phVictim = nullptr) const;
    /* Records a socket, as the most recently active, with a place or waiting for one; its new
       handle, or null when no memory is left. */
    RTS_HANDLE Add(RTS_HANDLE hSocket, RTS_UI32 ulPeer, bool bWaiting = false);
    /* A waiting newcomer asks for a place: Ok, it has one now (also when it had one); Wait while all
       are taken and it has not authenticated; when it has, the give-way rule among the placed
       connections: Evict, the connection in *phVictim gives way (its least recently active idle
       connection of a peer holding the most, one that waits for a reply only when that peer has no
       idle one; ask again once it is gone), or TooMany when the newcomer's peer holds the most. */
    GwTcpAdmit Place(RTS_HANDLE hConnection, RTS_HANDLE *phVictim = nullptr);
    /* What the gateway tells of the connection's client: authenticated; a request of it waits for
       its reply (such a connection is in use). */
    void SetState(RTS_HANDLE hConnection, bool bAuthenticated, bool bInUse);
    /* The connection moved bytes, received (bReceived) or sent: it becomes the most recently
       active. */
    void Touch(RTS_HANDLE hConnection, bool bReceived = false);
    /* The handle of record i (0 .. Records()-1) in the table's order; null past the end. With
       bWaiting only for a waiting newcomer, otherwise only for a connection with a place; null
       also for a closed one. */
    RTS_HANDLE HandleAt(RTS_UI32 i, bool bWaiting) const;
    /* Open newcomers waiting for a place. */
    RTS_UI32 Waiting() const;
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
        bool bInUse;         /* a request of it waits for its reply */
        bool bSpoke;         /* bytes were received from it */
    };
    Record *Find(RTS_HANDLE hConnection) const;
    /* The record that gives way to a newcomer of ulPeer among the open records with (bWaiting) or
       without a place, or null. */
    const Record *GiveWay(RTS_UI32 ulPeer, bool bWaiting) const;

    Record *m_p = nullptr;
    RTS_UI64 m_ullActivity = 0;
    RTS_UI32 m_n = 0;
    RTS_UI32 m_cap = 0;
    RTS_UI64 m_ullNext = 1;
    RTS_UI32 m_ulMax = 0;
    RTS_UI32 m_ulMaxPerPeer = 0;
    RTS_UI32 m_ulMaxWaiting = 0;
};

/* Free descriptors of the process, or a negative value when that cannot be told. Tests replace it. */
typedef RTS_I32 (*PF_GWTCP_FREE_DESCRIPTORS)(void);
RTS_I32 GwTcpCountFreeDescriptors(void);
