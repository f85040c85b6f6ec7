// Finds the local process holding each slot's lock through the descriptor listings of /proc.
#include "GwShmSlotHolders.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gwshm;

namespace {

/* The slot whose record a lock line of the object ino covers exactly, or kSlots. A line reads
   "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:<ino> <start> <end>"; one of a waiter ("->") holds
   nothing. */
RTS_UI32 SlotOfLockLine(const char *line, unsigned long long ino)
{
    if (strncmp(line, "lock:", 5) != 0 || strstr(line, "->") != nullptr)
        return kSlots;
    const char *tail[3] = {};
    /* the last three fields */
    const char *p = line + strlen(line);
    while (p > line && (p[-1] == '\n' || p[-1] == ' '))
        p--;
    for (int i = 2; i >= 0; i--) {
        while (p > line && p[-1] != ' ' && p[-1] != '\t')
            p--;
        tail[i] = p;
        while (p > line && (p[-1] == ' ' || p[-1] == '\t'))
            p--;
    }
    const char *colon = strrchr(tail[0], ':');
    if (colon == nullptr || colon > tail[1] || strtoull(colon + 1, nullptr, 10) != ino)
        return kSlots;
    const unsigned long long start = strtoull(tail[1], nullptr, 10);
    const unsigned long long end = strtoull(tail[2], nullptr, 10);
    for (RTS_UI32 k = 0; k < kSlots; k++)
        if (start == GwShmSlotOffset(k) && end == GwShmSlotOffset(k) + GWSHM_SLOT_SIZE - 1)
            return k;
    return kSlots;
}

/* Marks the slots whose locks the descriptor fd of process pid carries. */
void ReadLocks(unsigned long pid, unsigned long fd, unsigned long long ino, RTS_UI32 (&pids)[kSlots])
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%lu/fdinfo/%lu", pid, fd);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        const RTS_UI32 k = SlotOfLockLine(line, ino);
        if (k < kSlots)
            pids[k] = static_cast<RTS_UI32>(pid);
    }
    fclose(f);
}

/* The number a directory entry of /proc names; false for another entry. */
bool Number(const char *s, unsigned long *pn)
{
    unsigned long n = 0;
    if (*s == 0 || strlen(s) > 9)
        return false;
    for (; *s != 0; s++) {
        if (*s < '0' || *s > '9')
            return false;
        n = 10 * n + static_cast<unsigned long>(*s - '0');
    }
    *pn = n;
    return true;
}

} // namespace

void GwShmFindSlotHolders(const ShmFile &service, RTS_UI32 (&pids)[kSlots])
{
    for (RTS_UI32 &p : pids)
        p = 0;
    struct stat own;
    if (service.fd < 0 || fstat(service.fd, &own) != 0)
        return;
    const unsigned long self = static_cast<unsigned long>(getpid());
    DIR *procs = opendir("/proc");
    if (procs == nullptr)
        return;
    while (const dirent *e = readdir(procs)) {
        unsigned long pid = 0;
        if (!Number(e->d_name, &pid) || pid == self)
            continue;
        char path[64];
        snprintf(path, sizeof(path), "/proc/%lu/fd", pid);
        DIR *fds = opendir(path);
        if (fds == nullptr)
            continue;
        while (const dirent *d = readdir(fds)) {
            unsigned long fd = 0;
            if (!Number(d->d_name, &fd))
                continue;
            char link[64];
            snprintf(link, sizeof(link), "/proc/%lu/fd/%lu", pid, fd);
            struct stat st;
            if (stat(link, &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino)
                ReadLocks(pid, fd, static_cast<unsigned long long>(own.st_ino), pids);
        }
        closedir(fds);
    }
    closedir(procs);
}
