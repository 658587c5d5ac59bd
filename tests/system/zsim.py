"""Drives zelkora-sim from the outside: a fresh board in a temporary folder, virtual time, the
control socket and the console on stdout. With --virtual-time and --control the board's clock
starts held at every boot; tests move it with advance and run-until."""

import os
import random
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import zlib

SIM = os.environ.get("ZELKORA_SIM", "build/sim/host/zelkora-sim")
CARDTOOL = os.environ.get("ZELKORA_CARDTOOL", "build/tools/cardtool/cardtool")
# Bounds of waits in host time stretch by this factor in a slower build (the sanitizer build sets
# it); simulated time never does.
TIME_FACTOR = float(os.environ.get("ZELKORA_TEST_TIME_FACTOR", "1"))
SOCKET = "control.sock"
# Every board draws the same random words, so a run in virtual time repeats exactly.
RNG_SEED = "1"
# The log line of the firmware: tick, colour, [level][tag], reset, text, CR LF.
LOG_LINE = re.compile(rb"^\d+ \x1b\[0;3[1-5]m\[[EWIDT]\]\[\w+\] \x1b\[0m.*\r$")


class SimError(Exception):
    pass


# Every simulator a test made, for the fixtures' check of the models' diagnostics.
made = []
# A model that refused something says so on standard error in one such line.
DIAGNOSTIC = re.compile(rb"^sim/(?:mcu|board): .*$", re.M)


# How long a command that moves the clock may take in host time before the test gives up on
# the simulator: a busy device on a loaded host moves its clock slowly, so this only catches a
# hang; the test's own time-out is the real bound.
CLOCK_MOVE_GUARD = 240


