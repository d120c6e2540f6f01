#!/usr/bin/env python3
"""Whole-tunnel benchmark in the four-namespace lab: plain routing, OpenVPN over TCP, the gateway.

Every configuration gets a fresh lab (lab/lab.sh) for each round, carries the same L -> D traffic
and is measured with the same tools:

  idle ping     median RTT of 200 pings L -> D at 10 ms intervals
  tcp1, tcp4    iperf3 TCP throughput L -> D for 10 s with 1 and with 4 streams (received side)
  udp64         iperf3 UDP with 64-byte payloads, unlimited rate: packets per second received by D
  loaded ping   median RTT of pings L -> D (20 ms interval) taken during the 1-stream TCP run
  cpu/GB        CPU seconds (user + system, /proc/PID/stat) of the tunnel processes during the two
                TCP runs, divided by the gigabytes they carried (plain routing has no tunnel process)

Configurations:
  plain    the `unreachable` routes in A and B are deleted: the kernel forwards in the clear
  openvpn  OpenVPN 2.6 point-to-point between A and B over TCP (tcp-server in B, tcp-client in A),
           TLS with self-signed certificates checked by peer fingerprint (made at run time in a
           temporary directory), data channel CHACHA20-POLY1305; the `unreachable` routes are
           replaced by routes through its tun device
  gateway  Minter in A (client) and Receptor in B (server), configured, paired and started through
           their consoles, Lax mode; rekey timers and resets run as in service

Rounds are interleaved and the order of the configurations rotates from round to round. The
table gives medians over the rounds and the gateway's ratios to OpenVPN and to plain routing, as
the median of the per-round ratios (each round's configurations ran back to back, so a round's
ratio shares its machine load). Must run as root. Only the lab's namespaces are ever addressed.

Usage: lab_bench.py [--rounds N] [--seconds S] [--out FILE] [--build DIR]
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, ".."))

CONFIGS = ["plain", "openvpn", "gateway"]
PREFIX = "vbn"
OVPN_PORT = 1194
OVPN_NET = ("10.99.0.1", "10.99.0.2")  # tunnel addresses of A and B

# (key, label, unit, higher is better, goal as gateway / OpenVPN)
FIGURES = [
    ("ping_idle", "Ping RTT L->D idle (median of 200)", "ms", False, "<= 1.0"),
    ("tcp1", "TCP throughput, 1 stream", "Mbit/s", True, ">= 1.5"),
    ("tcp4", "TCP throughput, 4 streams", "Mbit/s", True, ""),
    ("udp64", "UDP 64-byte payloads received", "packets/s", True, ">= 1.0"),
    ("ping_load", "Ping RTT L->D during the 1-stream TCP run", "ms", False, "<= 1.0"),
    ("cpu_gb", "CPU seconds of the tunnel processes per GB", "s/GB", False, "<= 1.0"),
]


def log(msg):
    print("[lab_bench %s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


def cpu_seconds(pids):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)
    return total / tick


def ping_rtts(text):
    return [float(m) for m in re.findall(r"time=([0-9.]+) ms", text)]


class Drain:
    """Keeps reading the gateways' consoles so that a full pty never blocks their output."""

    def __init__(self, consoles):
        self.consoles = consoles
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            for c in self.consoles:
                c._pump(0.05)

    def close(self):
        self.stop.set()
        self.thread.join()


