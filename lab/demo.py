#!/usr/bin/env python3
"""The gateway's main job on one machine: two gateways in the four-namespace lab (see lab.sh).

  up    brings the lab up, starts the Minter in A and the Receptor in B, each console in its own
        tmux window (attach with `tmux attach -t vek-lab`), configures the tunnel on both sides,
        pairs them with a generated code, starts them, and shows ping and a TCP transfer passing
        from L to D and back. The gateways keep running for the operator.
  down  stops the gateways and removes the namespaces, the tmux session and the working files.
"""
import hashlib
import os
import secrets
import shutil
import string
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get("VEK_BUILD", os.path.join(ROOT, "build"))
RUN = os.path.join(HERE, "run")
SESSION = "vek-lab"
ENV = dict(os.environ, LAB_PREFIX="vek")
NS = {k: "vek-" + k for k in "LABD"}


def sh(*argv, check=True, **kw):
    return subprocess.run(list(argv), check=check, text=True, capture_output=True, **kw)


class Window:
    """A gateway console in a tmux window: keys typed with send-keys; everything the console prints
    is also logged through tmux pipe-pane, and expect() reads that log."""

    def __init__(self, name, ns, exe, workdir):
        self.name, self.seen = name, 0
        self.log = os.path.join(RUN, name + ".console.log")
        go = os.path.join(RUN, name + ".go")
        # The gateway starts only once the log is attached, so no line of it is missed.
        cmd = "cd %s && while [ ! -e %s ]; do sleep 0.05; done; exec ip netns exec %s %s" % (workdir, go, ns, exe)
        if sh("tmux", "has-session", "-t", SESSION, check=False).returncode != 0:
            sh("tmux", "new-session", "-d", "-s", SESSION, "-n", name, "-x", "200", "-y", "50", cmd)
        else:
            sh("tmux", "new-window", "-t", SESSION, "-n", name, cmd)
        sh("tmux", "pipe-pane", "-t", "%s:%s" % (SESSION, name), "cat >> " + self.log)
        open(go, "w").close()

    def output(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("utf-8", "replace").replace("\r", "")
        except FileNotFoundError:
            return ""

    def expect(self, text, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = self.output()
            i = s.find(text, self.seen)
            if i >= 0:
                chunk = s[self.seen:i + len(text)]
                self.seen = i + len(text)
                return chunk
            time.sleep(0.1)
        raise SystemExit("%s: did not see %r\n%s" % (self.name, text, self.output()[-2000:]))

    def send(self, line):
        sh("tmux", "send-keys", "-t", "%s:%s" % (SESSION, self.name), "-l", line)
        sh("tmux", "send-keys", "-t", "%s:%s" % (SESSION, self.name), "Enter")


def first_run(w, key):
    w.expect("2. Enter a new key")
    w.send("2")
    w.expect("Please enter a new database key:")
    w.send(key)
    w.expect("2. Lax")
    w.send("2")
    w.expect("8. Exit")


def configure(w, local, dest, proxy, server):
    w.send("4")
    for prompt, answer in (("local target IP:", local), ("destination IP:", dest),
                           ("other Vek Gateway IP:", proxy), ("Enter port:", "7000"),
                           ("(yes/no):", "yes" if server else "no")):
        w.expect(prompt)
        w.send(answer)
    w.expect("Configuration saved.")
    w.expect("8. Exit")


def in_ns(host, *argv, **kw):
    return subprocess.run(["ip", "netns", "exec", NS[host]] + list(argv), capture_output=True, **kw)


def down():
    sh("tmux", "kill-session", "-t", SESSION, check=False)
    sh("bash", os.path.join(HERE, "lab.sh"), "down", env=ENV, check=False)
    shutil.rmtree(RUN, ignore_errors=True)


def up():
    down()
    sh("bash", os.path.join(HERE, "lab.sh"), "up", env=ENV)
    print("Lab up: L 10.10.1.2 -- A 10.10.1.1 | 10.20.0.1 == 10.20.0.2 | 10.10.2.1 B -- D 10.10.2.2")
    if in_ns("L", "ping", "-c", "1", "-W", "1", "10.10.2.2").returncode == 0:
        raise SystemExit("L reaches D without a tunnel: the lab is not isolated")
    print("Without the gateways, L cannot reach D (as it should be).")
    wa, wb = os.path.join(RUN, "A"), os.path.join(RUN, "B")
    os.makedirs(wa)
    os.makedirs(wb)
    alphabet = string.ascii_letters + string.digits
    key = "".join(secrets.choice(alphabet) for _ in range(28)) + "Aa1!"
    key_file = os.path.join(RUN, "database.key")
    with open(os.open(key_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(key + "\n")
    a = Window("A", NS["A"], os.path.join(BUILD, "vek-minter"), wa)
    b = Window("B", NS["B"], os.path.join(BUILD, "vek-receptor"), wb)
    first_run(a, key)
    first_run(b, key)
    configure(a, "10.10.1.2", "10.10.2.2", "10.20.0.2", server=False)
    configure(b, "10.10.2.2", "10.10.1.2", "10.20.0.1", server=True)
    a.send("2")
    a.expect("generate a code for:")
    a.send("0")
    out = a.expect("Press enter to continue")
    code = out.split("Result: ")[1].split()[0]
    a.send("")
    a.expect("8. Exit")
    shutil.copy(os.path.join(wa, "pairing.key"), os.path.join(wb, "pairing.key"))
    b.send("1")
    b.expect("add a code to:")
    b.send("0")
    b.expect("Enter your code:")
    b.send(code)
    b.expect("Chain Added.")
    b.expect("8. Exit")
    print("Paired: the Minter generated a code, the Receptor entered it.")
    b.send("3")
    b.expect("Vek Gateway listening as per the provided configurations")
    a.send("3")
    a.expect("Vek Gateway listening as per the provided configurations")
    b.expect("Received a connection from 10.20.0.1")
    print("Both gateways started; the link is up.")
    for src, dst in (("L", "10.10.2.2"), ("D", "10.10.1.2")):
        r = in_ns(src, "ping", "-c", "5", "-i", "0.2", dst, text=True)
        print("\n$ ping %s (from %s)\n%s" % (dst, src, r.stdout.strip().splitlines()[-1]))
        if r.returncode != 0:
            raise SystemExit("ping failed:\n" + r.stdout)
    for src, dst, addr in (("L", "D", "10.10.2.2"), ("D", "L", "10.10.1.2")):
        data = os.urandom(20 * 1024 * 1024)
        sink_file = os.path.join(RUN, "received")
        with open(sink_file, "wb") as sink_out:
            sink = subprocess.Popen(["ip", "netns", "exec", NS[dst], "ncat", "-l", "-n", "--recv-only", addr,
                                     "9000"], stdout=sink_out)
            time.sleep(0.5)
            t0 = time.time()
            in_ns(src, "ncat", "-n", "--send-only", addr, "9000", input=data, timeout=300)
            sink.wait(timeout=60)
            seconds = time.time() - t0
        with open(sink_file, "rb") as f:
            ok = hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest()
        print("TCP %s -> %s: 20 MiB in %.2f s (%.0f Mbit/s), %s" % (src, dst, seconds, 20 * 8 * 1.048576 / seconds,
                                                                 "intact" if ok else "CORRUPTED"))
        if not ok:
            raise SystemExit(1)
    print("\nThe gateways keep running. Attach with: tmux attach -t %s (windows A and B)" % SESSION)
    print("The database key of both gateways is in %s." % key_file)
    print("Tear everything down with: sudo bash scripts/lab-demo.sh down")


if __name__ == "__main__":
    if os.geteuid() != 0:
        raise SystemExit("the lab needs root (network namespaces)")
    {"up": up, "down": down}.get(sys.argv[1] if len(sys.argv) > 1 else "up", up)()
