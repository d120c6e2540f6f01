"""Pairing between the two real executables through their consoles, and the stores they write."""
import os
import shutil
import stat
import unittest

import harness as h

COLUMNS = ("validationCode, janusKey, handshakeKey, handshakeyKeyIndex, handshakeKeyFirstPos, shuffleKey, "
           "shuffleKeyIndex, shuffleKeyFirstPos, otpKey, otpKeyIndex, otpKeyFirstPos, messageKey, "
           "messageKeyIndex, messageKeyFirstPos, recipientCode")


def configure(c, local, dest, proxy, port, server):
    c.send("4")
    for answer in (local, dest, proxy, str(port)):
        c.expect(":")
        c.send(answer)
    c.expect("(yes/no):")
    c.send(server)
    c.expect("Configuration saved.")
    c.expect("8. Exit")


def rows(workdir, table):
    rc, out = h.sqlcipher_query(os.path.join(workdir, "kestrune_gateway_db0"), h.KEY,
                                "SELECT ip_src, ip_dst, %s FROM %s ORDER BY ip_src;" % (COLUMNS, table))
    return [line.split("|") for line in out.strip().splitlines() if line]


class Pairing(unittest.TestCase):
    def setUp(self):
        self.dirs = [h.Workdir(), h.Workdir()]
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.kill()
        for d in self.dirs:
            d.cleanup()

    def two_gateways(self):
        m = h.first_run(h.MINTER, self.dirs[0])
        r = h.first_run(h.RECEPTOR, self.dirs[1])
        self.procs += [m, r]
        configure(m, "10.10.1.2", "10.10.2.2", "10.20.0.2", 7000, "no")
        configure(r, "10.10.2.2", "10.10.1.2", "10.20.0.1", 7000, "yes")
        return m, r

    def generate(self, m):
        m.send("2")
        m.expect("Enter the index of the Gateway configuration to generate a code for:")
        m.send("1")
        m.expect("Invalid index. Please try again.")
        m.send("0")
        out = m.expect("Press enter to continue")
        code = out.split("Result: ")[1].split("\n")[0].strip()
        m.send("")
        m.expect("8. Exit")
        return code, out

    def enter(self, r, code):
        r.send("1")
        r.expect("add a code to:")
        r.send("0")
        r.expect("Enter your code:")
        r.send(code)
        return r.expect("8. Exit")

    def test_minter_code_entered_on_the_receptor(self):
        m, r = self.two_gateways()
        # Without the deployment's pairing key nothing can be entered, and nothing is stored.
        out = self.enter(r, "00" * 73)
        self.assertIn("pairing.key", out)
        self.assertNotIn("Chain Added.", out)

        code, out = self.generate(m)
        self.assertIn("Copy this file", out)
        self.assertEqual(len(code), 146)
        self.assertEqual(code, code.lower())
        key_file = os.path.join(self.dirs[0].path, "pairing.key")
        self.assertEqual(stat.S_IMODE(os.stat(key_file).st_mode), 0o600)
        with open(key_file) as f:
            key_text = f.read()
        self.assertNotIn(key_text.strip(), m.out)  # the key itself is never shown
        shutil.copy(key_file, os.path.join(self.dirs[1].path, "pairing.key"))

        bad = code[:40] + ("0" if code[40] != "0" else "1") + code[41:]
        out = self.enter(r, bad)
        self.assertIn("Error: Faulty code entered", out)
        for table in ("ratchets", "ratchets_layer1", "ratchets_layer2"):
            self.assertEqual(rows(self.dirs[1].path, table), [], table)

        out = self.enter(r, code.upper())
        self.assertIn("Chain Added.", out)
        # The typed code is erased from the screen: five lines above the cursor.
        after_code = r.out.split(code.upper())[-1]
        self.assertIn("\x1b[A\x1b[2K\r" * 5 + "Chain Added.", after_code)
        for table in ("ratchets", "ratchets_layer1", "ratchets_layer2"):
            mine, theirs = rows(self.dirs[0].path, table), rows(self.dirs[1].path, table)
            self.assertEqual([row[:2] for row in mine], [["10.10.1.2", "10.10.2.2"], ["10.10.2.2", "10.10.1.2"]])
            self.assertEqual([row[:2] for row in theirs], [["10.10.1.2", "10.10.2.2"], ["10.10.2.2", "10.10.1.2"]])
            for a, b in zip(mine, theirs):
                self.assertEqual(a[3], b[3], "janus characters")
                self.assertEqual(a[4].lstrip("-"), b[4].lstrip("-"), "handshake digits")
                self.assertNotEqual(a[4].startswith("-"), b[4].startswith("-"), "opposite handshake signs")
                self.assertEqual(a[5:16], b[5:16], "keys, indexes and positions")
                self.assertEqual(len(a[16]), 49, "the creator keeps its chain code")
                self.assertEqual(b[16], "/0")

    def test_receptor_cannot_generate(self):
        r = h.first_run(h.RECEPTOR, self.dirs[1])
        self.procs.append(r)
        r.send("2")
        r.expect("Cannot generate Vek code from this program. Use Minter version instead.")

    def test_malformed_pairing_key_stores_nothing(self):
        m, r = self.two_gateways()
        with open(os.path.join(self.dirs[0].path, "pairing.key"), "w") as f:
            f.write("not hex\n")
        m.send("2")
        m.expect("generate a code for:")
        m.send("0")
        out = m.expect("Press enter to continue")
        self.assertIn("pairing.key is malformed", out)
        self.assertNotIn("Result: ", out)
        self.assertEqual(rows(self.dirs[0].path, "ratchets"), [])


if __name__ == "__main__":
    unittest.main()
