// The production raw-socket calls of the SocketCAN driver and the switch to a replacement table.
#include "SocketCanInternal.h"

#include <atomic>
#include <fcntl.h>
#include <net/if.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kAfCan = 29;

/* The address record of a raw CAN socket: family, interface index, then protocol-specific bytes. */
struct CanSockAddr {
    sa_family_t family;
    int ifIndex;
    unsigned char abyRest[16];
};

// The query needs an open socket but does not bind it. The record is zeroed and one byte less than
// IFNAMSIZ is copied, so the name is always terminated.
int IfIndex(int fd, const char *pszName)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, pszName, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0)
        return -1;
    return ifr.ifr_ifindex;
}

int Bind(int fd, int ifIndex)
{
    CanSockAddr a;
    // Zeroes the padding and the protocol-specific bytes too, since the kernel is given the whole
    // record.
    memset(&a, 0, sizeof(a));
    a.family = kAfCan;
    a.ifIndex = ifIndex;
    return bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a));
}

int SetNonBlocking(int fd)
{
    // The current flags are read first, so that setting O_NONBLOCK keeps the others.
    const int fl = fcntl(fd, F_GETFL, 0);
    return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int Select(int nfds, fd_set *pRead, struct timeval *pTimeout) { return select(nfds, pRead, nullptr, nullptr, pTimeout); }

ssize_t ReadFrame(int fd, void *p, size_t n, unsigned int *pulDrops)
{
    struct iovec iov = {p, n};
    // Room for exactly one 32-bit counter, aligned as the CMSG macros require.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd, &msg, 0);
    if (got < 0)
        return got;
    // The counter arrives as ancillary data beside the frame. The length is checked before the
    // value is copied out with memcpy, which makes no demand on the alignment of the data.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            uint32_t drops = 0;
            memcpy(&drops, CMSG_DATA(c), sizeof(drops));
            *pulDrops = drops;
        }
    return got;
}

// The order must match the members of SocketCanCalls, because the entries are positional.
const SocketCanCalls kLibc = {socket, IfIndex, setsockopt, Bind, SetNonBlocking, Select, ReadFrame, write, close};

} // namespace

namespace socketcan {
// Points to the C library table from the start, so no set-up call is needed before the first
// socket.
std::atomic<const SocketCanCalls *> g_socketCanCalls{&kLibc};
}

using socketcan::g_socketCanCalls;

void SocketCanSetCalls(const SocketCanCalls *pCalls) { g_socketCanCalls = pCalls != nullptr ? pCalls : &kLibc; }
