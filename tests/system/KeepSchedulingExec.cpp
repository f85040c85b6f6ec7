// Runs a program whose calls that would change thread scheduling fail with EPERM: "<this> <program> [args...]".
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "../support/KeepScheduling.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <program> [argument...]\n", argv[0]);
        return 127;
    }
    errno = 0;
    if (!support::KeepSchedulingAfterExec()) {
        fprintf(stderr, "%s: cannot install the scheduling filter: %s\n", argv[0],
                errno != 0 ? strerror(errno) : "not built for this architecture");
        return 127;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], strerror(errno));
    return 127;
}
