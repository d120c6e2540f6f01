"""Two real gateways in the four-namespace lab, driven through their consoles."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
import harness as h  # noqa: E402

LAB_SH = os.path.join(ROOT, "lab", "lab.sh")

V4 = dict(L="10.10.1.2", D="10.10.2.2", A_WAN="10.20.0.1", B_WAN="10.20.0.2")
V6_HOSTS = dict(L="fd00:0001:0000:0000:0000:0000:0000:0002", D="fd00:0002:0000:0000:0000:0000:0000:0002")
V6_WAN = dict(A_WAN="fd00:0020:0000:0000:0000:0000:0000:0001", B_WAN="fd00:0020:0000:0000:0000:0000:0000:0002")


class Lab:
    """The namespaces of one test, named with a prefix of its own."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ, LAB_PREFIX=prefix)
        self.ns = {k: "%s-%s" % (prefix, k) for k in "LABD"}
        self.procs = []
        self.dirs = []

    def up(self):
        subprocess.run(["bash", LAB_SH, "up"], env=self.env, check=True)

    def down(self):
        for p in self.procs:
            p.kill()
        subprocess.run(["bash", LAB_SH, "down"], env=self.env, check=False)
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)

    def run(self, host, *argv, timeout=60, check=False, input=None):
        return subprocess.run(["ip", "netns", "exec", self.ns[host]] + list(argv), capture_output=True,
                              text=input is None or isinstance(input, str), timeout=timeout, check=check,
                              input=input)

    def popen(self, host, *argv, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.ns[host]] + list(argv), **kw)

    def ping(self, src, dst, count=3, wait=1, extra=()):
        r = self.run(src, "ping", "-c", str(count), "-W", str(wait), "-i", "0.2", *extra, dst, timeout=count * 2 + 10)
        return r.returncode == 0, r.stdout

    def wait_ping(self, src, dst, within=20):
        deadline = time.time() + within
        while time.time() < deadline:
            ok, out = self.ping(src, dst, count=1)
            if ok:
                return time.time()
        return None

    def gateway(self, host, exe):
        workdir = tempfile.mkdtemp(prefix="vek-lab-%s-" % host)
        self.dirs.append(workdir)
        c = h.Console(exe, workdir, argv_prefix=["/usr/sbin/ip", "netns", "exec", self.ns[host]])
        self.procs.append(c)
        return c

    def restart(self, c, host, exe, mode="2"):
        """Starts the same gateway again in its working directory and unlocks it."""
        c2 = h.Console(exe, c.workdir, argv_prefix=["/usr/sbin/ip", "netns", "exec", self.ns[host]])
        self.procs.append(c2)
        c2.expect("Please enter the database key:")
        c2.send(h.KEY)
        c2.expect("2. Lax")
        c2.send(mode)
        c2.expect("8. Exit")
        return c2


def set_key_and_mode(c, mode="2"):
    c.expect("2. Enter a new key")
    c.send("2")
    c.expect("Please enter a new database key:")
    c.send(h.KEY)
    c.expect("2. Lax")
    c.send(mode)
    c.expect("8. Exit")


def configure(c, local, dest, proxy, port, server):
    c.send("4")
    c.expect("Enter local target IP:")
    c.send(local)
    c.expect("Enter destination IP:")
    c.send(dest)
    c.expect("Enter the other Vek Gateway IP:")
    c.send(proxy)
    c.expect("Enter port:")
    c.send(str(port))
    c.expect("(yes/no):")
    c.send("yes" if server else "no")
    c.expect("Configuration saved.")
    c.expect("8. Exit")


def pair(minter, receptor, index=0):
    """Generates a code on the Minter, copies pairing.key across, enters the code on the Receptor."""
    minter.send("2")
    minter.expect("to generate a code for:")
    minter.send(str(index))
    out = minter.expect("Press enter to continue")
    code = out.split("Result: ")[1].split("\n")[0].strip()
    minter.send("")
    minter.expect("8. Exit")
    shutil.copy(os.path.join(minter.workdir, "pairing.key"), os.path.join(receptor.workdir, "pairing.key"))
    receptor.send("1")
    receptor.expect("add a code to:")
    receptor.send(str(index))
    receptor.expect("Enter your code:")
    receptor.send(code)
    receptor.expect("Chain Added.")
    receptor.expect("8. Exit")
    return code


def paired_pair(lab, mode="2", hosts=V4, wan=None, port=7000):
    """Minter in A (client), Receptor in B (server), one tunnel, paired and started."""
    wan = wan or dict(A_WAN=V4["A_WAN"], B_WAN=V4["B_WAN"])
    a = lab.gateway("A", h.MINTER)
    b = lab.gateway("B", h.RECEPTOR)
    set_key_and_mode(a, mode)
    set_key_and_mode(b, mode)
    configure(a, hosts["L"], hosts["D"], wan["B_WAN"], port, server=False)
    configure(b, hosts["D"], hosts["L"], wan["A_WAN"], port, server=True)
    pair(a, b)
    start(b)
    start(a)
    return a, b


def start(c):
    c.send("3")
    c.expect("Vek Gateway listening as per the provided configurations", timeout=30)


def audit_chain_ok(path):
    """Checks an audit file's chain (block numbers 1, 2, ... 2000000, then 2 again); returns the
    number of records."""
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines[-1] == "", "file must end with a line feed"
    lines = lines[:-1]
    assert len(lines) % 4 == 0, "records are four lines"
    prev = None
    n = 0
    for i in range(0, len(lines), 4):
        n = 1 if prev is None else (n + 1 if n < 2000000 else 2)
        assert lines[i] == "block_%d:" % n, (i + 1, lines[i])
        assert lines[i + 1] == ("-genesis" if prev is None else prev), (i + 2, lines[i + 1], prev)
        int(lines[i + 2])
        assert lines[i + 3] == "-block_end: %d" % n, (i + 4, lines[i + 3])
        prev = lines[i + 2]
    return len(lines) // 4
