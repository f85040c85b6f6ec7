#!/usr/bin/python3
"""Drives the real gateway's cloud link against the independent cloud peer (tests/peers/cloud_peer.py):
TLS 1.2 WebSocket on loopback with a test CA, the signed hello handshake, keep-alive, reconnects,
refused server certificates, a proxy and the announcement of a new own certificate.

Usage: cloud_link_test.py <binary> <test name>
"""
import datetime
import hashlib
import os
import shutil
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import cloud_peer  # noqa: E402
from cloud_peer import Closed, CloudPeer, Conn, Packet, hello_response, packet, tag, u32  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402
from keep_scheduling import command  # noqa: E402
import process_check  # noqa: E402

BINARY, TEST = os.path.abspath(sys.argv[1]), sys.argv[2]
READY = "Pelmora Control ready"
START_TIMEOUT = 20.0


def check(condition, message, gateway=None):
    if not condition:
        if gateway is not None:
            message += "\n--- output ---\n" + "\n".join(gateway.lines()[-150:])
        raise AssertionError(message)


# ---------------------------------------------------------------- certificates

def new_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_cert(subject_cn, key, issuer_cn=None, issuer_key=None, ca=False, eku=None, dns=None, ips=None,
              digital_signature=True, days=30, not_before_days=-1):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(name(subject_cn)).issuer_name(name(issuer_cn or subject_cn))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now + datetime.timedelta(days=not_before_days))
         .not_valid_after(now + datetime.timedelta(days=days)))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    b = b.add_extension(x509.KeyUsage(digital_signature=digital_signature, content_commitment=False,
                                      key_encipherment=not ca, data_encipherment=False, key_agreement=False,
                                      key_cert_sign=ca, crl_sign=ca, encipher_only=False, decipher_only=False),
                        critical=True)
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    alt = [x509.DNSName(d) for d in (dns or [])]
    import ipaddress
    alt += [x509.IPAddress(ipaddress.ip_address(i)) for i in (ips or [])]
    if alt:
        b = b.add_extension(x509.SubjectAlternativeName(alt), critical=False)
    return b.sign(issuer_key or key, hashes.SHA256())


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def thumbprint(cert):
    return hashlib.sha1(der(cert)).hexdigest()


class Pki:
    """The test CA, the peer's server certificates and the gateway's own certificates."""

    def __init__(self, d):
        self.d = d
        self.ca_key = new_key()
        self.ca = make_cert("Cloud Test CA", self.ca_key, ca=True, days=365)
        self.other_ca_key = new_key()
        self.other_ca = make_cert("Other CA", self.other_ca_key, ca=True, days=365)
        self.own_key = new_key()
        self.own = make_cert("ZUN-EdgeGateway", self.own_key, days=30)
        for sub in ("own/cert", "own/key", "trusted/cert"):
            os.makedirs(os.path.join(d, ".pki", sub), exist_ok=True)
        self.add_own(self.own, self.own_key)
        with open(os.path.join(d, ".pki", "trusted", "cert", "ca.der"), "wb") as f:
            f.write(der(self.ca))

    def add_own(self, cert, key):
        with open(os.path.join(self.d, ".pki", "own", "cert", thumbprint(cert) + ".der"), "wb") as f:
            f.write(der(cert))
        spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        with open(os.path.join(self.d, ".pki", "own", "key", hashlib.sha1(spki).hexdigest() + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))

    def server_files(self, label, eku=(ExtendedKeyUsageOID.SERVER_AUTH,), dns=("localhost",), ips=("127.0.0.1",),
                     untrusted=False):
        key = new_key()
        issuer, issuer_key = (self.other_ca, self.other_ca_key) if untrusted else (self.ca, self.ca_key)
        cert = make_cert("localhost", key, issuer_cn=issuer.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
                         issuer_key=issuer_key, eku=list(eku) if eku else None, dns=list(dns), ips=list(ips))
        cf = os.path.join(self.d, "peer-%s.crt" % label)
        kf = os.path.join(self.d, "peer-%s.key" % label)
        with open(cf, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(kf, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                      serialization.NoEncryption()))
        return cf, kf, cert


# ---------------------------------------------------------------- the gateway