class Bench:
    def __init__(self, args, k):
        self.args = args
        self.k = k
        self.D = k.V4["D"]

    # --- one measurement set on a ready lab -------------------------------------------------
    def iperf(self, lab, *extra, timeout):
        # The server may still be closing the previous test ("server is busy"): a short pause and
        # another try. Any other failure ends the benchmark with iperf3's own message.
        for attempt in range(4):
            r = lab.run("L", "iperf3", "-J", "-c", self.D, *extra, timeout=timeout)
            try:
                doc = json.loads(r.stdout)
            except ValueError:
                raise RuntimeError("iperf3 gave no JSON: %s %s" % (r.stdout[-500:], r.stderr[-500:]))
            if "error" not in doc:
                return doc
            log("  iperf3: %s (attempt %d)" % (doc["error"], attempt + 1))
            time.sleep(2)
        raise RuntimeError("iperf3 failed: %s" % doc["error"])

    def measure(self, lab, pids):
        secs = self.args.seconds
        res = {}
        r = lab.run("L", "ping", "-n", "-c", "200", "-i", "0.01", "-W", "1", self.D, timeout=60)
        rtts = ping_rtts(r.stdout)
        if len(rtts) < 150:
            raise RuntimeError("idle ping: only %d of 200 replies" % len(rtts))
        res["ping_idle"] = statistics.median(rtts)

        cpu0 = cpu_seconds(pids) if pids else None
        pinger = lab.popen("L", "ping", "-n", "-i", "0.02", "-W", "2", self.D, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        time.sleep(0.5)  # the idle replies before the run are dropped below
        t_start = time.time()
        j1 = self.iperf(lab, "-t", str(secs), timeout=secs + 60)
        t_end = time.time()
        pinger.terminate()
        out, _ = pinger.communicate(timeout=10)
        # Keep the replies whose send time fell inside the TCP run (pings go out every 20 ms).
        seqs = re.findall(r"icmp_seq=(\d+) ttl=\d+ time=([0-9.]+) ms", out)
        first = int(0.5 / 0.02) + 5
        last = int((t_end - t_start + 0.5) / 0.02) - 5
        loaded = [float(t) for s, t in seqs if first <= int(s) <= last]
        if not loaded:
            loaded = [float(t) for _, t in seqs] or [float("nan")]
        res["ping_load"] = statistics.median(loaded)
        res["tcp1"] = j1["end"]["sum_received"]["bits_per_second"] / 1e6
        bytes1 = j1["end"]["sum_received"]["bytes"]

        j4 = self.iperf(lab, "-t", str(secs), "-P", "4", timeout=secs + 60)
        res["tcp4"] = j4["end"]["sum_received"]["bits_per_second"] / 1e6
        bytes4 = j4["end"]["sum_received"]["bytes"]
        if pids:
            res["cpu_gb"] = (cpu_seconds(pids) - cpu0) / ((bytes1 + bytes4) / 1e9)

        ju = self.iperf(lab, "-u", "-l", "64", "-b", "0", "-t", str(secs), timeout=secs + 60)
        s = ju["end"]["sum"]
        res["udp64"] = (s["packets"] - s["lost_packets"]) / s["seconds"]
        return res

    def with_iperf_server(self, lab, fn):
        srv = lab.popen("D", "iperf3", "-s", "-B", self.D, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 10
            while time.time() < deadline and ":5201 " not in lab.run("D", "ss", "-tlnH").stdout:
                time.sleep(0.1)
            return fn()
        finally:
            srv.kill()
            srv.wait()

    # --- the three configurations -------------------------------------------------------------
    def run_plain(self, lab):
        lab.run("A", "ip", "route", "del", "unreachable", "10.10.2.0/24", check=True)
        lab.run("B", "ip", "route", "del", "unreachable", "10.10.1.0/24", check=True)
        if lab.wait_ping("L", self.D, within=10) is None:
            raise RuntimeError("plain routing: L cannot reach D")
        return self.with_iperf_server(lab, lambda: self.measure(lab, []))

    def run_openvpn(self, lab):
        tmp = tempfile.mkdtemp(prefix="vek-ovpn-")
        lab.dirs.append(tmp)
        fps = {}
        for side in ("server", "client"):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "1", "-subj", "/CN=vek-bench-" + side,
                            "-keyout", os.path.join(tmp, side + ".key"), "-out", os.path.join(tmp, side + ".crt")],
                           check=True, capture_output=True)
            fp = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                 os.path.join(tmp, side + ".crt")], check=True, capture_output=True, text=True)
            fps[side] = fp.stdout.strip().split("=", 1)[1]
        common = ["openvpn", "--dev", "tun", "--dev-type", "tun", "--disable-dco", "--data-ciphers", "CHACHA20-POLY1305",
                  "--dh", "none", "--verb", "3", "--persist-tun", "--ping", "10", "--ping-restart", "60"]
        server = common + ["--proto", "tcp-server", "--local", self.k.V4["B_WAN"], "--lport", str(OVPN_PORT),
                           "--ifconfig", OVPN_NET[1], OVPN_NET[0], "--tls-server",
                           "--cert", os.path.join(tmp, "server.crt"), "--key", os.path.join(tmp, "server.key"),
                           "--peer-fingerprint", fps["client"], "--log", os.path.join(tmp, "server.log")]
        client = common + ["--proto", "tcp-client", "--remote", self.k.V4["B_WAN"], str(OVPN_PORT),
                           "--ifconfig", OVPN_NET[0], OVPN_NET[1], "--tls-client",
                           "--cert", os.path.join(tmp, "client.crt"), "--key", os.path.join(tmp, "client.key"),
                           "--peer-fingerprint", fps["server"], "--log", os.path.join(tmp, "client.log")]
        procs = [lab.popen("B", *server), None]
        lab.procs.append(procs[0])
        time.sleep(0.5)
        procs[1] = lab.popen("A", *client)
        lab.procs.append(procs[1])
        deadline = time.time() + 30
        logs = [os.path.join(tmp, "server.log"), os.path.join(tmp, "client.log")]

        def done():
            return all(os.path.exists(p) and "Initialization Sequence Completed" in open(p).read() for p in logs)
        while time.time() < deadline and not done():
            time.sleep(0.2)
        if not done():
            raise RuntimeError("OpenVPN did not come up:\n" + "".join(open(p).read()[-1500:] for p in logs if os.path.exists(p)))
        for p in logs:
            text = open(p).read()
            if "CHACHA20-POLY1305" not in text or "TCP" not in text:
                raise RuntimeError("OpenVPN data channel is not CHACHA20-POLY1305 over TCP:\n" + text[-2000:])
        lab.run("A", "ip", "route", "replace", "10.10.2.0/24", "via", OVPN_NET[1], check=True)
        lab.run("B", "ip", "route", "replace", "10.10.1.0/24", "via", OVPN_NET[0], check=True)
        if lab.wait_ping("L", self.D, within=15) is None:
            raise RuntimeError("OpenVPN: L cannot reach D")
        return self.with_iperf_server(lab, lambda: self.measure(lab, [p.pid for p in procs]))

    def run_gateway(self, lab):
        ok, _ = lab.ping("L", self.D, count=1)
        if ok:
            raise RuntimeError("gateway round: L reaches D before the tunnel is up")
        a, b = self.k.paired_pair(lab)
        drain = Drain([a, b])
        try:
            if lab.wait_ping("L", self.D, within=30) is None:
                raise RuntimeError("gateway: L cannot reach D through the tunnel")
            return self.with_iperf_server(lab, lambda: self.measure(lab, [a.pid, b.pid]))
        finally:
            drain.close()

    def round_of(self, name):
        lab = self.k.Lab(PREFIX)
        lab.up()
        try:
            return getattr(self, "run_" + name)(lab)
        finally:
            lab.down()


