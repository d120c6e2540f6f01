"""Key management between two real gateways in the lab: the connection test, a requested layer-1
reset, recovery after the connecting gateway is killed, and a layer-2 reset repairing a broken
layer-1 chain.

Run: cd tests/lab && VEK_BUILD=<build dir> python3 -m unittest -v test_keys
The first ratchet turn comes 120 s after the link; its test waits for it and runs only with
VEK_SLOW=1.
"""
import os
import subprocess
import time
import unittest

import labkit as k
from labkit import h

L, D = k.V4["L"], k.V4["D"]
A_WAN, B_WAN = k.V4["A_WAN"], k.V4["B_WAN"]
# The columns that the two ends of one chain hold alike (the handshake key up to its sign).
CHAIN_COLUMNS = ("janusKey, handshakeKey, handshakeyKeyIndex, handshakeKeyFirstPos, shuffleKey, shuffleKeyIndex, "
                 "shuffleKeyFirstPos, otpKey, otpKeyIndex, otpKeyFirstPos, messageKey, messageKeyIndex, "
                 "messageKeyFirstPos")
RECOVERY_LIMIT = 30  # seconds from the restart's "listening" line to ping in both directions


def chain_row(gw, table, src, dst):
    """One ratchet row of a gateway's store 0 as a tuple of the chain columns, sign removed."""
    rc, out = h.sqlcipher_query(os.path.join(gw.workdir, "kestrune_gateway_db0"), h.KEY,
                                ".mode list\n.separator |\nSELECT %s FROM %s WHERE ip_src='%s' AND ip_dst='%s';"
                                % (CHAIN_COLUMNS, table, src, dst))
    assert rc == 0, out
    lines = [x for x in out.splitlines() if x.strip()]
    assert len(lines) == 1, out
    fields = lines[0].split("|")
    fields[1] = fields[1].lstrip("-")
    return tuple(fields)


def listed(gw):
    """Addresses flagged as blacklisted in a gateway's blacklist.txt."""
    path = os.path.join(gw.workdir, "blacklist.txt")
    if not os.path.exists(path):
        return []
    return [line.split()[0] for line in open(path) if len(line.split()) >= 3 and line.split()[2] != "0"]


def stop(gw):
    gw.send("8")
    gw.expect("Stopping Vek Gateway...")
    gw.expect("8. Exit")


def menu_choice(gw, option, prompt):
    gw.send(option)
    gw.expect(prompt)
    gw.send("0")


def ping_both_ways(lab, within):
    """Seconds until ping works L->D and then D->L, or None."""
    t0 = time.time()
    if lab.wait_ping("L", D, within=within) is None:
        return None
    if lab.wait_ping("D", L, within=max(1, within - (time.time() - t0))) is None:
        return None
    return time.time() - t0


