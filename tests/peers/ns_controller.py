#!/usr/bin/python3
"""Controllers that answer name-service requests, written from the packet description.

Requests are router datagrams of service 3 whose payload is: u16 kind (0xC201 by name, 0xC202 by
address or all), u16 version, u32 request id, and for 0xC201 the node name in UTF-16 with its NUL;
all little-endian. A controller answers with a service-4 datagram to the requesting node: u16 kind
0xC280, u16 version of its reply, the u32 request id, then its node information:

  0x0101: u32 C, u16 A, u8 B, u8 depth, u16 n, u16 node name length, u16 device name length,
          then n parent words, node name + NUL, device name + NUL (UTF-16)
  0x0102, 0x0103: u16 A, u8 B, u8 depth, u16 n, three u16 name lengths (node, device, vendor),
          u32 D, u32 C, u32 E, then the parent words and the three names + NUL
  0x0400: as 0x0103, then u32 F, u8 serial length, u8 extra count, u8 G, u8 0, u32 0, u32 0, then
          the parent words, the three names + NUL, the serial number (bytes) + NUL, the extra bytes

A controller answers a broadcast resolve-all, a resolve by its own name, and a directed request
to its own node address; every (request id, controller) pair is answered once. On UDP links the
nodes listen on port 1740; a controller's node address is its link address (the port index above
the host part of its IPv4 address), so 192.0.2.2/24 is node 00 02.

Used as a module by tests/system/name_service_test.py (the sockets are made there, inside the
controllers' network namespace).
"""
import select
import socket
import struct
import threading

import router_peer as rp

KIND_BY_NAME = 0xC201
KIND_BY_ADDRESS = 0xC202
KIND_REPLY = 0xC280
SERVICE_REQUEST = 3
SERVICE_REPLY = 4


class Controller:
    """One controller's identity and the node information it answers with."""

    def __init__(self, ip, version, name="plc1", device="dev", vendor="maker", serial=b"SN-0042", extra=b"\x10\x20\x30",
                 a=0x1234, b=0x56, c=0x0C0C0C0C, d=0x0D0D0D0D, e=0x0E0E0E0E, f=0x0F0F0F0F, g=0x77, depth=0, parent=b"",
                 host_bits=8, mangle=None):
        self.ip = ip
        self.mangle = mangle  # for faulty controllers: changes the reply bytes before they are sent
        self.version = version
        self.name, self.device, self.vendor = name, device, vendor
        self.serial, self.extra = serial, extra
        self.a, self.b, self.c, self.d, self.e, self.f, self.g = a, b, c, d, e, f, g
        self.depth = depth
        self.parent = parent
        self.node = rp.udp_link_address(ip, host_bits, 0)

    @staticmethod
    def _utf16z(s):
        return s.encode("utf-16-le") + b"\0\0"

    def node_info(self):
        n = len(self.parent) // 2
        if self.version == 0x0101:
            head = struct.pack("<IHBBHHH", self.c, self.a, self.b, self.depth, n, len(self.name), len(self.device))
            return head + self.parent + self._utf16z(self.name) + self._utf16z(self.device)
        head = struct.pack("<HBBHHHHIII", self.a, self.b, self.depth, n, len(self.name), len(self.device),
                           len(self.vendor), self.d, self.c, self.e)
        names = self._utf16z(self.name) + self._utf16z(self.device) + self._utf16z(self.vendor)
        if self.version in (0x0102, 0x0103, 0x0201, 0x0301):
            return head + self.parent + names
        head += struct.pack("<IBBBBII", self.f, len(self.serial), len(self.extra), self.g, 0, 0, 0)
        return head + self.parent + names + self.serial + b"\0" + self.extra

    def reply(self, request_id):
        r = struct.pack("<HHI", KIND_REPLY, self.version, request_id) + self.node_info()
        return self.mangle(r) if self.mangle else r


class Controllers:
    """Serves a set of controllers on one UDP link. `make_socket(ip)` binds a socket for port 1740
    (ip "0.0.0.0" receives the broadcasts). Every request is recorded as (controller ip or None for
    a broadcast, raw datagram)."""

    def __init__(self, controllers, make_socket):
        self.controllers = controllers
        self.any = make_socket("0.0.0.0")
        self.own = {c.ip: make_socket(c.ip) for c in controllers}
        self.requests = []
        self.answered = set()
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(5)
        for s in [self.any] + list(self.own.values()):
            s.close()

    def _serve(self):
        socks = {self.any.fileno(): (None, self.any)}
        for ip, s in self.own.items():
            socks[s.fileno()] = (ip, s)
        while not self._stop.is_set():
            ready, _, _ = select.select(list(socks), [], [], 0.05)
            for fd in ready:
                ip, s = socks[fd]
                try:
                    data, addr = s.recvfrom(2048)
                except OSError:
                    continue
                self._handle(ip, data, addr)

    def _handle(self, ip, data, addr):
        try:
            h = rp.parse(data)
        except rp.ParseError:
            return
        if h["service"] != SERVICE_REQUEST:
            return
        self.requests.append((ip, bytes(data)))
        payload = data[h["header_length"]:]
        if len(payload) < 8:
            return
        kind, _, request_id = struct.unpack_from("<HHI", payload)
        for c in self.controllers:
            if ip is not None and ip != c.ip:
                continue
            if kind == KIND_BY_NAME:
                name = payload[8:].decode("utf-16-le", "replace").split("\0", 1)[0]
                if name != c.name:
                    continue
            elif kind == KIND_BY_ADDRESS:
                # A broadcast (no receiver words) asks every node; a directed one only its node.
                if h["rx"] and h["rx"] != c.node:
                    continue
            else:
                continue
            if (request_id, c.ip) in self.answered:
                continue
            self.answered.add((request_id, c.ip))
            answer = rp.build("abs", SERVICE_REPLY, h["msg"], h["prio"], 15, h["tx"], c.node) + c.reply(request_id)
            self.own[c.ip].sendto(answer, addr)


def udp_socket(ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((ip, rp.UDP_BASE_PORT))
    return s


if __name__ == "__main__":
    # A quick self check of the reply sizes named in the packet description.
    small = Controller("192.0.2.2", 0x0101, name="A", device="B", parent=b"\x00\x05")
    assert len(small.reply(1)) == 32, len(small.reply(1))
    print("1 passed, 0 failed")