def fmt(v):
    if v is None:
        return "n/a"
    if v >= 1000:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    return "%.3g" % v


def table(results, rounds, args):
    med = {c: {} for c in CONFIGS}
    for c in CONFIGS:
        for key, *_ in FIGURES:
            vals = [r[key] for r in results[c] if key in r]
            med[c][key] = statistics.median(vals) if vals else None
    lines = []
    lines.append("| Figure | Unit | Plain routing | OpenVPN-TCP | Gateway | Gateway / OpenVPN (median; per round) | Goal | Gateway / plain (median; per round) |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for key, label, unit, _, goal in FIGURES:
        def ratios(other):
            out = []
            for g, o in zip(results["gateway"], results[other]):
                if key in g and key in o and o[key]:
                    out.append(g[key] / o[key])
            return out
        rv, rp = ratios("openvpn"), ratios("plain")
        cell = lambda rs: ("**%.2f**; %s" % (statistics.median(rs), ", ".join("%.2f" % x for x in rs))) if rs else "n/a"
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, unit, fmt(med["plain"][key]), fmt(med["openvpn"][key]), fmt(med["gateway"][key]),
            cell(rv), goal, cell(rp)))
    head = ("Lab benchmark, %d rounds (order rotated per round), %d s per iperf3 run, %s; "
            "figures are medians over the rounds.\n\n" % (rounds, args.seconds, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
    per_round = ["", "Per-round raw figures:", "", "| Round | Config | " + " | ".join(k for k, *_ in FIGURES) + " |",
                 "|---|---|" + "---|" * len(FIGURES)]
    for i in range(rounds):
        for c in CONFIGS:
            r = results[c][i]
            per_round.append("| %d | %s | %s |" % (i + 1, c, " | ".join(fmt(r.get(k)) for k, *_ in FIGURES)))
    return head + "\n".join(lines) + "\n" + "\n".join(per_round) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--out", default=None, help="Markdown file for the table (default: BUILD/lab_bench_result.md)")
    ap.add_argument("--build", default=os.environ.get("VEK_BUILD", os.path.join(ROOT, "build")))
    ap.add_argument("--only", default="", help="comma-separated subset of plain,openvpn,gateway (for trials)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("lab_bench.py must run as root (network namespaces)")
    if args.rounds < 1:
        sys.exit("--rounds must be at least 1")
    os.environ["VEK_BUILD"] = os.path.abspath(args.build)
    args.out = args.out or os.path.join(os.environ["VEK_BUILD"], "lab_bench_result.md")
    sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))
    import labkit as k  # noqa: E402 (reads VEK_BUILD at import)
    for tool in ("iperf3", "openvpn", "openssl", "ping"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("missing tool: %s (scripts/install.sh installs it)" % tool)
    global CONFIGS
    if args.only:
        CONFIGS = [c for c in CONFIGS if c in args.only.split(",")]
    bench = Bench(args, k)
    results = {c: [] for c in CONFIGS}
    for r in range(args.rounds):
        order = CONFIGS[r % len(CONFIGS):] + CONFIGS[:r % len(CONFIGS)]
        for c in order:
            log("round %d/%d: %s" % (r + 1, args.rounds, c))
            res = bench.round_of(c)
            log("  " + ", ".join("%s=%s" % (key, fmt(res.get(key))) for key, *_ in FIGURES))
            results[c].append(res)
    if set(CONFIGS) != {"plain", "openvpn", "gateway"}:
        print(json.dumps(results, indent=1))
        return
    text = table(results, args.rounds, args)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    log("table written to %s" % args.out)


if __name__ == "__main__":
    main()
