#!/usr/bin/env python3
"""A bounded soak of the two-gateway lab: mixed traffic for a fixed time with a link flap every
minute (odd minutes: the WAN dropped for 5 s; even minutes: the Receptor stopped and started from
its menu, so the Minter's link closes and it reconnects). Every 30 s it samples both gateways'
resident memory and open descriptors. It fails when a gateway ends, when memory or descriptors
grow after the warm-up, when an audit chain is broken, or when a sanitizer reports anything.

  python3 lab/soak.py [minutes]      (default 10; VEK_BUILD selects the build, e.g. build-asan)
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lab"))
import labkit as k  # noqa: E402
from labkit import h  # noqa: E402


def sample(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = int([l for l in f if l.startswith("VmRSS:")][0].split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    lab = k.Lab("vs")
    lab.up()
    load = []
    failures = []
    try:
        a, b = k.paired_pair(lab)
        if lab.wait_ping("L", k.V4["D"], within=30) is None:
            raise SystemExit("the tunnel did not come up")
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        load.append(lab.popen("D", "iperf3", "-s", **quiet))
        load.append(lab.popen("L", "ping", "-i", "0.1", k.V4["D"], **quiet))
        load.append(lab.popen("D", "ping", "-i", "0.3", "-s", "1200", k.V4["L"], **quiet))
        end = time.time() + minutes * 60
        start = time.time()
        samples = []
        next_sample = start
        minute = 0
        traffic = None
        while time.time() < end:
            now = time.time()
            if traffic is None or traffic.poll() is not None:
                # TCP and UDP in turns, each for 20 s.
                udp = ["-u", "-b", "20M", "-l", "200"] if len(samples) % 2 else []
                traffic = lab.popen("L", "iperf3", "-c", k.V4["D"], "-t", "20", *udp, **quiet)
                load.append(traffic)
            if now >= next_sample:
                samples.append((now - start, sample(a.pid), sample(b.pid)))
                print("t=%4.0fs  A rss %6d kB fds %3d   B rss %6d kB fds %3d" % (
                    samples[-1][0], *samples[-1][1], *samples[-1][2]), flush=True)
                next_sample += 30
            if now - start >= (minute + 1) * 60:
                minute += 1
                if minute % 2:
                    rules = [["INPUT", "-i", "a1"], ["OUTPUT", "-o", "a1"]]
                    for r in rules:
                        lab.run("A", "iptables", "-I", r[0], r[1], r[2], "-j", "DROP")
                    time.sleep(5)
                    for r in rules:
                        lab.run("A", "iptables", "-D", r[0], r[1], r[2], "-j", "DROP")
                    print("t=%4.0fs  WAN dropped for 5 s" % (time.time() - start), flush=True)
                else:
                    b.send("8")
                    b.expect("Stopping Vek Gateway...")
                    b.expect("8. Exit")
                    time.sleep(2)
                    k.start(b)
                    print("t=%4.0fs  Receptor stopped and started" % (time.time() - start), flush=True)
                if lab.wait_ping("L", k.V4["D"], within=60) is None:
                    failures.append("no traffic after the flap at minute %d" % minute)
            time.sleep(1)
            for c, name in ((a, "A"), (b, "B")):
                if c.poll_exit() is not None:
                    failures.append("gateway %s ended" % name)
            if failures:
                break
        for p in load:
            if p.poll() is None:
                p.kill()
                p.wait()
        time.sleep(2)
        # Flat after warm-up: the median of the later half of the samples taken after the warm-up
        # against the median of the earlier half (a median, because the allocator's caches make
        # single samples wander).
        warm = [s for s in samples if s[0] >= 90]
        if len(warm) >= 6:
            half = len(warm) // 2
            for i, name in ((1, "A"), (2, "B")):
                early = sorted(s[i][0] for s in warm[:half])[half // 2]
                late = sorted(s[i][0] for s in warm[half:])[(len(warm) - half) // 2]
                first_fds, last_fds = warm[0][i][1], warm[-1][i][1]
                print("%s: rss median %d -> %d kB, fds %d -> %d" % (name, early, late, first_fds, last_fds))
                if late > early * 1.15 + 8192:
                    failures.append("%s: resident memory grew from %d to %d kB" % (name, early, late))
                if last_fds > first_fds + 2:
                    failures.append("%s: descriptors grew from %d to %d" % (name, first_fds, last_fds))
        for c in (a, b):
            c.send("8")
            c.expect("Stopping Vek Gateway...")
            c.expect("8. Exit")
        for c, pair in ((a, ("10.10.1.2_10.10.2.2_Outgoing_Data", "10.10.2.2_10.10.1.2_Incoming_Data")),
                        (b, ("10.10.2.2_10.10.1.2_Outgoing_Data", "10.10.1.2_10.10.2.2_Incoming_Data"))):
            for name in pair:
                try:
                    n = k.audit_chain_ok(os.path.join(c.workdir, name))
                    print("%s: %d records, chain valid" % (name, n))
                except AssertionError as e:
                    failures.append("audit chain %s: %s" % (name, e))
        for c, name in ((a, "A"), (b, "B")):
            c.send("8")  # the gateway is stopped: this ends the program (status 1), leak check included
            status = c.wait_exit(timeout=60)
            if status != 1:
                failures.append("gateway %s ended with status %s" % (name, status))
        for c, name in ((a, "A"), (b, "B")):
            if "AddressSanitizer" in c.out or "runtime error:" in c.out or "LeakSanitizer" in c.out:
                failures.append("sanitizer report from gateway %s" % name)
    finally:
        for p in load:
            if p.poll() is None:
                p.kill()
        lab.down()
    if failures:
        print("SOAK FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("soak passed")


if __name__ == "__main__":
    main()
