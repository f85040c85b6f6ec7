// The connection records of the TCP comm drivers: handles that are never reused, the socket and peer
// of each connection with its last activity; for the gateway's driver also the admission limits per
// process and per peer address with the connection that gives way to a newcomer, and the count of
// free descriptors it keeps in reserve.
#pragma once

#include "RtsTypes.h"

/* Whether a new connection is admitted: Ok; Evict, in the place of the connection named with it;
   or not, for the limit in all or the one per peer address. */
enum class GwTcpAdmit { Ok, Evict, TooMany, TooManyFromPeer };

/* Connection records under the driver lock. A handle is a counter value, given once: after its
   connection is gone a stale handle finds nothing, whatever socket number the system reuses. */
class GwTcpConnections {
public:
    GwTcpConnections() = default;
    GwTcpConnections(const GwTcpConnections &) = delete;
    GwTcpConnections &operator=(const GwTcpConnections &) = delete;
    ~GwTcpConnections() { Free(); }

    void SetLimits(RTS_UI32 ulMax, RTS_UI32 ulMaxPerPeer)
    {
        m_ulMax = ulMax;
        m_ulMaxPerPeer = ulMaxPerPeer;
    }
    /* Whether one more connection from ulPeer (network order) keeps within both limits. When all
       places are taken, a peer holding fewer connections than the peer holding the most is given
       the place of that peer's least recently active connection (Evict, its handle in *phVictim);
       a peer that holds the most already is refused. */
    GwTcpAdmit Admit(RTS_UI32 ulPeer, RTS_HANDLE *phVictim = nullptr) const;
    /* Records a socket, as the most recently active; its new handle, or null when no memory is left. */
    RTS_HANDLE Add(RTS_HANDLE hSocket, RTS_UI32 ulPeer);
    /* The connection moved bytes: it becomes the most recently active. */
    void Touch(RTS_HANDLE hConnection);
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
    };
    Record *Find(RTS_HANDLE hConnection) const;

    Record *m_p = nullptr;
    RTS_UI32 *m_pPeers = nullptr; /* room for the peers of all records, sorted while admitting */
    RTS_UI64 m_ullActivity = 0;
    RTS_UI32 m_n = 0;
    RTS_UI32 m_cap = 0;
    RTS_UI64 m_ullNext = 1;
    RTS_UI32 m_ulMax = 0;
    RTS_UI32 m_ulMaxPerPeer = 0;
};

/* Free descriptors of the process, or a negative value when that cannot be told. Tests replace it. */
typedef RTS_I32 (*PF_GWTCP_FREE_DESCRIPTORS)(void);
RTS_I32 GwTcpCountFreeDescriptors(void);