class KeysLab(unittest.TestCase):
    prefix = "vk"

    def setUp(self):
        self.lab = k.Lab(self.prefix)
        self.lab.up()
        ok, _ = self.lab.ping("L", D, count=1)
        self.assertFalse(ok, "L must not reach D without the tunnel")
        self.a, self.b = k.paired_pair(self.lab)
        self.assertIsNotNone(self.lab.wait_ping("L", D, within=20), "ping L->D through the tunnel")

    def tearDown(self):
        self.lab.down()

    def assert_nobody_listed(self, *gws):
        for gw in gws:
            self.assertEqual(listed(gw), [], gw.workdir)
            self.assertNotIn("Blacklisted IP", gw.out)

    def test_connection_test_prints_on_the_tester_only(self):
        a, b = self.a, self.b
        b.drain()
        menu_choice(a, "7", "Enter the index of the Gateway configuration to test:")
        a.expect("Connection to: %s ok" % D, timeout=10)
        time.sleep(1)
        self.assertNotIn("Connection to:", b.drain())
        self.assertEqual(a.out.count("Connection to:"), 1)

    def test_requested_reset_leaves_equal_rows_and_traffic_flows(self):
        a, b = self.a, self.b
        menu_choice(a, "5", "Enter the index of the Gateway configuration to re-key:")
        a.expect("Request sent.")
        time.sleep(2)
        ok, out = self.lab.ping("L", D, count=3)
        self.assertTrue(ok, out)
        ok, out = self.lab.ping("D", L, count=3)
        self.assertTrue(ok, out)
        stop(a)
        stop(b)
        # The asker's receiving rows (DEST_IP, LOCAL_IP) hold the answerer's new sending chain.
        for table in ("ratchets", "ratchets_layer1"):
            self.assertEqual(chain_row(a, table, D, L), chain_row(b, table, D, L), table)
        k.start(b)
        k.start(a)
        self.assertIsNotNone(self.lab.wait_ping("L", D, within=20))
        ok, out = self.lab.ping("D", L, count=3)
        self.assertTrue(ok, out)
        self.assertNotIn("Incorrect", a.out + b.out)
        self.assert_nobody_listed(a, b)

    def recover_after_kill(self, traffic, a):
        """Kills the connecting gateway while `traffic` runs, starts it again and times recovery."""
        lab, b = self.lab, self.b
        ok, out = lab.ping("D", L, count=2)
        self.assertTrue(ok, out)
        load = traffic()
        time.sleep(2)
        a.kill()
        # The link ends with an end of stream or, with unread data, a reset.
        deadline = time.time() + 10
        while time.time() < deadline and not any(t in b.out for t in ("EOF detected", "Read error UV")):
            b.drain(0.2)
        self.assertTrue(any(t in b.out for t in ("EOF detected", "Read error UV")), b.out[-2000:])
        if load is not None and load.poll() is None:
            load.kill()
            load.wait()
        a2 = lab.restart(a, "A", h.MINTER)
        k.start(a2)
        took = ping_both_ways(lab, RECOVERY_LIMIT)
        self.assertIsNotNone(took, "no recovery within %d s\nA:\n%s\nB:\n%s"
                             % (RECOVERY_LIMIT, a2.out[-3000:], b.out[-3000:]))
        print("\n  recovered in %.1f s (%s; refused layer-1 tokens so far: %d)"
              % (took, traffic.__name__, (a2.out + b.out).count("Incorrect configuration token")), flush=True)
        # It stays recovered: steady pings both ways, nobody listed.
        for src, dst in (("L", D), ("D", L)):
            ok, out = lab.ping(src, dst, count=5)
            self.assertTrue(ok, out)
        time.sleep(1)
        self.assert_nobody_listed(a2, b)
        return a2

    def test_recovery_after_kill_with_light_traffic(self):
        def light_ping():
            return self.lab.popen("L", "ping", "-i", "0.2", D, stdout=subprocess.DEVNULL)
        self.recover_after_kill(light_ping, self.a)

    def test_recovery_after_kill_during_bulk_transfer(self):
        lab = self.lab

        def bulk_tcp():
            port = str(self.port)
            sink = lab.popen("D", "ncat", "-l", "-n", "--recv-only", D, port, stdout=subprocess.DEVNULL)
            self.addCleanup(lambda: sink.poll() is None and (sink.kill(), sink.wait()))
            deadline = time.time() + 10
            while time.time() < deadline and ":%s " % port not in lab.run("D", "ss", "-tlnH").stdout:
                time.sleep(0.1)
            return lab.popen("L", "sh", "-c", "head -c 2000000000 /dev/zero | ncat -n --send-only %s %s" % (D, port),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        # Three kills in a row: each restart begins from states that an earlier recovery replaced.
        a = self.a
        for port in (9001, 9002, 9003):
            self.port = port
            a = self.recover_after_kill(bulk_tcp, a)

    def test_layer_two_reset_repairs_a_broken_layer_one_chain(self):
        a, b = self.a, self.b
        stop(a)
        stop(b)
        # A's layer-1 receiving chain gets garbage janus characters: no token of B verifies there.
        rc, out = h.sqlcipher_query(os.path.join(a.workdir, "kestrune_gateway_db0"), h.KEY,
                                    "UPDATE ratchets_layer1 SET janusKey='QQQQQQQQ' WHERE ip_src='%s' AND ip_dst='%s';"
                                    % (D, L))
        self.assertEqual(rc, 0, out)
        k.start(b)
        k.start(a)
        self.assertIsNotNone(self.lab.wait_ping("L", D, within=20))
        # B's connection test travels under that chain: A refuses it and asks B for a layer-2 reset.
        menu_choice(b, "7", "Enter the index of the Gateway configuration to test:")
        a.expect("Error: Incorrect configuration token from: %s." % D, timeout=10)
        time.sleep(2)
        menu_choice(b, "7", "Enter the index of the Gateway configuration to test:")
        b.expect("Connection to: %s ok" % L, timeout=10)
        ok, out = self.lab.ping("D", L, count=3)
        self.assertTrue(ok, out)
        stop(a)
        stop(b)
        for table in ("ratchets", "ratchets_layer1", "ratchets_layer2"):
            self.assertEqual(chain_row(a, table, D, L), chain_row(b, table, D, L), table)
        self.assert_nobody_listed(a, b)

    @unittest.skipUnless(os.environ.get("VEK_SLOW") == "1", "waits 120 s for the first turn; set VEK_SLOW=1")
    def test_first_turn_after_two_minutes(self):
        a, b = self.a, self.b
        out_file = os.path.join(a.workdir, "%s_%s_Outgoing_Data" % (L, D))
        in_file = os.path.join(b.workdir, "%s_%s_Incoming_Data" % (L, D))
        before = k.audit_chain_ok(out_file)
        time.sleep(125)
        time.sleep(1)
        self.assertEqual(k.audit_chain_ok(out_file), before + 1, "one turn message from the connecting side")
        self.assertEqual(k.audit_chain_ok(in_file), k.audit_chain_ok(out_file))
        ok, out = self.lab.ping("L", D, count=3)
        self.assertTrue(ok, out)
        self.assertNotIn("Incorrect", a.out + b.out)


if __name__ == "__main__":
    unittest.main()
