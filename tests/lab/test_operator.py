"""The operator's view of a real pair: status.json while a tunnel comes up, carries traffic, goes
down and comes back, read in a tight loop while it is rewritten; and vek-audit confirming that each
gateway's outgoing audit file matches the other's incoming file."""
import json
import os
import stat
import subprocess
import threading
import time
import unittest

import labkit as k
from labkit import h
from test_datapath import transfer

VEK_AUDIT = os.path.abspath(os.path.join(h.BUILD, "vek-audit"))


def status_of(c):
    with open(os.path.join(c.workdir, "status.json")) as f:
        return json.load(f)


def wait_status(c, pred, within=10, what="status"):
    """Polls status.json until pred(doc) holds; returns the document."""
    deadline = time.time() + within
    doc = None
    while time.time() < deadline:
        try:
            doc = status_of(c)
            if pred(doc):
                return doc
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    raise AssertionError("%s not reached within %ss; last status.json: %s" % (what, within, doc))


def tunnel(doc):
    return doc["tunnels"][0]


def link_up(doc):
    if not doc["tunnels"]:  # the file is not yet rewritten since the tunnel was configured
        return False
    t = tunnel(doc)
    return doc["running"] and t["link"] and t["healthy"] and not t["waiting"]


class TightReader(threading.Thread):
    """Reads status.json with json.load as fast as it can; counts reads, versions and failures."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.stop = threading.Event()
        self.reads = 0
        self.failures = []
        self.versions = set()

    def run(self):
        while not self.stop.is_set():
            try:
                with open(self.path) as f:
                    doc = json.load(f)
                self.versions.add(tunnel(doc)["messages_sent"])
                self.reads += 1
            except (OSError, ValueError) as e:  # a missing or half-written file is a failure
                self.failures.append(repr(e))


class OperatorTools(unittest.TestCase):
    prefix = "vo"

    def setUp(self):
        self.lab = k.Lab(self.prefix)
        self.lab.up()

    def tearDown(self):
        self.lab.down()

    def test_status_file_and_audit_pairs(self):
        lab = self.lab
        a, b = k.paired_pair(lab)

        # Up: both sides see the link; the file names the edition, role and mode.
        sa = wait_status(a, link_up, within=20, what="A link up")
        sb = wait_status(b, link_up, within=20, what="B link up")
        self.assertEqual((sa["edition"], sb["edition"]), ("Minter", "Receptor"))
        self.assertEqual((tunnel(sa)["role"], tunnel(sb)["role"]), ("client", "server"))
        self.assertEqual(sa["mode"], "Lax")
        self.assertEqual(tunnel(sa)["proxy_ip"], k.V4["B_WAN"])
        self.assertEqual((tunnel(sa)["local_ip"], tunnel(sa)["dest_ip"]), (k.V4["L"], k.V4["D"]))
        mode = os.stat(os.path.join(a.workdir, "status.json")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o644)

        # Traffic: the counts rise on both sides within a second or two.
        self.assertIsNotNone(lab.wait_ping("L", k.V4["D"], within=20))
        before_a, before_b = tunnel(status_of(a)), tunnel(status_of(b))
        ok, out = lab.ping("L", k.V4["D"], count=10)
        self.assertTrue(ok, out)
        sa = wait_status(a, lambda d: tunnel(d)["messages_sent"] >= before_a["messages_sent"] + 10
                         and tunnel(d)["messages_received"] >= before_a["messages_received"] + 10,
                         what="A counts after 10 pings")
        sb = wait_status(b, lambda d: tunnel(d)["messages_received"] >= before_b["messages_received"] + 10,
                         what="B counts after 10 pings")
        ta, tb = tunnel(sa), tunnel(sb)
        self.assertGreater(ta["bytes_sent"], before_a["bytes_sent"] + 10 * 84 - 1)
        self.assertEqual(ta["messages_refused"], 0)
        now_ms = time.time() * 1000
        for t in (ta, tb):
            for field in ("last_sent_ms", "last_verified_ms"):
                self.assertIsNotNone(t[field], field)
                self.assertLess(abs(now_ms - t[field]), 10000, field)

        # Read in a tight loop during transfers both ways and a fast ping: always whole JSON.
        reader = TightReader(os.path.join(a.workdir, "status.json"))
        reader.start()
        try:
            pinger = lab.popen("D", "ping", "-q", "-c", "400", "-i", "0.005", k.V4["L"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for src, dst, addr in [("L", "D", k.V4["D"]), ("D", "L", k.V4["L"])]:
                sent, got, rc = transfer(lab, src, dst, addr, 3 * 1024 * 1024)
                self.assertEqual(sent, got, "3 MB %s->%s intact" % (src, dst))
            pinger.wait(timeout=60)
            time.sleep(1.5)
        finally:
            reader.stop.set()
            reader.join()
        self.assertEqual(reader.failures[:3], [])
        self.assertGreater(reader.reads, 100)
        self.assertGreater(len(reader.versions), 2, "the file was rewritten while being read")

        # Down: A stops; both files show the link gone within a couple of seconds.
        a.send("8")
        a.expect("Stopping Vek Gateway...")
        sa = wait_status(a, lambda d: not d["running"] and not tunnel(d)["link"], what="A stopped")
        self.assertFalse(tunnel(sa)["started"])
        wait_status(b, lambda d: not tunnel(d)["link"], what="B sees the link gone")
        sent_before = tunnel(sa)["messages_sent"]

        # Back: A starts again; the link returns and traffic counts on from where it was.
        k.start(a)
        wait_status(a, link_up, within=20, what="A link back")
        wait_status(b, link_up, within=20, what="B link back")
        self.assertIsNotNone(lab.wait_ping("L", k.V4["D"], within=20), "ping after the restart")
        ok, out = lab.ping("D", k.V4["L"], count=5)
        self.assertTrue(ok, out)
        wait_status(a, lambda d: tunnel(d)["messages_sent"] > sent_before, what="A counts after restart")

        # Audit: with both gateways stopped nothing is in flight; each direction's files match.
        for c in (a, b):
            c.send("8")
            c.expect("Stopping Vek Gateway...")
            c.expect("8. Exit")
        files = {
            "A_out": os.path.join(a.workdir, "10.10.1.2_10.10.2.2_Outgoing_Data"),
            "B_in": os.path.join(b.workdir, "10.10.1.2_10.10.2.2_Incoming_Data"),
            "B_out": os.path.join(b.workdir, "10.10.2.2_10.10.1.2_Outgoing_Data"),
            "A_in": os.path.join(a.workdir, "10.10.2.2_10.10.1.2_Incoming_Data"),
        }
        r = subprocess.run([VEK_AUDIT, "verify"] + list(files.values()), capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.count("chain valid"), 4, r.stdout)
        for out_file, in_file in (("A_out", "B_in"), ("B_out", "A_in")):
            r = subprocess.run([VEK_AUDIT, "pair", files[out_file], files[in_file]], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("result: the files match", r.stdout)
            self.assertGreater(k.audit_chain_ok(files[out_file]), 1000)
        # The pair check sees a receiver that lost the tail of the traffic.
        with open(files["B_in"]) as f:
            lines = f.read().split("\n")
        cut = os.path.join(b.workdir, "cut")
        with open(cut, "w") as f:
            f.write("\n".join(lines[:-9]) + "\n")  # the last two records gone
        r = subprocess.run([VEK_AUDIT, "pair", files["A_out"], cut], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("only in OUTGOING: outgoing records", r.stdout)

        # Leaving the program: the last write says the gateway no longer runs.
        a.send("8")
        a.expect("Program closed.")
        a.wait_exit()
        final = status_of(a)
        self.assertFalse(final["running"])
        self.assertEqual(final["pid"], a.pid)
        with open(os.path.join(a.workdir, "status.json")) as f:
            self.assertNotIn("key", f.read())
        self.assertFalse(os.path.exists(os.path.join(a.workdir, "status.json.tmp")))


if __name__ == "__main__":
    unittest.main()
