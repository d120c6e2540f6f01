"""Hostile peers on the wire while the real tunnel carries traffic."""
import os
import subprocess
import time
import unittest

import labkit as k

# Captures one data frame of the tunnel (A -> B, port 7000) from B's WAN interface and prints it
# in hex: a frame that begins a TCP segment, whose body is a data message (not a key message).
SNIFF = r"""
import socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind(("b1", 0))
s.settimeout(20)
while True:
    p = s.recv(65535)
    if len(p) < 14 + 20 or p[12:14] != b"\x08\x00":
        continue
    ip = p[14:]
    ihl = (ip[0] & 15) * 4
    if ip[9] != 6:
        continue
    tcp = ip[ihl:]
    if struct.unpack("!H", tcp[2:4])[0] != 7000:
        continue
    data = tcp[(tcp[12] >> 4) * 4:struct.unpack("!H", ip[2:4])[0] - ihl]
    if len(data) > 3 and data[0] == 0x71:
        n = struct.unpack("!H", data[1:3])[0]
        if len(data) == 3 + n and n > 60 and not data[3:12] in (b"vos_token", b"lrp_token"):
            print(data.hex())
            break
"""

SEND = r"""
import socket, sys, time
src, payload, wait = sys.argv[1], bytes.fromhex(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET6 if ":" in src else socket.AF_INET)
s.bind((src, 0))
s.connect((sys.argv[4], 7000))
s.sendall(payload)
time.sleep(wait)
try:
    s.sendall(b"\x71\x00\x20" + b"x" * 32)
    s.settimeout(5)
    print("closed" if s.recv(10) == b"" else "open")
except OSError:
    print("closed")
"""


def echo_requests(lab):
    out = lab.run("D", "nstat", "-az", "IcmpInEchos").stdout
    return int([l for l in out.splitlines() if l.startswith("IcmpInEchos")][0].split()[1])


class HostilePeers(unittest.TestCase):
    def setUp(self):
        self.lab = k.Lab("vx")
        self.lab.up()

    def tearDown(self):
        self.lab.down()

    def send(self, host, src, payload, dst="127.0.0.1", wait=1.0):
        return self.lab.run(host, "python3", "-c", SEND, src, payload.hex(), str(wait), dst, timeout=40).stdout.strip()

    def blacklist(self, c):
        path = os.path.join(c.workdir, "blacklist.txt")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def test_the_tunnel_carries_traffic_through_hostile_peers(self):
        lab = self.lab
        a, b = k.paired_pair(lab)
        self.assertIsNotNone(lab.wait_ping("L", k.V4["D"], within=20))

        # Many connections that send nothing: held open, never counted, the tunnel unaffected.
        idle = lab.popen("B", "python3", "-c",
                         "import socket,time\nsocks=[]\n"
                         "for i in range(60):\n s=socket.socket(); s.bind(('127.0.0.8',0)); s.connect(('127.0.0.1',7000)); socks.append(s)\n"
                         "time.sleep(15)\n")
        try:
            time.sleep(1)
            ok, out = lab.ping("L", k.V4["D"], count=5)
            self.assertTrue(ok, out)
        finally:
            idle.kill()
            idle.wait()
        self.assertNotIn("127.0.0.8", self.blacklist(b))

        # Random bytes, and a frame announcing a 4000-byte body that then stalls: both from an
        # address no tunnel names, blacklisted at their first data; their next data closes them.
        self.assertEqual(self.send("B", "127.0.0.9", os.urandom(300)), "closed")
        self.assertEqual(self.send("B", "127.0.0.11", b"\x71\x0f\xa0" + b"y" * 100), "closed")
        for addr in ("127.0.0.9", "127.0.0.11"):
            self.assertIn("%s 10 1\n" % addr, self.blacklist(b))

        # A captured data message replayed: from an unknown address it is refused at once; from
        # the other gateway's own address it fails verification. Nothing unverified reaches D.
        sniff = lab.popen("B", "python3", "-c", SNIFF, stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        lab.ping("L", k.V4["D"], count=3)
        frame = bytes.fromhex(sniff.communicate(timeout=30)[0].strip())
        self.assertGreater(len(frame), 47)
        before = echo_requests(lab)
        self.assertEqual(self.send("B", "127.0.0.10", frame), "closed")
        self.assertIn("127.0.0.10 10 1\n", self.blacklist(b))
        self.send("A", k.V4["A_WAN"], frame, dst=k.V4["B_WAN"], wait=2.0)
        time.sleep(1)
        self.assertEqual(echo_requests(lab), before, "a replayed message reached the destination")
        b.expect("Error: Incorrect token from: 10.10.1.2.")

        # The real tunnel comes back by itself (the client reconnects, the keys are reset).
        t0 = time.time()
        self.assertIsNotNone(lab.wait_ping("L", k.V4["D"], within=60), "tunnel after the hostile peers")
        self.assertIsNotNone(lab.wait_ping("D", k.V4["L"], within=30))
        print("\nrecovered %.1f s after the replay from the gateway's address" % (time.time() - t0))
        self.assertNotIn(k.V4["A_WAN"] + " 10 1", self.blacklist(b))


if __name__ == "__main__":
    unittest.main()
