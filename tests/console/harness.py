"""Drives a real gateway executable through a pseudo-terminal, as an operator would."""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

BUILD = os.environ.get("VEK_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
RECEPTOR = os.path.abspath(os.path.join(BUILD, "vek-receptor"))
MINTER = os.path.abspath(os.path.join(BUILD, "vek-minter"))
KEY = "Aa1!" * 8  # 32 characters with all four classes
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


class Console:
    """One gateway process on a pty. `out` accumulates everything it printed (echo included)."""

    def __init__(self, exe, workdir, argv_prefix=None):
        self.workdir = workdir
        argv = (argv_prefix or []) + [exe]
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(workdir)
            os.execv(argv[0], argv)
        self.pid, self.fd = pid, fd
        self.out = ""
        self.pos = 0
        self.status = None

    def _pump(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return None
        if not data:
            return None
        self.out += data.decode("utf-8", "replace").replace("\r\n", "\n")
        return True

    def expect(self, text, timeout=15):
        """Waits until `text` appears after the last match; returns the output up to it."""
        deadline = time.time() + timeout
        while True:
            i = self.out.find(text, self.pos)
            if i >= 0:
                chunk = self.out[self.pos:i + len(text)]
                self.pos = i + len(text)
                return chunk
            left = deadline - time.time()
            ended = left > 0 and self._pump(min(left, 0.5)) is None
            if left <= 0 or (ended and self.out.find(text, self.pos) < 0):
                raise AssertionError("did not see %r; output after the last match:\n%s"
                                     % (text, self.out[self.pos:][-3000:]))

    def drain(self, quiet=0.3):
        """Reads until the process has been quiet for `quiet` seconds; returns the new output."""
        while self._pump(quiet):
            pass
        chunk = self.out[self.pos:]
        self.pos = len(self.out)
        return chunk

    def send(self, line):
        os.write(self.fd, (line + "\n").encode())

    def poll_exit(self):
        if self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(st)
        return self.status

    def wait_exit(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            self._pump(0.1)
            if self.poll_exit() is not None:
                while self._pump(0.05):
                    pass
                return self.status
        raise AssertionError("process did not end; output:\n" + self.out[-2000:])

    def kill(self):
        if self.poll_exit() is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.status = -9
        try:
            os.close(self.fd)
        except OSError:
            pass


def plain(text):
    """The text without the terminal's control sequences."""
    return ANSI.sub("", text)


class Workdir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="vek-console-")

    def file(self, name):
        return os.path.join(self.path, name)

    def read(self, name):
        with open(self.file(name)) as f:
            return f.read()

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def first_run(exe, wd, mode="2", key=KEY):
    """Starts a gateway in a fresh directory, sets `key`, picks the mode and waits for the menu."""
    c = Console(exe, wd.path)
    c.expect("2. Enter a new key")
    c.send("2")
    c.expect("Please enter a new database key:")
    c.send(key)
    c.expect("2. Lax")
    c.send(mode)
    c.expect("8. Exit")
    return c


def unlock(exe, wd, mode="2", key=KEY):
    """Starts a gateway whose key is already set and waits for the menu."""
    c = Console(exe, wd.path)
    c.expect("Please enter the database key:")
    c.send(key)
    c.expect("2. Lax")
    c.send(mode)
    c.expect("8. Exit")
    return c


def sqlcipher_query(db_path, key, sql):
    """Runs `sql` on a store with the sqlcipher shell; returns (exit code, output)."""
    script = "PRAGMA key = '%s';\n%s\n" % (key.replace("'", "''"), sql)
    p = subprocess.run(["sqlcipher", db_path], input=script, capture_output=True, text=True, timeout=30)
    out = p.stdout
    if out.startswith("ok\n"):  # the shell's answer to PRAGMA key
        out = out[3:]
    return p.returncode, out + p.stderr
