"""Two real gateways carrying real traffic between hosts in network namespaces."""
import hashlib
import os
import socket
import subprocess
import tempfile
import time
import unittest

import labkit as k
from labkit import h


def transfer(lab, src, dst, dst_addr, size, port=9000):
    """Sends `size` random bytes from src to dst over TCP through the tunnel; returns both hashes."""
    data = os.urandom(size)
    with tempfile.TemporaryFile() as received:
        sink = lab.popen(dst, "ncat", "-l", "-n", "--recv-only", dst_addr, str(port), stdout=received)
        try:
            deadline = time.time() + 10
            while time.time() < deadline and ":%d " % port not in lab.run(dst, "ss", "-tlnH").stdout:
                time.sleep(0.1)
            r = lab.run(src, "ncat", "-n", "--send-only", dst_addr, str(port), input=data, timeout=120)
            sink.wait(timeout=60)
        finally:
            if sink.poll() is None:
                sink.kill()
                sink.wait()
        received.seek(0)
        got = received.read()
    return hashlib.sha256(data).hexdigest(), hashlib.sha256(got).hexdigest(), r.returncode


class LabCase(unittest.TestCase):
    prefix = "vd"

    def setUp(self):
        self.lab = k.Lab(self.prefix)
        self.lab.up()

    def tearDown(self):
        self.lab.down()


class IPv4Tunnel(LabCase):
    prefix = "v4"

    def test_ping_tcp_audit_and_restart(self):
        lab = self.lab
        ok, _ = lab.ping("L", k.V4["D"], count=1)
        self.assertFalse(ok, "L must not reach D without the tunnel")
        a, b = k.paired_pair(lab)
        self.assertIsNotNone(lab.wait_ping("L", k.V4["D"], within=20), "ping L->D through the tunnel")
        ok, out = lab.ping("D", k.V4["L"], count=5)
        self.assertTrue(ok, out)
        for src, dst, addr in [("L", "D", k.V4["D"]), ("D", "L", k.V4["L"])]:
            sent, got, rc = transfer(lab, src, dst, addr, 10 * 1024 * 1024)
            self.assertEqual(sent, got, "10 MB %s->%s intact" % (src, dst))
        # Lax mode installs no packet-filter accept or drop rules, only logging and masquerading.
        rules = lab.run("A", "iptables", "-S").stdout
        self.assertNotIn("-j ACCEPT", rules)
        self.assertNotIn("-j DROP", rules)
        self.assertIn("Vek FORWARD: ", rules)
        time.sleep(1)
        out_a = k.audit_chain_ok(os.path.join(a.workdir, "10.10.1.2_10.10.2.2_Outgoing_Data"))
        in_b = k.audit_chain_ok(os.path.join(b.workdir, "10.10.1.2_10.10.2.2_Incoming_Data"))
        out_b = k.audit_chain_ok(os.path.join(b.workdir, "10.10.2.2_10.10.1.2_Outgoing_Data"))
        in_a = k.audit_chain_ok(os.path.join(a.workdir, "10.10.2.2_10.10.1.2_Incoming_Data"))
        self.assertGreater(out_a, 1000)
        self.assertEqual(out_a, in_b)
        self.assertEqual(out_b, in_a)
        # Stop and start both sides: the states the stop saved carry on.
        for c in (a, b):
            c.send("8")
            c.expect("Stopping Vek Gateway...")
            c.expect("8. Exit")
        ok, _ = lab.ping("L", k.V4["D"], count=1)
        self.assertFalse(ok)
        k.start(b)
        k.start(a)
        self.assertIsNotNone(lab.wait_ping("L", k.V4["D"], within=20), "ping after stop and start")
        ok, out = lab.ping("D", k.V4["L"], count=3)
        self.assertTrue(ok, out)
        self.assertNotIn("Incorrect token", a.out + b.out)


