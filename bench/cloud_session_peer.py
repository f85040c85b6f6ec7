#!/usr/bin/python3
"""Server side of the cloud session benchmark (bench/cloud_session_echo.cpp).

"cloud_session_peer.py <dir>" makes the certificates and Gateway.cfg of a gateway in <dir>, listens as
the cloud peer of tests/peers/cloud_peer.py and as a python3-websockets echo server (TLS 1.2), prints
"READY" and then answers commands on standard input, one line each:
  wait                      accept the gateway's link and complete its handshake -> "OK"
  session <n>               n echo round trips (64 data bytes) through one session, one outstanding
  multi <sessions> <k> <n>  n round trips, k outstanding spread over that many sessions
  base <n>                  n echo round trips of a python3-websockets client with the echo server
Each measurement answers "RESULT <seconds> <p50 us> <p99 us>"; "quit" ends the process.
"""
import asyncio
import os
import ssl
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
sys.argv = [sys.argv[0], "-", "-"] + sys.argv[1:]  # the test module reads a binary and a test name
import cloud_link_test as L  # noqa: E402
from cloud_peer import CloudPeer, packet, serve_echo, tag, u32  # noqa: E402

DATA = bytes(range(64))
ECHO_BODY = u32(1, len(DATA)) + u32(2, len(DATA)) + tag(3, DATA)


class Session:
    def __init__(self, sid):
        self.sid = sid
        self.message = 0


class Peer:
    def __init__(self, d):
        self.d = d
        self.pki = L.Pki(d)
        cf, kf, _ = self.pki.server_files("bench")
        self.ca_file = os.path.join(d, "ca.pem")
        with open(self.ca_file, "wb") as f:
            f.write(self.pki.ca.public_bytes(L.serialization.Encoding.PEM))
        self.cloud = CloudPeer(cf, kf)
        self.echo_port = None
        threading.Thread(target=self._echo_server, args=(cf, kf), daemon=True).start()
        while self.echo_port is None:
            time.sleep(0.01)
        with open(os.path.join(d, "Gateway.cfg"), "w") as f:
            f.write(";linux\n[SysMem]\nLinux.Memlock=0\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0\n"
                    "[CmpEdgeGateway]\nCommunicationState=1\nReconnectTime=2\nConnectionTimeout=10\nMaxSessions=8\n"
                    "NumberOfServers=1\nZun.0.Url=wss://localhost:%d/edge\nZun.0.CertThumbprint=%s\n"
                    % (self.cloud.port, L.thumbprint(self.pki.own)))
        self.conn = None
        self.request = 0
        self.names = 0

    def _echo_server(self, cf, kf):
        serve_echo(cf, kf, lambda port: setattr(self, "echo_port", port))

    def wait(self):
        self.conn = self.cloud.next_connection(timeout=30)

        class Holder:
            gateway = None
        L.handshake(Holder(), self.conn)

    def _next(self):
        while True:
            p = self.conn.recv_packet(timeout=10)
            if p.group != 1:
                return p

    def create(self):
        self.names += 1
        name = b"bench-%d" % self.names
        content = struct.pack("<I", len(name)) + name
        self.request += 1
        self.conn.send_packet(packet(2, 1, kind=0, body=tag(1, content + b"\0" * ((-len(content)) % 4)), request=self.request))
        a = self._next()
        if a.result != 0:
            raise AssertionError("create refused: %d" % a.result)
        return Session(struct.unpack("<I", a.tag(2))[0])

    def _send_echo(self, s):
        self.request += 1
        self.conn.send_packet(packet(4, 1, kind=0, body=ECHO_BODY, session=s.sid, message=s.message, ack=0xFFFFFFFF,
                                     request=self.request))
        s.message += 1
        return self.request

    def run(self, sessions, outstanding, n):
        """n round trips with that many requests in flight over the sessions: seconds and times."""
        started = {}
        times = []
        sent = 0
        t0 = time.perf_counter()
        for i in range(min(outstanding, n)):
            s = sessions[i % len(sessions)]
            started[self._send_echo(s)] = (time.perf_counter(), s)
            sent += 1
        while len(times) < n:
            a = self._next()
            if a.request not in started or a.result != 0 or a.tag(3)[:64] != DATA:
                raise AssertionError("unexpected answer %s" % a.raw[:40].hex())
            t, s = started.pop(a.request)
            times.append(time.perf_counter() - t)
            if sent < n:
                started[self._send_echo(s)] = (time.perf_counter(), s)
                sent += 1
        return time.perf_counter() - t0, times

    def base(self, n):
        import websockets

        async def main():
            ctx = ssl.create_default_context(cafile=self.ca_file)
            ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            times = []
            async with websockets.connect("wss://localhost:%d/" % self.echo_port, ssl=ctx, max_size=None,
                                          compression=None) as ws:
                t0 = time.perf_counter()
                for _ in range(n):
                    t = time.perf_counter()
                    await ws.send(DATA)
                    await ws.recv()
                    times.append(time.perf_counter() - t)
                return time.perf_counter() - t0, times

        return asyncio.run(main())


def report(total, times):
    times = sorted(times)
    p50 = times[len(times) // 2] * 1e6
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1e6
    print("RESULT %.6f %.1f %.1f" % (total, p50, p99), flush=True)


def command_loop(wait, commands):
    """Answers the benchmark's commands, one line each, until "quit" or the end of the input: "wait"
    answers OK once the link is up, each command of `commands` (name -> function of its words)
    answers with the RESULT line of the times it returns."""
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "wait":
                wait()
                print("OK", flush=True)
            elif words[0] == "quit":
                break
            elif words[0] in commands:
                report(*commands[words[0]](words[1:]))
        except Exception as e:  # the benchmark reads one answer per command
            print("ERROR %s" % str(e).replace("\n", " ")[:200], flush=True)


def main():
    peer = Peer(sys.argv[3])
    print("READY", flush=True)
    pool = []

    def sessions(count):
        while len(pool) < count:
            pool.append(peer.create())
        return pool[:count]

    command_loop(peer.wait, {
        "session": lambda w: peer.run(sessions(1), 1, int(w[0])),
        "multi": lambda w: peer.run(sessions(int(w[0])), int(w[1]), int(w[2])),
        "base": lambda w: peer.base(int(w[0])),
    })
    peer.cloud.stop()


if __name__ == "__main__":
    main()
