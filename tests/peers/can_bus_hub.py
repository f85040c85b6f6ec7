#!/usr/bin/python3
"""A CAN bus for tests: fans 16-byte raw CAN frames between the ends of datagram socket pairs.

Each frame read from one end is written to every other end, unchanged (a bus delivers a frame to
every node but the sender). Frames are the raw socket interface's record: u32 identifier
(little-endian, flags in bits 29..31), u8 length, three padding bytes, eight data bytes.

Usage: can_bus_hub.py FD [FD...]
  FD   an inherited file descriptor of one end (SOCK_SEQPACKET, one frame per datagram)
Runs until every end is closed by its peer, or until stdin reaches its end; prints "ready" once.
"""
import os
import select
import sys

FRAME = 16


def main(argv):
    if not argv:
        print(__doc__)
        return 2
    ends = [int(a) for a in argv]
    for fd in ends:
        os.set_blocking(fd, False)
    print("ready", flush=True)
    live = list(ends)
    watch = live + [sys.stdin.fileno()]
    while live:
        readable, _, _ = select.select(watch, [], [], 1.0)
        for fd in readable:
            if fd == sys.stdin.fileno():
                if not os.read(fd, 4096):
                    return 0
                continue
            try:
                frame = os.read(fd, 64)
            except BlockingIOError:
                continue
            except OSError:
                frame = b""
            if not frame:
                live.remove(fd)
                watch.remove(fd)
                continue
            if len(frame) != FRAME:
                continue
            for other in live:
                if other != fd:
                    try:
                        os.write(other, frame)
                    except OSError:
                        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