class Gateway:
    def __init__(self, d, servers, extra=""):
        self.d = d
        cfg = ("[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\nCmpEdgeGateway.Filter=0xFFFFFFFF\n"
               "CmpWebSocketClient.Filter=0xFFFFFFFF\n[SysMem]\nLinux.Memlock=0\n"
               "[CmpEdgeGateway]\nNumberOfServers=%d\n" % len(servers))
        settings = {"CommunicationState": "1", "ReconnectTime": "2", "ConnectionTimeout": "10"}
        for line in extra.splitlines():
            k, _, v = line.partition("=")
            settings[k] = v
        cfg += "".join("%s=%s\n" % kv for kv in settings.items())
        for i, s in enumerate(servers):
            for k, v in s.items():
                cfg += "Zun.%d.%s=%s\n" % (i, k, v)
        self.cfg_name = os.path.join(d, "Gateway.cfg")
        with open(self.cfg_name, "w") as f:
            f.write(cfg)
        os.chmod(self.cfg_name, 0o600)
        self.out_name = os.path.join(d, "out.txt")
        self.out = open(self.out_name, "w")
        self.proc = subprocess.Popen(command(BINARY), cwd=d, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.wait_for(READY)

    def lines(self):
        with open(self.out_name, errors="replace") as f:
            return f.read().splitlines()

    def count(self, text):
        return sum(1 for l in self.lines() if text in l)

    def wait_for(self, text, timeout=START_TIMEOUT, after=0):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            for i, l in enumerate(lines[after:]):
                if text in l:
                    return after + i
            check(self.proc.poll() is None, "gateway ended early waiting for %r" % text, self)
            check(time.monotonic() < deadline, "no line %r" % text, self)
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout=START_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.kill()
                raise AssertionError("gateway did not stop")
            self.check_ended()
            check(status == 0, "exit status %d" % status, self)
        self.out.close()

    def kill(self):
        sent = ()
        if self.proc.poll() is None:
            sent = (signal.SIGKILL,)
            self.proc.kill()
            self.proc.wait()
        self.check_ended(sent)

    def check_ended(self, sent=()):
        """Once a run of the process has ended (each run checked once): raises with its output when
        that holds a sanitizer report or the process died of a signal the test did not send."""
        if getattr(self, "checked", None) is self.proc:
            return
        self.checked = self.proc
        process_check.check_ended(self.lines(), self.proc.returncode, sent, "gateway")


class Setup:
    """A work directory with the PKI, a peer and a gateway configured for it."""

    def __init__(self, peer_kind="good", servers=None, extra="", url_suffix="/edge", start=True, **peer_args):
        self.d = tempfile.mkdtemp(prefix="gateway-cloud-")
        self.pki = Pki(self.d)
        self.peer = None
        self.gateway = None
        if peer_kind is not None:
            kinds = {"good": {}, "no_eku": {"eku": None}, "wrong_host": {"dns": ("other.example",), "ips": ("10.9.9.9",)},
                     "untrusted": {"untrusted": True}}
            cf, kf, _ = self.pki.server_files(peer_kind, **kinds[peer_kind])
            self.peer_files = (cf, kf)
            self.peer = CloudPeer(cf, kf, **peer_args)
        self.url = "wss://localhost:%d%s" % (self.peer.port if self.peer else 1, url_suffix)
        self.servers = servers if servers is not None else [{"Url": self.url, "CertThumbprint": thumbprint(self.pki.own)}]
        self.extra = extra
        if start:
            self.start()

    def start(self):
        self.gateway = Gateway(self.d, self.servers, self.extra)

    def close(self):
        try:
            if self.gateway is not None:
                self.gateway.stop()
        finally:
            if self.gateway is not None:
                self.gateway.kill()
            if self.peer is not None:
                self.peer.stop()
            shutil.rmtree(self.d, ignore_errors=True)


def handshake(s, conn, keepalive=30, result=0, check_sig=True):
    """Answers the hello and the capabilities request; returns the hello packet."""
    hello = conn.recv_packet()
    response, challenge = hello_response(keepalive=keepalive)
    conn.send_packet(response)
    caps = conn.recv_packet()
    check(caps.group == 1 and caps.service == 2 and caps.kind == 0, "capabilities request %r" % caps.raw[:8], s.gateway)
    if check_sig:
        sig = caps.tag(12)
        check(sig is not None and len(sig) == 260, "tag 12 size %s" % (None if sig is None else len(sig)), s.gateway)
        n = struct.unpack_from("<I", sig)[0]
        cert = x509.load_pem_x509_certificate(hello.tag(9).rstrip(b"\0"))
        cert.public_key().verify(sig[4:4 + n], challenge,
                                 padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
        check(struct.unpack("<I", caps.tag(11))[0] == 1, "algorithm tag", s.gateway)
    conn.send_packet(packet(1, 2, result=result))
    return hello


# ---------------------------------------------------------------- tests

def test_handshake():
    """Upgrade text, hello bytes and tags, signed challenge, established line; frames masked."""
    s = Setup()
    try:
        conn = s.peer.next_connection()
        req = conn.request.split("\r\n")
        check(req[0] == "GET /edge HTTP/1.1", "request line %r" % req[0], s.gateway)
        check("Host: localhost:%d" % s.peer.port in req, "host line in %r" % req, s.gateway)
        check("Sec-WebSocket-Version: 13" in req and "Upgrade: websocket" in req, "upgrade lines %r" % req, s.gateway)
        version = req.index("Sec-WebSocket-Version: 13")
        check(req[version + 1] == "Sec-WebSocket-Protocol: vantorel-gateway", "subprotocol line in %r" % req, s.gateway)
        hello = conn.recv_packet()
        check(hello.raw[:8] == bytes.fromhex("6EED240001000100"), "hello start %s" % hello.raw[:8].hex(), s.gateway)
        check(hello.session == 0 and hello.message == 0 and hello.ack == 0 and hello.request == 0, "hello ids", s.gateway)
        tags = hello.tags()
        check([t for t, _ in tags] == [1, 5, 6, 7, 8, 3, 15, 9], "hello tags %r" % [t for t, _ in tags], s.gateway)
        values = {t: struct.unpack("<I", c)[0] for t, c in tags if t != 9}
        check(values == {1: 0x00010001, 5: 0x1007, 6: 0x103, 7: 0x04120000, 8: 0x03051500, 3: 102400, 15: 10},
              "hello values %r" % values, s.gateway)
        pem = dict(tags)[9]
        check(len(pem) % 4 == 0 and pem.rstrip(b"\0").startswith(b"-----BEGIN CERTIFICATE-----"), "PEM tag", s.gateway)
        check(x509.load_pem_x509_certificate(pem.rstrip(b"\0")) == s.pki.own, "hello certificate", s.gateway)
        response, challenge = hello_response()
        conn.send_packet(response)
        caps = conn.recv_packet()
        sig = caps.tag(12)
        check(len(sig) == 260 and struct.unpack_from("<I", sig)[0] == 256, "signature tag", s.gateway)
        s.pki.own.public_key().verify(sig[4:], challenge, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32),
                                      hashes.SHA256())
        conn.send_packet(packet(1, 2))
        s.gateway.wait_for("[ZUN instance=0] Connection established.")
        check(all(conn.frames_masked), "every frame masked", s.gateway)
    finally:
        s.close()


def test_keepalive():
    """Keep-alive 6 s: pongs about every 2 s while silent, then the time-out, close 1000 and a new
    upgrade at least 2 s later; packets of the peer every 3 s keep the link up."""
    s = Setup()
    try:
        conn = s.peer.next_connection()
        handshake(s, conn, keepalive=6)
        s.gateway.wait_for("Connection established.")
        # The peer keeps talking: packets every 3 s keep the link up beyond the 6 s time-out.
        stop = time.monotonic() + 10
        while time.monotonic() < stop:
            conn.send_packet(packet(1, 4, kind=2))
            until = time.monotonic() + 3
            while time.monotonic() < until:  # the pongs of this time are read and left aside
                try:
                    conn.recv_frame(timeout=until - time.monotonic())
                except TimeoutError:
                    break
        check(s.gateway.count("timed out. Trying to reconnect.") == 0, "time-out while the peer talked", s.gateway)
        # Silent peer: pongs, then the time-out.
        pong_times = []
        start = time.monotonic()
        while True:
            fin, op, payload, _ = conn.recv_frame(timeout=12)
            if op == 2:
                p = Packet(payload)
                check(len(payload) == 40 and p.group == 1 and p.service == 4 and p.kind == 0, "pong %s" % payload.hex(), s.gateway)
                pong_times.append(time.monotonic() - start)
            elif op == 8:
                code = struct.unpack(">H", payload[:2])[0]
                closed_at = time.monotonic()
                break
        check(code == 1000, "close code %d" % code, s.gateway)
        check(len(pong_times) >= 2, "pongs %r" % pong_times, s.gateway)
        gaps = [b - a for a, b in zip(pong_times, pong_times[1:])]
        # a third of the 6-second keep-alive apart; the margin is for a loaded machine
        check(all(1.2 <= g <= 4.0 for g in gaps), "pong gaps %r" % gaps, s.gateway)
        s.gateway.wait_for("[ZUN instance=0] Connection to Vantorel Server timed out. Trying to reconnect.")
        conn.close()
        conn2 = s.peer.next_connection(timeout=15)
        check(time.monotonic() - closed_at >= 1.9, "reconnect after %.2f s" % (time.monotonic() - closed_at), s.gateway)
        conn2.recv_packet()
    finally:
        s.close()


def test_close_cookie_ping_text():
    """Close 1001 -> closed normally and a reconnect that sends the cookie of the first 101 (its
    value ends at ';'); a ping gets a pong with its payload; a text frame only logs."""
    s = Setup(response_headers="sEt-CoOkIe: sess=abc123; Path=/\r\n")
    try:
        conn = s.peer.next_connection()
        handshake(s, conn)
        s.gateway.wait_for("Connection established.")
        conn.send_frame(9, b"ping-data")
        while True:
            fin, op, payload, _ = conn.recv_frame()
            if op == 10:
                break
        check(payload == b"ping-data", "pong payload %r" % payload, s.gateway)
        conn.send_frame(1, b"hello text")
        s.gateway.wait_for("[ZUN instance=0] Received a text or non final fragment. This is not supported.")
        conn.send_frame(9, b"still")
        while True:
            fin, op, payload, _ = conn.recv_frame()
            if op == 10:
                break
        conn.close(1001)
        s.gateway.wait_for("[ZUN instance=0] Websocket connection closed normally.")
        s.peer.response_headers = "Set-Cookie: other=xyz\r\n"  # a value that ends with its line
        conn2 = s.peer.next_connection(timeout=15)
        check("Cookie: sess=abc123" in conn2.request.split("\r\n"), "cookie line in %r" % conn2.request, s.gateway)
        conn2.recv_packet()
        conn2.close(1001)
        conn3 = s.peer.next_connection(timeout=15)
        check("Cookie: other=xyz" in conn3.request.split("\r\n"), "cookie line in %r" % conn3.request, s.gateway)
    finally:
        s.close()


def test_session_packet_refused():
    """Group 5 with SessionId 0 -> a 40-byte response with Result 28 and the ids; the link stays."""
    s = Setup()
    try:
        conn = s.peer.next_connection()
        handshake(s, conn)
        s.gateway.wait_for("Connection established.")
        conn.send_packet(packet(5, 4, kind=0, request=9, message=4))
        answer = conn.recv_packet()
        check(len(answer.raw) == 40 and answer.group == 5 and answer.service == 4 and answer.kind == 2, "answer %s" % answer.raw.hex(), s.gateway)
        check(answer.result == 28 and answer.request == 9 and answer.message == 4 and answer.ack == 0, "answer ids %s" % answer.raw.hex(), s.gateway)
        conn.send_frame(9, b"x")
        while conn.recv_frame()[1] != 10:
            pass
        check(s.gateway.count("Forcing a reconnect") == 0, "link stays", s.gateway)
    finally:
        s.close()


def refused_server(kind, line):
    s = Setup(peer_kind=kind)
    try:
        s.gateway.wait_for(line, timeout=20)
        return s
    except BaseException:
        s.close()
        raise


def test_no_server_auth():
    s = refused_server("no_eku", "[ZUN instance=0] VerifyCert: Vantorel server certificate misses the TLS Server Authentication extended key usage.")
    try:
        _, _, cert = s.pki.server_files("probe")  # another file; the quarantined one is the peer's
        qdir = os.path.join(s.d, ".pki", "quarantine")
        peer_cert = x509.load_pem_x509_certificate(open(s.peer_files[0], "rb").read())
        deadline = time.monotonic() + 5
        while not os.path.exists(os.path.join(qdir, thumbprint(peer_cert) + ".der")) and time.monotonic() < deadline:
            time.sleep(0.1)
        check(os.path.exists(os.path.join(qdir, thumbprint(peer_cert) + ".der")), "quarantined file in %r" %
              (os.listdir(qdir) if os.path.isdir(qdir) else None), s.gateway)
    finally:
        s.close()


def test_wrong_host():
    refused_server("wrong_host", "[ZUN instance=0] VerifyCert: Vantorel server certificate hostname does not match configured hostname.").close()


def test_untrusted_ca():
    refused_server("untrusted", "[ZUN instance=0] VerifyCert: Vantorel server certificate not valid.").close()


def test_tls13_only_server():
    s = Setup(start=False)
    try:
        cf, kf = s.peer_files
        srv = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1_3", "-cert", cf, "-key", kf, "-naccept", "3"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            port = None
            for line in srv.stdout:
                if line.startswith("ACCEPT"):
                    port = int(line.strip().rsplit(":", 1)[1])
                    break
            check(port is not None, "no s_server port")
            s.servers = [{"Url": "wss://localhost:%d/edge" % port, "CertThumbprint": thumbprint(s.pki.own)}]
            s.start()
            time.sleep(8)
            s.gateway.stop()
            srv.stdin.close()
            out = srv.stdout.read() if srv.wait(timeout=10) is not None else ""
            check("CIPHER is" not in out, "s_server completed a handshake: %s" % out)
        finally:
            if srv.poll() is None:
                srv.kill()
                srv.wait()
    finally:
        s.gateway = None
        s.close()


def test_plaintext_url():
    s = Setup(peer_kind="good", servers=None, start=False)
    try:
        s.servers = [{"Url": "ws://localhost:%d/edge" % s.peer.port, "CertThumbprint": thumbprint(s.pki.own)}]
        s.start()
        s.gateway.wait_for("[ZUN instance=0] Plaintext websocket configured; This is not allowed.")
        time.sleep(3)
        check(s.peer.tcp_accepts == 0, "a connection was made", s.gateway)
    finally:
        s.close()


def test_missing_settings():
    """Missing Url, thumbprint, certificate: their lines, again every ReconnectTime."""
    for servers, line in [([{"CertThumbprint": "00"}], "[ZUN instance=0] URL not configured."),
                          ([{"Url": "wss://localhost:1/edge"}], "[ZUN instance=0] No certificate thumbprint configured."),
                          ([{"Url": "wss://localhost:1/edge", "CertThumbprint": "AB" * 20}], "[ZUN instance=0] Configured certificate not available.")]:
        s = Setup(peer_kind=None, servers=servers)
        try:
            first = s.gateway.wait_for(line)
            second = s.gateway.wait_for(line, after=first + 1, timeout=8)
            check(second > first, "retried", s.gateway)
        finally:
            s.close()


def test_bad_hello_values():
    """Refused hello values only log; the attempt ends by the set-up time-out (about 10 s)."""
    cases = [({"size": 16383}, "[ZUN instance=0] Received an invalid message size (16383)."),
             ({"version": 0x00010002}, "[ZUN instance=0] Received an unsupported protocol version 0x   10002."),
             ({"keepalive": 4}, "[ZUN instance=0] Received an invalid connection timeout: 4 s."),
             ({"keepalive": 601}, "[ZUN instance=0] Received an invalid connection timeout: 601 s."),
             ({"algorithm": 2}, "[ZUN instance=0] Unknown or invalid signature algorithm (2) requested.")]
    s = Setup()
    try:
        for args, line in cases:
            conn = s.peer.next_connection(timeout=20)
            conn.recv_packet()
            response, _ = hello_response(**args)
            sent = time.monotonic()
            conn.send_packet(response)
            s.gateway.wait_for(line)
            try:
                p = conn.recv_packet(timeout=14)
                check(False, "answer to a refused hello: %r" % p.raw[:8], s.gateway)
            except Closed:
                pass
            waited = time.monotonic() - sent
            check(8.5 <= waited <= 13, "closed after %.1f s" % waited, s.gateway)
    finally:
        s.close()


def test_malformed_hello_reconnects_at_once():
    """Tag 10 longer than its content, or Result 5: reconnect at once."""
    s = Setup()
    try:
        bad_tag = tag(10, struct.pack("<I", 40) + b"\1" * 32)
        for args in ({"challenge_tag": bad_tag}, {"result": 5}):
            conn = s.peer.next_connection(timeout=20)
            conn.recv_packet()
            response, _ = hello_response(**args)
            sent = time.monotonic()
            conn.send_packet(response)
            code = conn.recv_close(timeout=5)
            check(time.monotonic() - sent < 3 and code == 1000, "close %d after %.1f s" % (code, time.monotonic() - sent), s.gateway)
            conn.close()
    finally:
        s.close()


def test_invalid_packets_in_state7():
    """Wrong HeaderTag, inconsistent length, reserved != 0 in State 7 -> the forced-reconnect line."""
    s = Setup()
    try:
        for bad in (packet(1, 4, tag_value=0x1234), packet(1, 4, body=b"\0" * 8, length=4), packet(1, 4, reserved=1)):
            conn = s.peer.next_connection(timeout=20)
            handshake(s, conn)
            n = s.gateway.count("Received an invalid packet. Forcing a reconnect.")
            conn.send_packet(bad)
            code = conn.recv_close(timeout=5)
            check(code == 1000, "close code %d" % code, s.gateway)
            check(s.gateway.count("Received an invalid packet. Forcing a reconnect.") == n + 1, "forced line", s.gateway)
            conn.close()
        # A session packet while the hello is outstanding ends the attempt.
        conn = s.peer.next_connection(timeout=20)
        conn.recv_packet()
        conn.send_packet(packet(5, 1, kind=0, session=3))
        check(conn.recv_close(timeout=5) == 1000, "close after a session packet in State 5", s.gateway)
    finally:
        s.close()


def test_bad_frames():
    """Frame above MessageSize -> 1009; a masked server frame -> 1002; a data frame inside a
    fragmented message -> 1008; a fragmented message is dropped whole, its last frame included;
    a frame header split over two TLS records is read."""
    s = Setup(extra="MessageSize=20000\n")
    try:
        conn = s.peer.next_connection()
        handshake(s, conn)
        # split header: two TLS records
        data = Conn.frame(9, b"split")
        conn.send_raw(data[:1])
        time.sleep(0.3)
        conn.send_raw(data[1:])
        while conn.recv_frame()[1] != 10:
            pass
        # fragmented binary message: dropped, including its final continuation frame
        good = packet(5, 4, kind=0, request=7, message=1)
        conn.send_frame(2, good[:20], fin=False)
        conn.send_frame(0, good[20:], fin=True)
        conn.send_frame(9, b"after")
        fin, op, payload, _ = conn.recv_frame()
        while op != 10:
            check(op != 2, "a fragmented message was taken as a packet", s.gateway)
            fin, op, payload, _ = conn.recv_frame()
        conn.send_raw(Conn.frame(2, b"\0" * 10, length=20001)[:4])
        check(conn.recv_close() == 1009, "1009 for a large frame", s.gateway)
        conn.close()
        conn = s.peer.next_connection(timeout=15)
        handshake(s, conn)
        conn.send_frame(2, packet(1, 4), masked=True)
        check(conn.recv_close() == 1002, "1002 for a masked frame", s.gateway)
        conn.close()
        conn = s.peer.next_connection(timeout=15)
        handshake(s, conn)
        conn.send_frame(2, b"abc", fin=False)
        conn.send_frame(2, b"def", fin=True)
        check(conn.recv_close() == 1008, "1008 for a data frame inside a fragmented message", s.gateway)
    finally:
        s.close()


def test_upgrade_answers():
    """An accept value off by one is refused; bytes after the 101 header are frame input; an
    upgrade answer larger than the buffer is refused with one line."""
    def off_by_one(key):
        v = cloud_peer.accept_value(key)
        return v[:-2] + ("A" if v[-2] != "A" else "B") + v[-1]
    s = Setup(accept_fn=off_by_one)
    try:
        conn = s.peer.next_connection()
        try:
            conn.recv_frame(timeout=4)
            check(False, "frames after a wrong accept value", s.gateway)
        except (Closed, TimeoutError):
            pass
        check(s.gateway.count("Connection established.") == 0, "established", s.gateway)
    finally:
        s.close()
    s = Setup(trailing=Conn.frame(9, b"early"))
    try:
        conn = s.peer.next_connection()
        fin, op, payload, _ = conn.recv_frame()
        while op != 10:
            fin, op, payload, _ = conn.recv_frame()
        check(payload == b"early", "pong to the ping behind the 101: %r" % payload, s.gateway)
    finally:
        s.close()
    s = Setup(extra="MessageSize=16384\n", response_headers="X-Filler: %s\r\n" % ("f" * 17000))
    try:
        s.gateway.wait_for("sent an upgrade response larger than")
        check(s.gateway.count("Connection established.") == 0, "established", s.gateway)
    finally:
        s.close()


class ConnectProxy:
    """A CONNECT proxy on loopback that records each request and answers with a status."""

    def __init__(self, status=200):
        self.status = status
        self.requests = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                return
            data += chunk
        head = data.split(b"\r\n\r\n")[0].decode()
        self.requests.append(head)
        target = head.split("\r\n")[0].split()[1]
        if self.status != 200:
            c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            c.close()
            return
        host, port = target.rsplit(":", 1)
        up = socket.create_connection(("127.0.0.1", int(port)))
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(a, b):
            try:
                while True:
                    d = a.recv(65536)
                    if not d:
                        break
                    b.sendall(d)
            except OSError:
                pass
            for x in (a, b):
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        threading.Thread(target=pump, args=(c, up), daemon=True).start()
        threading.Thread(target=pump, args=(up, c), daemon=True).start()

    def stop(self):
        self.listener.close()


def test_proxy():
    """CONNECT with "host:port", Host and Basic authorisation; the link works through the tunnel;
    the password and the authorisation never appear in the log; a 403 gives its line."""
    proxy = ConnectProxy()
    # the set-up through the tunnel may take longer than the usual 10 s on a loaded machine
    s = Setup(start=False, extra="ConnectionTimeout=30")
    try:
        s.servers[0].update({"HttpProxy": "127.0.0.1", "HttpProxyPort": proxy.port, "HttpProxyUser": "user",
                             "HttpProxyPassword": "pass"})
        s.start()
        conn = s.peer.next_connection()
        handshake(s, conn)
        s.gateway.wait_for("Connection established.")
        req = proxy.requests[0].split("\r\n")
        check(req[0] == "CONNECT localhost:%d HTTP/1.1" % s.peer.port, "CONNECT line %r" % req[0], s.gateway)
        check("Host: localhost:%d" % s.peer.port in req, "Host line %r" % req, s.gateway)
        check("Proxy-Authorization: Basic dXNlcjpwYXNz" in req, "authorisation %r" % req, s.gateway)
        text = "\n".join(s.gateway.lines())
        check("dXNlcjpwYXNz" not in text and "=pass" not in text and "CONNECT " not in text, "secret in the log", s.gateway)
        check(s.gateway.count("proxy password") == 0, "warning for a file of mode 0600", s.gateway)
    finally:
        s.close()
        proxy.stop()
    proxy = ConnectProxy(status=403)
    s = Setup(start=False)
    try:
        s.servers[0].update({"HttpProxy": "127.0.0.1", "HttpProxyPort": proxy.port, "HttpProxyUser": "user",
                             "HttpProxyPassword": "pass"})
        s.start()
        s.gateway.wait_for("Connect to server via proxy (127.0.0.1) failed: HTTP/1.1 403 Forbidden")
    finally:
        s.close()
        proxy.stop()


def test_proxy_password_readable():
    """A proxy password in a file that others can read gives one warning line."""
    proxy = ConnectProxy(status=403)
    s = Setup(start=False)
    try:
        s.servers[0].update({"HttpProxy": "127.0.0.1", "HttpProxyPort": proxy.port, "HttpProxyUser": "u",
                             "HttpProxyPassword": "secret"})
        s.start()
        s.gateway.stop()
        os.chmod(s.gateway.cfg_name, 0o644)
        s.gateway.proc = subprocess.Popen(command(BINARY), cwd=s.d, stdout=open(s.gateway.out_name, "w"),
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        s.gateway.out = open(os.devnull, "w")
        first = s.gateway.wait_for("Connect to server via proxy")
        s.gateway.wait_for("Connect to server via proxy", after=first + 1, timeout=10)
        check(s.gateway.count("The proxy password is kept in a configuration file that other users can read.") == 1,
              "one warning", s.gateway)
        check(s.gateway.count("secret") == 0, "password in the log", s.gateway)
    finally:
        s.close()
        proxy.stop()


def test_new_certificate():
    """A second own certificate with a later notAfter is announced once; after Result 0 the
    thumbprint is written back in lower case (file mode kept) and the next hello sends it."""
    s = Setup()
    try:
        conn = s.peer.next_connection()
        handshake(s, conn)
        s.gateway.wait_for("Connection established.")
        key2 = new_key()
        new = make_cert("ZUN-EdgeGateway", key2, days=60)
        s.gateway.stop()
        s.gateway = None
        conn.close()
        s.pki.add_own(new, key2)
        s.start()
        conn = s.peer.next_connection()
        handshake(s, conn)
        req = conn.recv_packet()
        check(req.group == 1 and req.service == 3 and req.kind == 0, "new-certificate request %s" % req.raw[:8].hex(), s.gateway)
        check(x509.load_pem_x509_certificate(req.tag(9).rstrip(b"\0")) == new, "announced certificate", s.gateway)
        conn.send_packet(packet(1, 3))
        deadline = time.monotonic() + 5
        want = "Zun.0.CertThumbprint=%s" % thumbprint(new)
        while want not in open(s.gateway.cfg_name).read() and time.monotonic() < deadline:
            time.sleep(0.1)
        check(want in open(s.gateway.cfg_name).read(), "written thumbprint", s.gateway)
        check(stat.S_IMODE(os.stat(s.gateway.cfg_name).st_mode) == 0o600, "file mode kept", s.gateway)
        conn.close(1000)
        conn = s.peer.next_connection(timeout=15)
        hello = conn.recv_packet()
        check(x509.load_pem_x509_certificate(hello.tag(9).rstrip(b"\0")) == new, "next hello certificate", s.gateway)
        response, _ = hello_response()
        conn.send_packet(response)
        conn.recv_packet()
        conn.send_packet(packet(1, 2))
        conn.send_frame(9, b"x")
        while True:
            fin, op, payload, _ = conn.recv_frame()
            check(not (op == 2 and Packet(payload).service == 3), "announced again", s.gateway)
            if op == 10:
                break
    finally:
        s.close()


def test_two_servers():
    """NumberOfServers 2: two network tasks, the second one on "Zun.1.*"."""
    s = Setup(start=False)
    try:
        peer2 = CloudPeer(*s.peer_files)
        s.servers.append({"Url": "wss://localhost:%d/second" % peer2.port, "CertThumbprint": thumbprint(s.pki.own)})
        s.start()
        c1 = s.peer.next_connection()
        c2 = peer2.next_connection()
        check(c2.request.startswith("GET /second "), "second request %r" % c2.request, s.gateway)
        handshake(s, c1)
        handshake(s, c2)
        s.gateway.wait_for("[ZUN instance=0] Connection established.")
        s.gateway.wait_for("[ZUN instance=1] Connection established.")
        threads = os.listdir("/proc/%d/task" % s.gateway.proc.pid)
        names = [open("/proc/%d/task/%s/comm" % (s.gateway.proc.pid, t)).read().strip() for t in threads]
        check(sum(1 for n in names if n.startswith("CmpEdgeGateway")) == 2, "tasks %r" % names, s.gateway)
        peer2.stop()
    finally:
        s.close()


def test_communication_off():
    """CommunicationState 0: no network task and no connection."""
    s = Setup(start=False)
    try:
        s.extra = "CommunicationState=0\n"
        s.start()
        time.sleep(3)
        check(s.peer.tcp_accepts == 0, "connection made", s.gateway)
        names = [open("/proc/%d/task/%s/comm" % (s.gateway.proc.pid, t)).read().strip()
                 for t in os.listdir("/proc/%d/task" % s.gateway.proc.pid)]
        check(not any(n.startswith("CmpEdgeGateway") for n in names), "tasks %r" % names, s.gateway)
    finally:
        s.close()


def test_subprotocol_empty_sends_none():
    """An explicitly empty WebSocketSubprotocol: the upgrade has no subprotocol line."""
    s = Setup(extra="WebSocketSubprotocol=\n")
    try:
        conn = s.peer.next_connection()
        req = conn.request.split("\r\n")
        check(not any(l.lower().startswith("sec-websocket-protocol") for l in req), "subprotocol line in %r" % req,
              s.gateway)
        handshake(s, conn)
        s.gateway.wait_for("[ZUN instance=0] Connection established.")
    finally:
        s.close()


class WebSocketsServer:
    """A python3-websockets server (TLS 1.2 on loopback) that selects only the cloud subprotocol,
    sets a cookie, answers the hello handshake and keeps each link until told to close it."""

    def __init__(self, certfile, keyfile):
        import asyncio
        import websockets
        self.requests = []  # the header names and values of every upgrade, in order
        self.selected = []  # the subprotocol selected on every link
        self.close_link = threading.Event()
        self.errors = []
        self.loop = asyncio.new_event_loop()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(certfile, keyfile)
        ready = threading.Event()

        def process_request(path, headers):
            self.requests.append(list(headers.raw_items()))
            return None

        async def link(ws, path=None):
            self.selected.append(ws.subprotocol)
            try:
                cloud_peer.Packet(await ws.recv())  # hello
                await ws.send(hello_response()[0])
                caps = cloud_peer.Packet(await ws.recv())
                if (caps.group, caps.service) != (1, 2):
                    self.errors.append("capabilities request %r" % caps.raw[:8])
                await ws.send(packet(1, 2))
                while not self.close_link.is_set():
                    await asyncio.sleep(0.05)
                self.close_link.clear()
                await ws.close(1001)
            except websockets.ConnectionClosed:
                pass

        async def main():
            self.server = await websockets.serve(link, "127.0.0.1", 0, ssl=ctx, subprotocols=["vantorel-gateway"],
                                                 process_request=process_request, compression=None,
                                                 extra_headers=[("Set-Cookie", "edge=c00k1e; Path=/")])
            self.port = list(self.server.sockets)[0].getsockname()[1]
            ready.set()

        def run():
            asyncio.set_event_loop(self.loop)
            self.loop.run_until_complete(main())
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        check(ready.wait(20), "websockets server did not start")

    def wait_requests(self, n, gateway, timeout=20):
        deadline = time.monotonic() + timeout
        while len(self.requests) < n:
            check(time.monotonic() < deadline, "%d upgrade requests, expected %d" % (len(self.requests), n), gateway)
            time.sleep(0.05)
        return [name.lower() for name, _ in self.requests[n - 1]], dict(self.requests[n - 1])

    def stop(self):
        def shut():
            self.server.close()
            self.loop.stop()
        self.loop.call_soon_threadsafe(shut)
        self.thread.join(10)


def test_subprotocol_websockets_server():
    """A server that selects its subprotocol accepts the default link: the request's subprotocol
    line follows the version line and comes before the cookie line of the reconnect; the link is
    established and the server selected "vantorel-gateway"."""
    s = Setup(peer_kind=None, start=False)
    cf, kf, _ = s.pki.server_files("websockets")
    server = WebSocketsServer(cf, kf)
    try:
        s.servers = [{"Url": "wss://localhost:%d/edge" % server.port, "CertThumbprint": thumbprint(s.pki.own)}]
        s.start()
        names, values = server.wait_requests(1, s.gateway)
        version = names.index("sec-websocket-version")
        check(names[version + 1] == "sec-websocket-protocol", "header order %r" % names, s.gateway)
        check(values.get("Sec-WebSocket-Protocol") == "vantorel-gateway", "subprotocol %r" % values, s.gateway)
        s.gateway.wait_for("[ZUN instance=0] Connection established.")
        check(server.selected == ["vantorel-gateway"] and not server.errors,
              "selected %r, errors %r" % (server.selected, server.errors), s.gateway)
        server.close_link.set()
        names, values = server.wait_requests(2, s.gateway)
        version = names.index("sec-websocket-version")
        check(names[version + 1:] == ["sec-websocket-protocol", "cookie"], "header order %r" % names, s.gateway)
        check(values.get("Cookie") == "edge=c00k1e", "cookie %r" % values, s.gateway)
        after = s.gateway.count("[ZUN instance=0] Connection established.")
        deadline = time.monotonic() + 20
        while s.gateway.count("[ZUN instance=0] Connection established.") < 2:
            check(time.monotonic() < deadline, "second link not established (%d)" % after, s.gateway)
            time.sleep(0.05)
        check(server.selected == ["vantorel-gateway"] * 2 and not server.errors,
              "selected %r, errors %r" % (server.selected, server.errors), s.gateway)
    finally:
        try:
            s.close()
        finally:
            server.stop()


TESTS = {name[5:]: fn for name, fn in globals().items() if name.startswith("test_")}

if __name__ == "__main__":
    TESTS[TEST]()
    print("ok")