def host_seconds(seconds):
    """A bound in host time, stretched for the build under test."""
    return seconds * TIME_FACTOR


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A TCP port on loopback that is free now, below the ephemeral range: the kernel hands those
    out to every client socket of the tests running alongside, so one could be taken before the
    simulator listens on it."""
    low = min(_ephemeral_ports()[0], 32768)
    while True:
        port = random.randrange(10000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


class Sim:
    def __init__(self, folder, fresh=True, extra_args=(), usb=False):
        self.board = os.path.join(str(folder), "board")
        self.folder = str(folder)  # the simulator's working directory
        os.makedirs(self.folder, exist_ok=True)
        # Parallel simulators forward the USB network's ports from free loopback ports. Without
        # the network the cable stays unplugged: a test that needs no network does not depend on
        # the PC's enumeration and traffic.
        self.http_port, self.shell_port = free_port(), free_port()
        self._own_forwards = False
        # The coprocessor's Wi-Fi network forwards loopback ports of its own into the device.
        self.wifi_http_port, self.wifi_shell_port = free_port(), free_port()
        self._own_wifi_forwards = not any(a.startswith("--wifi-forward") for a in extra_args)
        if self._own_wifi_forwards:
            extra_args = ["--wifi-forward", self._wifi_forwards(), *extra_args]
        if any(a.startswith("--usb") for a in extra_args):
            usb = []
        elif usb:
            usb = ["--usb-forward", self._forwards()]
            self._own_forwards = True
        else:
            usb = ["--usb", "off"]
        self.args = [SIM, "--headless", "--virtual-time", "--rng-seed", RNG_SEED, *(["--fresh"] if fresh else []),
                     "--board", self.board, "--control", SOCKET, *usb, *extra_args]
        self.proc = None
        self.sock = None
        self.buffer = b""
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._pumps = []
        made.append(self)

    def _forwards(self):
        return "%d:80,%d:23" % (self.http_port, self.shell_port)

    def _wifi_forwards(self):
        return "%d:80,%d:23" % (self.wifi_http_port, self.wifi_shell_port)

    def _pick_forwards(self):
        if self._own_forwards:
            self.http_port, self.shell_port = free_port(), free_port()
            self.args[self.args.index("--usb-forward") + 1] = self._forwards()
        if self._own_wifi_forwards:
            self.wifi_http_port, self.wifi_shell_port = free_port(), free_port()
            self.args[self.args.index("--wifi-forward") + 1] = self._wifi_forwards()

    # ---- process
    def start(self):
        for attempt in range(3):
            with self._lock:
                self._out.clear()
                self._err.clear()
            self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, cwd=self.folder)
            pumps = [threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
                     for stream, sink in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
            for pump in pumps:
                pump.start()
            self._pumps = pumps
            try:
                self.connect()
                return self
            except SimError:
                if attempt == 2 or self.proc.poll() is None or not self._may_start_again():
                    raise
                self._pick_forwards()

    def _may_start_again(self):
        """After a start that ended before the control socket came up: whether another start can
        succeed. Another test may have bound a forwarded port first (new ones are taken), or the
        coprocessor model did not come up in the time the simulator waits for it, which a loaded
        host can take (the next start joins it or starts another)."""
        err = self.stderr()
        port_taken = b"cannot listen on" in err and (self._own_forwards or self._own_wifi_forwards)
        return port_taken or b"the coprocessor model did not start" in err

    def _pump(self, stream, sink):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            with self._lock:
                sink.extend(chunk)

    def stop(self, timeout=20):
        """Powers the board off (SIGTERM) and returns the exit status, once the console and
        stderr hold all the process wrote."""
        self.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.wait_exit(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise SimError("zelkora-sim did not stop")

    def diagnostics(self):
        """The models' diagnostic lines so far; all of them once the process has ended."""
        if self.proc and self.proc.poll() is not None:
            self._drain_pumps()
        return DIAGNOSTIC.findall(self.stderr())

    def wait_exit(self, timeout=30):
        """The exit status, once the console and stderr hold all the process wrote."""
        status = self.proc.wait(host_seconds(timeout))
        self._drain_pumps()
        return status

    def _drain_pumps(self):
        for pump in self._pumps:
            pump.join(host_seconds(5))

    def console(self):
        with self._lock:
            return bytes(self._out)

    def stderr(self):
        with self._lock:
            return bytes(self._err)

    def log_lines(self):
        return self.console().split(b"\n")

    # ---- control socket
    def connect(self, timeout=20):
        path = os.path.join(self.board, SOCKET)
        deadline = time.monotonic() + host_seconds(timeout)
        while True:
            if self.proc.poll() is not None:
                self._drain_pumps()
                raise SimError("zelkora-sim ended with %d: %s" % (self.proc.returncode, self.stderr()))
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                self.sock, self.buffer = s, b""
                return
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise SimError("no control socket at " + path)
                time.sleep(0.05)

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None

    def command(self, line, timeout=60):
        """Sends one command and returns its answer line; SimError when the connection drops."""
        if not self.sock:
            self.connect()
        self.sock.settimeout(host_seconds(timeout))
        try:
            self.sock.sendall(line.encode() + b"\n")
            while b"\n" not in self.buffer:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise ConnectionResetError("closed")
                self.buffer += chunk
        except OSError as e:
            self.close()
            raise SimError("connection lost during %r: %s" % (line, e))
        answer, self.buffer = self.buffer.split(b"\n", 1)
        return answer.decode()

    def ok(self, line, timeout=60):
        answer = self.command(line, timeout)
        if not answer.startswith("ok"):
            raise SimError("%r answered %r" % (line, answer))
        return answer

    def hold(self):
        self.ok("clock hold")

    def advance(self, ms):
        """Moves the held clock; what the console showed meanwhile is on stdout after it."""
        self.ok("clock advance %d" % ms, CLOCK_MOVE_GUARD)
        self._catch_up_console(self._console_shown(), host_seconds(10))

    def run_until(self, text, max_ms, settle_ms=20):
        """True once the console showed text (since the previous match), False after max_ms.
        The clock stops right at the text; settle_ms more let the line end, and the console's
        bytes are waited for on stdout."""
        # A reset on the way (the first boot of a fresh board resets once, an update-mode boot
        # resets again) ends the connection: the next boot is waited for and asked again.
        for _ in range(4):
            boots = int(self.status()["boots"])
            try:
                answer = self.command("run-until %s %d" % (text, max_ms), CLOCK_MOVE_GUARD)
                break
            except SimError:
                self.wait_boot(boots + 1)
        else:
            raise SimError("run-until %r: the board kept resetting" % text)
        if answer == "timeout":
            return False
        if answer != "ok":
            raise SimError("run-until answered %r" % answer)
        if settle_ms:
            self.advance(settle_ms)
        self.wait_console_quiet()
        return True

    def wait_console_quiet(self, quiet=0.2, timeout=10):
        """Waits until stdout has brought every byte the console has shown so far (the console's
        writer and the pump are host threads, later than the control socket's answer); without
        an answer (the board resetting or gone), until it brought nothing new for `quiet`
        seconds."""
        shown = self._console_shown()
        if shown is not None:
            return self._catch_up_console(shown, host_seconds(timeout))
        deadline = time.monotonic() + host_seconds(timeout)
        size, since = len(self.console()), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.02)
            now = len(self.console())
            if now != size:
                size, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return

    def console_mark(self):
        """Where the console's next byte will stand in `console()`: the bytes the console has shown
        so far, some of which stdout may not have brought yet, so that an older line arriving late
        never counts as one after the mark."""
        shown = self._console_shown()
        return len(self.console()) if shown is None else shown

    def _catch_up_console(self, shown, timeout):
        """Waits until stdout has brought the console's first `shown` bytes (none to wait for
        when None)."""
        deadline = time.monotonic() + timeout
        while shown is not None and len(self.console()) < shown:
            if time.monotonic() > deadline:
                raise SimError("stdout brought %d of the console's %d bytes" % (len(self.console()), shown))
            time.sleep(0.01)

    def _console_shown(self):
        """The bytes the console has shown so far, or None without an answer or with the console
        on a pty."""
        if not self._console_on_stdout():
            return None
        try:
            return int(self.status()["console-bytes"])
        except SimError:
            return None

    def _console_on_stdout(self):
        return not any(a == "--console" and b == "pty" for a, b in zip(self.args, self.args[1:]))

    def status(self):
        fields = self.ok("status").split()[1:]
        return dict(f.split("=", 1) for f in fields)

    def restart(self, command):
        """Sends reset or power-cut, then reconnects to the board's next boot (held at its
        start)."""
        boots = int(self.status()["boots"])
        self.ok(command)
        self.wait_boot(boots + 1)

    def wait_boot(self, boots, timeout=60):
        deadline = time.monotonic() + host_seconds(timeout)
        while True:
            self.close()
            try:
                self.connect()
                if int(self.status()["boots"]) >= boots:
                    return
            except SimError as e:
                # A simulator that ended boots no more: its words on standard error say why.
                if self.proc.poll() is not None:
                    raise SimError("zelkora-sim ended with %d (%s): %s" % (self.proc.returncode, e, self.stderr())) from e
            if time.monotonic() > deadline:
                raise SimError("board did not boot %d times" % boots)
            time.sleep(0.05)


