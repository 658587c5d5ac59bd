"""Power cuts during the firmware's writes: a command goes in while the clock is held, the clock
moves to a chosen step of simulated time, the power is cut, and the card image is read as the
cut left it (the next boot holds its clock at its start, before anything touches the card)."""

import json
import os
import re
import shutil
import socket
import subprocess
import time

from test_usb_shell import PROMPT, read_until
from zsim import CARDTOOL, Sim, host_seconds

SFDISK = shutil.which("sfdisk") or "/usr/sbin/sfdisk"
FSCK_EXFAT = shutil.which("fsck.exfat") or "/usr/sbin/fsck.exfat"
FSCK_FAT = shutil.which("fsck.fat") or "/usr/sbin/fsck.fat"
ENUMERATED = b"usb host: device enumerated"
# Past the boot's own writes to the card once the web server answers.
BOOT_WRITES_MS = 2000


def sparse_copy(source, target, start=0, length=None):
    """Copies `length` bytes of `source` from `start` into a new sparse `target`, reading only
    the data the source holds."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        end = os.fstat(src.fileno()).st_size if length is None else start + length
        dst.truncate(end - start)
        at = start
        while at < end:
            try:
                data = os.lseek(src.fileno(), at, os.SEEK_DATA)
            except OSError:
                break
            if data >= end:
                break
            hole = min(os.lseek(src.fileno(), data, os.SEEK_HOLE), end)
            src.seek(data)
            dst.seek(data - start)
            left = hole - data
            while left:
                chunk = src.read(min(left, 1 << 20))
                dst.write(chunk)
                left -= len(chunk)
            at = hole


class Campaign:
    """One board with the USB network, its shell and API, cut again and again."""

    def __init__(self, folder, fresh=True):
        self.folder = str(folder)
        self.sim = Sim(folder, fresh=fresh, usb=True).start()
        self.conn = None
        self.pending = b""
        self.up()
        card = self.card_path()
        table = json.loads(subprocess.run([SFDISK, "-J", card], capture_output=True, check=True,
                                          timeout=60).stdout)["partitiontable"]
        self.partitions = [(p["start"] * 512, p["size"] * 512) for p in table["partitions"]]

    def card_path(self):
        return os.path.join(self.sim.board, "card.img")

    def stop(self):
        self.close_shell()
        self.sim.stop()

    # ---- the running board
    def up(self):
        """Lets the held boot run until the PC has enumerated the device again."""
        sim = self.sim
        seen = sim.stderr().count(ENUMERATED)
        assert sim.run_until("All start hooks returned", 8000)
        sim.ok("clock run")
        deadline = time.monotonic() + host_seconds(30)
        while sim.stderr().count(ENUMERATED) <= seen:
            assert time.monotonic() < deadline, sim.stderr()[-2000:]
            time.sleep(0.02)
        # The web server listens a little after the enumeration: until then a client is reset.
        while True:
            try:
                if self.http("GET", "/api/version")[0] == 200:
                    break
            except (OSError, IndexError):  # refused, reset, or closed without an answer
                pass
            assert time.monotonic() < deadline, "the web server does not answer"
            time.sleep(0.05)
        self.settle_boot_writes()

    def settle_boot_writes(self):
        """Lets the boot's own card writes end before a cut is aimed at the operation under test:
        how far the boot had got when the web server first answered is up to the host's pace
        (the timer's first start, for one, writes its settings a moment later)."""
        self.sim.hold()
        self.sim.advance(BOOT_WRITES_MS)
        self.sim.ok("clock run")

    def open_shell(self):
        self.close_shell()
        deadline = time.monotonic() + host_seconds(20)
        while True:
            try:
                self.conn = socket.create_connection(("127.0.0.1", self.sim.shell_port), timeout=host_seconds(10))
                if read_until(self.conn, PROMPT).endswith(PROMPT):
                    return
            except OSError:
                pass
            assert time.monotonic() < deadline, "no shell"
            time.sleep(0.1)

    def close_shell(self):
        if self.conn:
            self.conn.close()
            self.conn = None

    def shell(self, line, answer=b""):
        """Runs a shell line to its end (typing `answer` to a question) and returns its output."""
        if not self.conn:
            self.open_shell()
        self.conn.sendall(line.encode() + b"\r" + answer)
        out = read_until(self.conn, PROMPT, timeout=60)
        assert out.endswith(PROMPT), out
        return out

    def write_text(self, path, text):
        """`storage write` of a short text."""
        if not self.conn:
            self.open_shell()
        self.conn.sendall(b"storage write %s\r" % path.encode())
        assert read_until(self.conn, b"Ctrl+C.\r\n").endswith(b"Ctrl+C.\r\n")
        self.conn.sendall(text + b"\x03")
        assert read_until(self.conn, PROMPT).endswith(PROMPT)

    def send_line(self, line, answer=b""):
        """Starts a shell line without waiting for its end."""
        if not self.conn:
            self.open_shell()
        self.pending = b""
        self.conn.sendall(line.encode() + b"\r" + answer)

    def drain(self):
        """Takes what has arrived on the connection; True once the peer has closed it."""
        self.conn.setblocking(False)
        try:
            while True:
                chunk = self.conn.recv(65536)
                if not chunk:
                    return True
                self.pending += chunk
        except BlockingIOError:
            return False
        finally:
            self.conn.setblocking(True)

    def line_done(self):
        """True once the line sent last has brought the prompt back."""
        self.drain()
        return self.pending.endswith(PROMPT)

    def http(self, method, path, body=b""):
        """One request on a connection of its own; the status and the body."""
        with socket.create_connection(("127.0.0.1", self.sim.http_port), timeout=host_seconds(20)) as s:
            s.sendall(self.request(method, path, body))
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        head, _, content = reply.partition(b"\r\n\r\n")
        return int(head.split()[1]), content

    def send_http(self, body):
        """Starts POST /api/access with `body` without waiting for the answer."""
        self.close_shell()
        self.conn = socket.create_connection(("127.0.0.1", self.sim.http_port), timeout=host_seconds(20))
        self.pending = b""
        self.conn.sendall(self.request("POST", "/api/access", body))

    def http_done(self):
        return self.drain()

    @staticmethod
    def request(method, path, body=b""):
        return (b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: %d\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n\r\n%s"
                % (method.encode(), path.encode(), len(body), body))

    # ---- cutting
    def time_ms(self):
        return int(self.sim.status()["time-ms"])

    def duration(self, start, done):
        """Simulated milliseconds from `start()` (sent with the clock held) until `done()`."""
        self.sim.hold()
        begin = self.time_ms()
        start()
        while not done():
            self.sim.advance(1)
            assert self.time_ms() - begin < 60000
        took = self.time_ms() - begin
        self.sim.ok("clock run")
        return took

    def cut(self, start, after_ms):
        """Sends `start()` with the clock held, lets `after_ms` of simulated time pass and cuts
        the power; the next boot waits at its start."""
        self.sim.hold()
        start()
        if after_ms:
            self.sim.advance(after_ms)
        self.sim.restart("power-cut")
        self.close_shell()

    # ---- the card as the cut left it
    def frozen_card(self):
        image = os.path.join(self.folder, "cut.img")
        sparse_copy(self.card_path(), image)
        return image

    def fsck(self, image, partition=1):
        """fsck's verdict on a partition of the image (0 clean); both exFAT and FAT."""
        start, size = self.partitions[partition]
        volume = image + ".p%d" % partition
        sparse_copy(image, volume, start, size)
        with open(volume, "rb") as f:
            boot = f.read(512)
        checker = [FSCK_EXFAT, "-n"] if boot[3:11] == b"EXFAT   " else [FSCK_FAT, "-n"]
        result = subprocess.run(checker + [volume], capture_output=True, timeout=120)
        os.remove(volume)
        return result.returncode, result.stdout + result.stderr


# What FAT leaves when the power goes between the table's write and that of the entry naming the
# cluster (FatFs writes the table first): lost space, no lost or damaged data. fsck gives it back.
LOST_CLUSTERS = re.compile(rb"^Reclaimed \d+ unused clusters? \(\d+ bytes\)\.$")
FSCK_SUMMARY = re.compile(rb"^(fsck\.fat \S+ \(.*\)|Leaving filesystem unchanged\.|\S+: \d+ files, \d+/\d+ clusters)$")


def sound(code, report):
    """Whether fsck found the volume sound: clean, or with no finding but lost clusters."""
    if code == 0:
        return True
    findings = [line for line in report.splitlines() if line.strip() and not FSCK_SUMMARY.match(line)]
    return code == 1 and bool(findings) and all(LOST_CLUSTERS.match(line) for line in findings)


def card_file(image, path):
    """A file of a card image, or None when it is not there."""
    result = subprocess.run([CARDTOOL, "get", image, path, "-"], capture_output=True, timeout=60)
    return result.stdout if result.returncode == 0 else None


def steps(duration, count):
    """`count` cut times over the operation and a little past its end, every millisecond of it
    at least once; a short operation is cut several times at each (the command's bytes arrive
    at host pace, so repeated cuts land at different points of it)."""
    span = duration + max(2, duration // 10)
    return [span * i // (count - 1) for i in range(count)]
