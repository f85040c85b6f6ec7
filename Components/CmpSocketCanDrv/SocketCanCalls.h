// The raw-socket calls of the SocketCAN driver behind a replaceable table: the production table calls
// the C library; tests put in a table of their own (as the clock source of SysTime is replaced).
#pragma once

#include <stddef.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

struct SocketCanCalls {
    int (*pfSocket)(int domain, int type, int protocol);
    int (*pfIfIndex)(int fd, const char *pszName); /* SIOCGIFINDEX; the index, or -1 with errno */
    int (*pfSetOption)(int fd, int level, int option, const void *pValue, socklen_t len);
    int (*pfBind)(int fd, int ifIndex);
    int (*pfSetNonBlocking)(int fd);
    int (*pfSelect)(int nfds, fd_set *pRead, struct timeval *pTimeout);
    /* Reads one frame; *pulDrops gets the kernel's count of frames this socket dropped for a full
       receive buffer when the read carried it (SO_RXQ_OVFL), and is left as it is otherwise. */
    ssize_t (*pfRead)(int fd, void *p, size_t n, unsigned int *pulDrops);
    ssize_t (*pfWrite)(int fd, const void *p, size_t n);
    int (*pfClose)(int fd);
};

/* Replaces the calls (null: back to the C library). Only while no interface is open. */
void SocketCanSetCalls(const SocketCanCalls *pCalls);