def steady_heap(sim):
    """The free heap once it has held for three simulated seconds, the clock held meanwhile (what
    closes or frees at its own pace is done, whatever the host's speed); the clock runs again
    after it."""
    sim.hold()
    try:
        seen = [int(sim.status()["heap-free"])]
        while len(seen) < 3 or len(set(seen[-3:])) > 1:
            assert len(seen) < 60, seen
            sim.advance(1000)
            seen.append(int(sim.status()["heap-free"]))
        return seen[-1]
    finally:
        sim.ok("clock run")


def apps_menu_rows():
    """The names of the applications menu's rows, in order: the build's table of applications
    (generated from the manifests of the folders in the build, beside the card seed)."""
    build = os.path.dirname(os.environ.get("ZELKORA_CARD_SEED_DIR", "build/card-seed"))
    with open(os.path.join(build, "lib", "firmware_applications_k31", "zelkora_tables.cpp")) as f:
        table = f.read().split("ZELKORA_APPS[] = {", 1)[1].split("};", 1)[0]
    return re.findall(r'^\s*\{\w+, "([^"]*)"', table, re.M)


def put_on_card(board, host_path, card_path):
    """Puts a host file onto a stopped board's card, making the folders of its path."""
    card = os.path.join(board, "card.img")
    parts = card_path.split("/")
    for depth in range(3, len(parts)):
        subprocess.run([CARDTOOL, "mkdir", card, "/".join(parts[:depth])], capture_output=True, timeout=60)
    subprocess.run([CARDTOOL, "put", card, str(host_path), card_path], check=True, capture_output=True,
                   timeout=60)


def png_rows(path):
    """The rows of an 8-bit grey or RGB PNG, as the snapshots write them: lists of pixel tuples."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height, channels = 8, b"", 0, 0, 1
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
            assert body[8] == 8 and body[9] in (0, 2)
            channels = 1 if body[9] == 0 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride = zlib.decompress(idat), width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b, c = prev[x], prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x:x + channels]) for x in range(0, stride, channels)])
        prev = line
    return rows
