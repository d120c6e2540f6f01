"""The real executables driven through a pseudo-terminal: key dialogue, stores, menu, dialog."""
import hashlib
import os
import stat
import unittest

import harness as h

MENU2 = "4. Configure IP list \n"


class ConsoleCase(unittest.TestCase):
    def setUp(self):
        self.wd = h.Workdir()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.kill()
        self.wd.cleanup()

    def track(self, c):
        self.procs.append(c)
        return c

    def start(self, exe=h.RECEPTOR):
        return self.track(h.Console(exe, self.wd.path))

    def configure_answering(self, c, local, dest, proxy, port, server):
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
        c.send(server)
        return c.expect("8. Exit")


class KeyDialogue(ConsoleCase):
    def test_new_key_refusals_then_acceptance_and_key_file(self):
        c = self.start()
        c.expect("No database key set.")
        for key, message in [
            ("Aa1!" * 8 + "x", "Invalid key length. Database key should contain exactly 32 characters."),
            ("Aa1!" * 7 + "Aa1", "Invalid key length. Database key should contain exactly 32 characters."),
            ("Aa12" * 8, "Invalid key. Key must contain uppercase, lowercase, digits, and special characters."),
            ("aa1!" * 8, "Invalid key. Key must contain uppercase, lowercase, digits, and special characters."),
        ]:
            c.expect("2. Enter a new key")
            c.send("2")
            c.expect("Please enter a new database key:")
            c.send(key)
            c.expect(message)
        c.expect("2. Enter a new key")
        c.send("7")  # not a method: the method menu again, no message
        c.expect("2. Enter a new key")
        c.send("2")
        c.expect("Please enter a new database key:")
        c.send(h.KEY)
        c.expect("Receptor version.")
        c.expect("2. Lax")
        c.send("lax please")
        c.expect("Invalid choice. Please choose 1 or 2.")
        c.send("2")
        c.expect("8. Exit")
        c.send("8")
        self.assertEqual(c.wait_exit(), 1)
        self.assertIn("Closing program...\nProgram closed.", c.out)

        data = open(self.wd.file("keyflag.txt"), "rb").read()
        self.assertEqual(len(data), 255 + 1 + 64)
        salt, verifier = data[:255], data[256:]
        self.assertEqual(data[255:256], b"\n")
        self.assertTrue(salt.isalnum())
        self.assertEqual(verifier.decode(), hashlib.sha256(salt + h.KEY.encode()).hexdigest())
        self.assertEqual(stat.S_IMODE(os.stat(self.wd.file("keyflag.txt")).st_mode), 0o600)

        # The stores are SQLCipher files: unreadable without the key, readable with it.
        db0 = self.wd.file("kestrune_gateway_db0")
        with open(db0, "rb") as f:
            self.assertNotEqual(f.read(16), b"SQLite format 3\x00")
        rc, out = h.sqlcipher_query(db0, "Bb2@" * 8, "SELECT count(*) FROM ratchets;")
        self.assertIn("file is not a database", out)
        rc, out = h.sqlcipher_query(db0, h.KEY, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;")
        self.assertEqual(out.split(), ["ratchets", "ratchets_layer1", "ratchets_layer2", "rsa_keys_storage"])
        rc, out = h.sqlcipher_query(self.wd.file("kestrune_gateway_db10"), h.KEY,
                                    "SELECT name FROM sqlite_master WHERE type='table';")
        self.assertEqual(out.split(), ["admin_keys_storage"])

    def test_generated_key_is_accepted_and_unlocks_the_next_run(self):
        c = self.start()
        c.expect("2. Enter a new key")
        c.send("1")
        first = c.expect("Proceed with the generated key? [y/n]")
        c.send("n")
        c.expect("2. Enter a new key")
        c.send("1")
        out = c.expect("Proceed with the generated key? [y/n]")
        key = out.split("Generated key: ")[1].split("\n")[0]
        self.assertEqual(len(key), 32)
        self.assertTrue(key.isalnum())
        self.assertNotIn(key, first)
        c.send("y")
        c.expect("2. Lax")
        c.send("1")
        c.expect("8. Exit")
        c.send("8")
        self.assertEqual(c.wait_exit(), 1)
        c2 = self.track(h.unlock(h.RECEPTOR, self.wd, key=key))
        c2.send("8")
        self.assertEqual(c2.wait_exit(), 1)

    def test_wrong_key_waits_then_right_key(self):
        self.track(h.first_run(h.RECEPTOR, self.wd)).send("8")
        self.procs[-1].wait_exit()
        c = self.start()
        c.expect("Please enter the database key:")
        c.send("Zz9?" * 8)
        c.expect("Wrong Key, delete database and reset gateway? [enter 'delete' to proceed or enter the correct key]")
        c.expect("Please enter the database key:", timeout=12)  # after the 5 s wait
        c.send(h.KEY)
        c.expect("Receptor version.")
        c.expect("2. Lax")
        c.send("2")
        c.expect("8. Exit")

    def test_delete_purges_stores_key_file_and_config(self):
        c = self.track(h.first_run(h.RECEPTOR, self.wd))
        self.configure_and_quit(c)
        with open(self.wd.file("blacklist.txt"), "w") as f:
            f.write("10.9.9.9 3 0\n")
        c = self.start()
        c.expect("Please enter the database key:")
        c.send("delete")
        c.expect("Closing program...")
        self.assertEqual(c.wait_exit(), 1)
        names = os.listdir(self.wd.path)
        self.assertFalse([n for n in names if n.startswith("kestrune_gateway_db") and "-" not in n])
        self.assertNotIn("keyflag.txt", names)
        self.assertNotIn("config.txt", names)
        self.assertIn("blacklist.txt", names)
        self.assertIn("10.10.1.2_10.10.2.2_Outgoing_Data", names)
        out = h.plain(c.out)
        self.assertEqual(out.count("Database deleted successfully."), 11)
        self.assertIn("Files deleted successfully.\nStopping processes...\nClosing program...", out)

    def configure_and_quit(self, c):
        self.configure_answering(c, "10.10.1.2", "10.10.2.2", "10.20.0.2", 7000, "no")
        c.send("8")
        self.assertEqual(c.wait_exit(), 1)

    def test_empty_key_file_purges_before_any_prompt(self):
        open(self.wd.file("keyflag.txt"), "w").close()
        open(self.wd.file("config.txt"), "w").close()
        c = self.start()
        self.assertEqual(c.wait_exit(), 1)
        out = h.plain(c.out)
        self.assertIn("Failed to read salt from file.\nMissing files. Program will abort and purge files for safety.", out)
        self.assertNotIn("Please enter the database key:", out)
        self.assertFalse(os.path.exists(self.wd.file("keyflag.txt")))
        self.assertFalse(os.path.exists(self.wd.file("config.txt")))

    def test_end_of_input_at_a_prompt_ends_with_status_1(self):
        import subprocess
        p = subprocess.run([h.RECEPTOR], cwd=self.wd.path, input="", capture_output=True, text=True, timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertIn("End of input on the console. Closing program.", p.stdout)

class Menu(ConsoleCase):
    def test_menu_states_and_texts(self):
        c = self.track(h.first_run(h.RECEPTOR, self.wd))
        for bad in ["9", "0", "letters"]:
            c.send(bad)
            out = h.plain(c.expect("8. Exit "))
            self.assertIn("Invalid option. Please try again.\nChoose an option: \n1. Enter code", out)
            self.assertIn(MENU2, out)
        c.send("back")
        out = c.expect("8. Exit ")
        self.assertNotIn("Exiting current process.", out)
        self.assertIn("4. Configure \n", out)
        for option in ["1", "3", "5", "6", "7"]:
            c.send(option)
            c.expect("No Gateway configurations. Enter 4 to configure.")
        c.send("2")
        c.expect("Cannot generate Vek code from this program. Use Minter version instead.")

        self.configure_answering(c, "10.10.1.2", "10.10.2.2", "10.20.0.2", 7000, "no")
        for option in ["5", "7"]:
            c.send(option)
            out = c.expect("Gateway not running. Start the Gateway by entering 3.")
            self.assertIn("Index: 0\nOther Vek Gateway IP: 10.20.0.2\nLocal target IP: 10.10.1.2\n"
                          "Destination IP: 10.10.2.2\nPort: 7000\nIs Server: 0\n", out)
        c.send("1")
        c.expect("Enter the index of the Gateway configuration to add a code to:")
        c.send("1")  # equal to the count: invalid
        c.expect("Invalid index. Please try again.")
        c.send("0")
        c.expect("Enter your code:")
        c.send("back")
        c.expect("Exiting current process.")
        c.expect("8. Exit")
        c.send("6")
        c.expect("Enter the index of the Gateway configuration to remove:")
        c.send("1")
        out = c.expect("8. Exit ")
        self.assertIn("Invalid index. No Gateway configuration was removed.", out)
        self.assertIn("4. Configure \n", out)
        c.send("6")
        c.expect("to remove:")
        c.send("0")
        c.expect("Gateway configuration at index 0 has been removed.")
        c.expect("8. Exit")
        self.assertEqual(self.wd.read("config.txt"), "")
        c.send("3")
        c.expect("No Gateway configurations. Enter 4 to configure.")
        c.send("8")
        self.assertEqual(c.wait_exit(), 1)

    def test_configuration_dialog(self):
        c = self.track(h.first_run(h.RECEPTOR, self.wd))
        c.send("4")
        c.expect("Enter local target IP:")
        for bad in ["::1", "10.0.0.", "10.0.0.1; reboot"]:
            c.send(bad)
            c.expect("Invalid IP address. Please enter again:")
        c.send("10.10.1.2")
        c.expect("Enter destination IP:")
        c.send("fd00:0:0:0:0:0:0:2")
        c.expect("Enter the other Vek Gateway IP:")
        c.send("10.20.0.2")
        c.expect("Enter port:")
        for bad in ["0", "65536", "letters"]:
            c.send(bad)
            c.expect("Invalid port number. Please enter a number between 1 and 65535:")
        c.send("65535")
        c.expect("(yes/no):")
        c.send("Yes")
        c.expect("Invalid choice. Please enter 'yes' or 'no'.")
        c.send("yes")
        c.expect("Configuration saved.")
        c.expect("8. Exit")
        # A duplicate pair is refused and nothing is written.
        c.send("4")
        for answer in ["10.10.1.2", "fd00:0:0:0:0:0:0:2", "10.20.0.9"]:
            c.expect(":")
            c.send(answer)
        c.expect("Enter port:")
        c.send("7001")
        c.expect("Misconfiguration Error: Duplicate local target IP and destination IP pair")
        c.expect("Exiting configuration setup.")
        c.expect("8. Exit")
        # The same other gateway and port are refused too.
        c.send("4")
        for answer in ["10.10.1.3", "10.10.2.3", "10.20.0.2"]:
            c.expect(":")
            c.send(answer)
        c.expect("Enter port:")
        c.send("65535")
        c.expect("Misconfiguration Error: Duplicate other Vek Gateway IP and Port pair")
        c.expect("8. Exit")
        self.configure_answering(c, "10.10.1.3", "10.10.2.3", "10.20.0.2", 7001, "no")
        self.assertEqual(self.wd.read("config.txt"),
                         "LOCAL_IP_0 = 10.10.1.2\nDEST_IP_0 = fd00:0:0:0:0:0:0:2\nPROXY_IP_0 = 10.20.0.2\n"
                         "LAN1_PORT_0 = 65535\nIS_SERVER_0 = yes\nDB_0 = 0\n"
                         "LOCAL_IP_1 = 10.10.1.3\nDEST_IP_1 = 10.10.2.3\nPROXY_IP_1 = 10.20.0.2\n"
                         "LAN1_PORT_1 = 7001\nIS_SERVER_1 = no\nDB_1 = 1\n")
        for name in ["fd00:0:0:0:0:0:0:2_10.10.1.2_Incoming_Data", "10.10.1.2_fd00:0:0:0:0:0:0:2_Outgoing_Data",
                     "10.10.2.3_10.10.1.3_Incoming_Data", "10.10.1.3_10.10.2.3_Outgoing_Data"]:
            self.assertTrue(os.path.exists(self.wd.file(name)), name)
        c.send("8")
        self.assertEqual(c.wait_exit(), 1)
        # The file is read back at the next start.
        c = self.track(h.unlock(h.RECEPTOR, self.wd))
        c.send("6")
        out = c.expect("to remove:")
        self.assertIn("Index: 1\nOther Vek Gateway IP: 10.20.0.2\nLocal target IP: 10.10.1.3\n", out)
        self.assertIn("Port: 65535\nIs Server: 1\n", out)

    def test_minter_edition_names_itself(self):
        c = self.track(h.first_run(h.MINTER, self.wd))
        self.assertIn("Minter version.", h.plain(c.out))
        self.assertNotIn("Receptor version.", h.plain(c.out))


class StartupConfigFile(ConsoleCase):
    def write_config(self, text):
        with open(self.wd.file("config.txt"), "w") as f:
            f.write(text)

    def test_duplicate_configurations_end_start_up_with_status_0(self):
        self.track(h.first_run(h.RECEPTOR, self.wd)).send("8")
        self.procs[-1].wait_exit()
        for second in ["LOCAL_IP_1 = 10.0.0.1\nDEST_IP_1 = 10.0.0.2\nPROXY_IP_1 = 10.0.0.9\nLAN1_PORT_1 = 2\n",
                       "LOCAL_IP_1 = 10.0.0.3\nDEST_IP_1 = 10.0.0.4\nPROXY_IP_1 = 10.0.0.8\nLAN1_PORT_1 = 1\n"]:
            self.write_config("LOCAL_IP_0 = 10.0.0.1\nDEST_IP_0 = 10.0.0.2\nPROXY_IP_0 = 10.0.0.8\nLAN1_PORT_0 = 1\n" + second)
            c = self.start()
            c.expect("Please enter the database key:")
            c.send(h.KEY)
            c.expect("2. Lax")
            c.send("1")
            c.expect("Exiting. Please adjust config.txt file.")
            self.assertEqual(c.wait_exit(), 0)
            self.assertNotIn("8. Exit", c.out)

    def test_an_index_too_large_for_memory_ends_at_once(self):
        self.track(h.first_run(h.RECEPTOR, self.wd)).send("8")
        self.procs[-1].wait_exit()
        self.write_config("DB_2000000000 = 1\n")
        c = self.start()
        c.expect("Please enter the database key:")
        c.send(h.KEY)
        c.expect("2. Lax")
        c.send("2")
        c.expect("Failed to reallocate memory")
        self.assertEqual(c.wait_exit(), 1)


if __name__ == "__main__":
    unittest.main()
