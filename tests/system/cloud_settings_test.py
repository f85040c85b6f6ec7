#!/usr/bin/python3
"""Settings of the cloud link written through the online settings service (group 6) of the real
gateway: only a client whose channel comes from this node's own address may change them, and only
during the maintenance window; settings of other sections are never held back. The gateway runs in
a network namespace of its own (loopback only) with the UDP block driver on 127.0.0.1; the tests
skip (exit 77) without unshare or ip.

Usage: cloud_settings_test.py <binary> <test name>
"""
import os
import struct
import sys
import time

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])

import namespace_gateway as gw  # noqa: E402
check = gw.check
l7 = gw.peer("l7_peer")
l4 = l7.l4

BASE = (";linux\n[SysMem]\nLinux.Memlock=0\n[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\n"
        "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\nCmpEdgeGateway.Filter=0xFFFFFFFF\n"
        "[Probe]\nCount=5\n")
REINIT = "Reinit of CmpEdgeGateway needed due to configuration changes."


def with_gateway(edge, fn):
    gw.enter_namespace("CLOUD_SETTINGS_NS")

    def body(g):
        c = l7.Client(l4.Link("udp"))
        check(c.opened["result"] == 0, "channel open", g.lines())
        c.login()
        fn(g, c)
    gw.run_with(gw.Gateway(BINARY, BASE + "[CmpEdgeGateway]\n" + edge, prefix="gateway-cloud-settings-"), body)


def write(c, cmp, key, value):
    """Group 6 service 2 with an integer value: the result of the write."""
    body = l7.body(l7.complex_tag(0x81, [l7.string(0x10, cmp), l7.string(0x11, key), l7.data(0x12, struct.pack("<i", value))]))
    r = c.call(6, 2, body)
    check(r is not None and r["group"] == 0x86, "write reply %r" % (r,))
    tags = l7.decode(r["body"])
    check(len(tags) >= 1 and int(tags[0][0], 16) == 1, "no result tag: %r" % (tags,))
    return struct.unpack_from("<H", bytes.fromhex(tags[0][1]))[0]


def test_loopback_tool_is_another_node():
    """A tool on the loopback address has a node address of its own (its own port), so it is not
    this node: even during the maintenance window the link's settings stay as they are."""
    def body(g, c):
        for key, value in (("ReconnectTime", 7), ("Zun.0.ConnectionTimeout", 12), ("MaintenanceMode", 0),
                           ("ConfigurationFinished", 1)):
            r = write(c, "CmpEdgeGateway", key, value)
            check(r == 39, "%s written: %d" % (key, r), g.lines())
        time.sleep(0.5)
        check(g.count(REINIT) == 0, "reinitialised", g.lines())
        config = g.config()
        check("MaintenanceMode=1" in config and "ReconnectTime" not in config and "ConfigurationFinished" not in config,
              "the file changed", config.splitlines())
        check(write(c, "Probe", "Count", 6) == 0, "another section vetoed", g.lines())
        check("Count=6" in g.config(), "another section not written", g.config().splitlines())
    with_gateway("CommunicationState=1\nNumberOfServers=0\nMaintenanceMode=1\n", body)


def test_writes_refused_outside_the_window():
    def body(g, c):
        check(write(c, "CmpEdgeGateway", "ReconnectTime", 7) == 39, "write without a window", g.lines())
        check(write(c, "CmpEdgeGateway", "ConfigurationFinished", 1) == 39, "ConfigurationFinished accepted", g.lines())
        time.sleep(0.5)
        check(g.count(REINIT) == 0, "reinitialised", g.lines())
        check("ReconnectTime" not in g.config(), "value stored", g.config().splitlines())
        check(write(c, "Probe", "Count", 6) == 0, "another section vetoed", g.lines())
    with_gateway("CommunicationState=1\nNumberOfServers=0\n", body)


if __name__ == "__main__":
    gw.main(globals(), TEST)
