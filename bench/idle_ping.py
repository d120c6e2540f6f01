#!/usr/bin/env python3
"""Idle ping, side by side: several tunnels up at once, ping bursts alternating between them.

Idle ping on this kind of machine moves by tens of percent from minute to minute (the virtual
processors' wake-up cost follows the host's load), more than the changes worth measuring. Here
each configuration gets a lab of its own (lab/lab.sh with its own prefix) and stays up; every
round pings L -> D through each in turn (100 pings at 10 ms, median RTT), the order rotating, so
the configurations of one round are measured within seconds of each other. Idle tunnels do not
disturb each other: between bursts nothing runs in them.

Configurations: OpenVPN over TCP as in lab_bench.py, always; with --host-rules a second OpenVPN
whose gateway namespaces also carry the logging and masquerading rules the gateway installs in
Lax mode; and one gateway pair (Minter in A, Receptor in B, paired and started through their
consoles) per NAME=BUILD_DIR argument, so that builds can be compared with each other.

Prints each round and, per configuration, the median RTT and the median of the per-round ratios
to OpenVPN. Must run as root. Only the labs' own namespaces are addressed.

Usage: idle_ping.py [--rounds N] [--host-rules] NAME=BUILD_DIR ...
"""
import argparse
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))
sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import labkit as k  # noqa: E402
import lab_bench as lb  # noqa: E402

PINGS = 100


def median_rtt(text):
    rtts = lb.ping_rtts(text)
    if not rtts:
        raise RuntimeError("no ping replies:\n" + text[-500:])
    return statistics.median(rtts)


def add_host_rules(lab):
    # What the gateway appends in Lax mode in each gateway namespace; the default interfaces of A
    # and B are a1 and b1.
    for ns, dev in (("A", "a1"), ("B", "b1")):
        for chain in ("INPUT", "OUTPUT", "FORWARD"):
            lab.run(ns, "iptables", "-A", chain, "-m", "limit", "--limit", "1/m", "-j", "LOG", "--log-prefix",
                    "Vek %s: " % chain, "--log-level", "4", check=True)
        lab.run(ns, "iptables", "-t", "nat", "-A", "POSTROUTING", "-o", dev, "-j", "MASQUERADE", check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--host-rules", action="store_true", help="also OpenVPN with the gateway's Lax host rules")
    ap.add_argument("builds", nargs="+", metavar="NAME=BUILD_DIR")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("idle_ping.py must run as root (network namespaces)")
    configs = [("openvpn", None)]
    if args.host_rules:
        configs.append(("openvpn+rules", None))
    for b in args.builds:
        name, _, path = b.partition("=")
        if not path or not os.path.exists(os.path.join(path, "vek-minter")):
            sys.exit("not a build directory with vek-minter: %s" % b)
        configs.append((name, os.path.abspath(path)))

    bench = lb.Bench(argparse.Namespace(seconds=0), k)
    bench.with_iperf_server = lambda lab, fn: fn()
    bench.measure = lambda lab, pids: None
    labs, drains = {}, []
    try:
        for i, (name, build) in enumerate(configs):
            lab = k.Lab("vip%d" % i)
            labs[name] = lab
            lab.up()
            if build is None:
                bench.run_openvpn(lab)
                if name == "openvpn+rules":
                    add_host_rules(lab)
                continue
            harness.MINTER = os.path.join(build, "vek-minter")
            harness.RECEPTOR = os.path.join(build, "vek-receptor")
            a, b = k.paired_pair(lab)
            drains.append(lb.Drain([a, b]))
            if lab.wait_ping("L", bench.D, within=30) is None:
                raise RuntimeError("%s: L cannot reach D through the tunnel" % name)

        rtts = {name: [] for name, _ in configs}
        for r in range(args.rounds):
            order = configs[r % len(configs):] + configs[:r % len(configs)]
            for name, _ in order:
                out = labs[name].run("L", "ping", "-n", "-c", str(PINGS), "-i", "0.01", bench.D, timeout=60).stdout
                rtts[name].append(median_rtt(out))
            lb.log("round %d: %s" % (r + 1, ", ".join("%s %.3f ms" % (n, v[-1]) for n, v in rtts.items())))
        base = rtts["openvpn"]
        for name, v in rtts.items():
            ratios = [x / y for x, y in zip(v, base)]
            print("%-16s median %.3f ms; to OpenVPN: median %.2f (%s)"
                  % (name, statistics.median(v), statistics.median(ratios), ", ".join("%.2f" % x for x in ratios)))
    finally:
        for d in drains:
            d.close()
        for lab in labs.values():
            lab.down()


if __name__ == "__main__":
    main()
