"""Faults in the lab while traffic flows: killed gateways, a cut WAN link, a stop and start.

After each fault, ping must pass again in both directions within a bound, with no operator action
beyond restarting a killed process; no gateway may crash, and the stores must still open with the
key afterwards. The recovery times are printed."""
import os
import signal
import subprocess
import time
import unittest

import labkit as k
from labkit import h

BOUND = 90  # seconds from the end of the fault to traffic in both directions


class Faults(unittest.TestCase):
    def setUp(self):
        self.lab = k.Lab("vf")
        self.lab.up()
        self.a, self.b = k.paired_pair(self.lab)
        self.assertIsNotNone(self.lab.wait_ping("L", k.V4["D"], within=20))
        self.load = []

    def tearDown(self):
        for p in self.load:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.lab.down()

    def start_load(self):
        """A long TCP transfer L -> D and a steady ping, for the duration of the test."""
        self.load.append(self.lab.popen("D", "iperf3", "-s", "-1", stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        self.load.append(self.lab.popen("L", "iperf3", "-c", k.V4["D"], "-t", "300", stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        self.load.append(self.lab.popen("L", "ping", "-i", "0.2", k.V4["D"], stdout=subprocess.DEVNULL))
        time.sleep(2)

    def recovered_within(self, what):
        t0 = time.time()
        there = self.lab.wait_ping("L", k.V4["D"], within=BOUND)
        back = self.lab.wait_ping("D", k.V4["L"], within=max(5, BOUND - (time.time() - t0)))
        if there is None:
            print("\n--- A ---\n%s\n--- B ---\n%s" % (h.plain(self.a.drain())[-3000:], h.plain(self.b.drain())[-3000:]))
        self.assertIsNotNone(there, "%s: no ping L->D within %d s" % (what, BOUND))
        self.assertIsNotNone(back, "%s: no ping D->L" % what)
        took = max(there, back) - t0
        print("\n%s: traffic in both directions again after %.1f s" % (what, took))
        return took

    def check_end_state(self):
        for c in (self.a, self.b):
            self.assertIsNone(c.poll_exit(), "a gateway ended:\n" + c.out[-2000:])
        for c in (self.a, self.b):
            c.send("8")
            c.expect("Stopping Vek Gateway...")
            c.expect("8. Exit")
            rc, out = h.sqlcipher_query(os.path.join(c.workdir, "kestrune_gateway_db0"), h.KEY,
                                        "SELECT count(*) FROM ratchets;")
            self.assertEqual(out.strip(), "2", out)
            bl = os.path.join(c.workdir, "blacklist.txt")
            if os.path.exists(bl):
                with open(bl) as f:
                    self.assertNotIn(" 1\n", f.read(), "a gateway ended up blacklisted")

    def kill_and_restart(self, which):
        c = self.a if which == "A" else self.b
        exe = h.MINTER if which == "A" else h.RECEPTOR
        os.kill(c.pid, signal.SIGKILL)
        c.wait_exit(timeout=10)
        c2 = self.lab.restart(c, which, exe)
        k.start(c2)
        if which == "A":
            self.a = c2
        else:
            self.b = c2

    def test_receptor_killed_and_restarted(self):
        self.start_load()
        self.kill_and_restart("B")
        self.recovered_within("Receptor killed with SIGKILL and restarted")
        self.check_end_state()

    def test_minter_killed_and_restarted(self):
        self.start_load()
        self.kill_and_restart("A")
        self.recovered_within("Minter killed with SIGKILL and restarted")
        self.check_end_state()

    def test_wan_link_cut_for_20_seconds(self):
        self.start_load()
        cut = [["iptables", "-I", "INPUT", "-i", "a1", "-j", "DROP"],
               ["iptables", "-I", "OUTPUT", "-o", "a1", "-j", "DROP"],
               ["iptables", "-I", "FORWARD", "-o", "a1", "-j", "DROP"]]
        for rule in cut:
            self.lab.run("A", *rule, check=True)
        time.sleep(20)
        for rule in cut:
            self.lab.run("A", *(["iptables", "-D"] + rule[2:]), check=True)
        self.recovered_within("WAN link cut for 20 s")
        self.check_end_state()

    def test_minter_stopped_and_started_from_its_menu(self):
        self.start_load()
        self.a.send("8")
        self.a.expect("Stopping Vek Gateway...")
        self.a.expect("8. Exit")
        time.sleep(2)
        k.start(self.a)
        self.recovered_within("Minter stopped and started from its menu")
        self.check_end_state()


if __name__ == "__main__":
    unittest.main()
