#!/usr/bin/python3
"""Drives the real gateway to check the router's start-up as the console log shows it: a main net
named in [CmpRouter] that no block driver registers is reported, then the router's own address.

Usage: router_test.py <binary> <test name>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import process_check
from keep_scheduling import command

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])
READY = "Pelmora Control ready"
START_TIMEOUT = 20.0


def check(condition, message, lines=None):
    if not condition:
        if lines is not None:
            message += "\n--- output ---\n" + "\n".join(lines)
        raise AssertionError(message)


# The router's start-up without links: the UDP block driver stays off (it would register
# "ether local" on an instance of its own, and outside a namespace it must not use real adapters).
NO_UDP_LINKS = "\n[CmpBlkDrvUdp]\nMaxInterfaces=0\n"


def run_gateway(config_text):
    """Starts the gateway on the configuration, waits for the ready line, stops it with SIGTERM and
    returns its output lines."""
    d = tempfile.mkdtemp(prefix="gateway-router-")
    try:
        with open(os.path.join(d, "Gateway.cfg"), "w") as f:
            f.write(config_text + "\n[SysMem]\nLinux.Memlock=0\n" + NO_UDP_LINKS)
        out_name = os.path.join(d, "out.txt")
        with open(out_name, "w") as out:
            proc = subprocess.Popen(command(BINARY), cwd=d, stdout=out, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + START_TIMEOUT
            while READY not in open(out_name, errors="replace").read():
                text = open(out_name, errors="replace").read().splitlines()
                check(proc.poll() is None, "gateway ended early", text)
                check(time.monotonic() < deadline, "no ready line", text)
                time.sleep(0.02)
            proc.send_signal(signal.SIGTERM)
            status = proc.wait(timeout=START_TIMEOUT)
            lines = open(out_name, errors="replace").read().splitlines()
            process_check.check_ended(lines, status, where="gateway")
            check(status == 0, "exit status %d" % status, lines)
            return lines
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        shutil.rmtree(d)


def index_of(lines, text):
    for i, line in enumerate(lines):
        if text in line:
            return i
    return -1


def test_missing_main_net():
    # The TCP block driver registers a link of its own unless both its client and server are off.
    lines = run_gateway(";linux\n[CmpRouter]\n0.MainNet=lab0\n[CmpBlkDrvTcp]\nEnableClient=0\n")
    missing = index_of(lines, "Network interface for mainnet=<mainnet>lab0</mainnet> not found")
    address = index_of(lines, "Setting router <instance>0</instance> address to <address>(0000)</address>")
    check(missing >= 0, "no line for the missing main net", lines)
    check(address > missing, "no address line after it", lines)
    check("Cmp=CmpRouter" in lines[missing] and "Cmp=CmpRouter" in lines[address], "not logged by the router", lines)
    check(index_of(lines, "Setting router <instance>1</instance>") < 0, "only instance 0 is configured", lines)


def test_reduced_instances():
    lines = run_gateway(";linux\n[CmpRouter]\n0.MainNet=lab0\n0.NumSubnets=3\n")
    check(index_of(lines, "Number of router instances is reduced to <instances>13</instances>.") >= 0,
          "no reduction line", lines)


if __name__ == "__main__":
    if LISTING:
        print("\n".join(sorted(n[len("test_"):] for n in list(globals()) if n.startswith("test_"))))
        sys.exit(0)
    globals()["test_" + TEST]()
    print("ok")