class Reconnection(LabCase):
    prefix = "vr"

    def test_client_reconnects_when_the_server_is_stopped_and_started(self):
        lab = self.lab
        a, b = k.paired_pair(lab)
        self.assertIsNotNone(lab.wait_ping("L", k.V4["D"], within=20))
        b.send("8")
        b.expect("Stopping Vek Gateway...")
        a.expect("Link to the other Vek Gateway 10.20.0.2 lost. Reconnecting...")
        time.sleep(3)  # a few refused attempts while the server is down
        k.start(b)
        a.expect("Link to the other Vek Gateway 10.20.0.2 is back.", timeout=30)
        t = lab.wait_ping("L", k.V4["D"], within=30)
        self.assertIsNotNone(t, "ping after the server came back")
        ok, out = lab.ping("D", k.V4["L"], count=3)
        self.assertTrue(ok, out)
        # The client's retries stop with the client.
        a.send("8")
        a.expect("Stopping Vek Gateway...")
        a.expect("8. Exit")
        self.assertNotIn("Reconnecting...", a.drain())


class IPv6Tunnels(LabCase):
    prefix = "v6"

    def check(self, wan):
        lab = self.lab
        hosts = k.V6_HOSTS
        ok, _ = lab.ping("L", "fd00:2::2", count=1)
        self.assertFalse(ok)
        a, b = k.paired_pair(lab, hosts=hosts, wan=wan)
        self.assertIsNotNone(lab.wait_ping("L", "fd00:2::2", within=20), "IPv6 ping L->D")
        ok, out = lab.ping("D", "fd00:1::2", count=3)
        self.assertTrue(ok, out)
        sent, got, _ = transfer(lab, "L", "D", "fd00:2::2", 1024 * 1024)
        self.assertEqual(sent, got)

    def test_ipv6_hosts_over_an_ipv4_link(self):
        self.check(dict(A_WAN=k.V4["A_WAN"], B_WAN=k.V4["B_WAN"]))

    def test_ipv6_hosts_over_an_ipv6_link(self):
        self.check(k.V6_WAN)


class HostileClient(LabCase):
    prefix = "vh"

    def test_unconfigured_address_is_blacklisted_at_once(self):
        lab = self.lab
        a, b = k.paired_pair(lab)
        # From an address that no tunnel names (A masquerades what leaves its WAN side, so the
        # hostile client sits in B's namespace and connects over loopback from 127.0.0.5).
        script = (
            "import socket,time\n"
            "s=socket.socket(); s.bind(('127.0.0.5',0)); s.connect(('127.0.0.1',7000))\n"
            "s.sendall(b'\\x71\\x00\\x05hello'); time.sleep(1.0)\n"
            "s.sendall(b'more garbage'); s.settimeout(10)\n"
            "try:\n"
            "  print('closed' if s.recv(10) == b'' else 'open')\n"
            "except OSError: print('closed')\n")
        r = lab.run("B", "python3", "-c", script, timeout=30)
        self.assertEqual(r.stdout.strip(), "closed", r.stderr)
        b.expect("Received a data packet from an unknown source: 127.0.0.5")
        self.assertIn("127.0.0.5 10 1\n", open(os.path.join(b.workdir, "blacklist.txt")).read())
        # The real tunnel is unaffected.
        self.assertIsNotNone(lab.wait_ping("L", k.V4["D"], within=10))


class Lockdown(LabCase):
    prefix = "vl"

    def test_lockdown_rules_once_even_after_an_update(self):
        lab = self.lab
        a, b = k.paired_pair(lab, mode="1")
        self.assertIsNotNone(lab.wait_ping("L", k.V4["D"], within=20))
        a.send("3")
        a.expect("Vek Gateway updated and listening as per the provided configurations", timeout=30)
        rules = lab.run("A", "iptables", "-S").stdout.splitlines()
        for rule in ["-A FORWARD -s 10.10.1.2/32 -d 10.10.2.2/32 -j ACCEPT",
                     "-A INPUT -s 10.10.2.2/32 -d 10.10.1.2/32 -j ACCEPT",
                     "-A INPUT -s 10.10.1.2/32 -j DROP",
                     "-A FORWARD -d 10.10.1.2/32 -j DROP",
                     "-A OUTPUT -d 10.10.1.2/32 -j DROP"]:
            self.assertEqual(rules.count(rule), 1, rule + "\n" + "\n".join(rules))
        accepts = [r for r in rules if r.endswith("-j ACCEPT")]
        drops = [r for r in rules if r.endswith("-j DROP")]
        self.assertEqual(len(set(accepts)), len(accepts))
        self.assertEqual(len(drops), 3)
        ok, out = lab.ping("D", k.V4["L"], count=3)
        self.assertTrue(ok, out)


if __name__ == "__main__":
    unittest.main()
