"""The control socket under clients that misbehave, and board folders that cannot be used."""

import os
import shutil
import socket
import subprocess
import threading
import time

from zsim import SIM, SOCKET, Sim


def control_socket(sim):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(sim.board, SOCKET))
    return s


def read_lines_to_end(s, timeout=30):
    s.settimeout(timeout)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data.decode().split("\n")[:-1] if data.endswith(b"\n") else data.decode().split("\n")
        data += chunk


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_slow_reader_does_not_stall_others_and_is_closed(sim):
    assert sim.run_until("Startup complete", 5000)
    slow = control_socket(sim)
    # Each request is answered with about as many bytes as it has; the client reads none.
    request = ("x" * 4000 + "\n").encode()
    stop = threading.Event()

    def flood():
        try:
            while not stop.is_set():
                slow.sendall(request)
        except OSError:
            pass  # closed by the simulator

    t = threading.Thread(target=flood, daemon=True)
    t.start()
    try:
        for _ in range(20):
            assert sim.command("status", timeout=10).startswith("ok ")
            time.sleep(0.05)
        # Past the bound of unread answers the connection goes: reading it ends.
        slow.setblocking(False)
        deadline = time.monotonic() + 60
        closed = False
        while time.monotonic() < deadline and not closed:
            try:
                closed = slow.recv(1 << 20) == b""
            except BlockingIOError:
                time.sleep(0.01)
            except ConnectionResetError:
                closed = True
        assert closed
    finally:
        stop.set()
        slow.close()
        t.join(10)
    assert sim.command("status").startswith("ok ")


def test_flood_during_clock_advance_is_bounded_with_one_error(tmp_path):
    # Real time, so that the advance stays in flight while the flood arrives.
    s = Sim(tmp_path)
    s.args.remove("--virtual-time")
    s.start()
    try:
        assert s.run_until("Startup complete", 5000)  # past the first boot's reset
        c = control_socket(s)
        before = rss_kib(s.proc.pid)
        c.sendall(b"clock advance 1500\n")
        chunk = b"y" * (1 << 20)
        for _ in range(48):
            c.sendall(chunk)
        c.sendall(b"\nstatus\n")
        c.shutdown(socket.SHUT_WR)
        lines = read_lines_to_end(c)
        c.close()
        assert len(lines) == 3, [line[:80] for line in lines]
        assert lines[0] == "ok"
        assert lines[1] == "error: line too long"
        assert lines[2].startswith("ok boots=")
        assert rss_kib(s.proc.pid) - before < 16 * 1024
    finally:
        assert s.stop() == 0


def test_half_closed_client_gets_every_answer(sim):
    c = control_socket(sim)
    c.sendall(b"status\nclock advance 10\n")
    c.shutdown(socket.SHUT_WR)
    lines = read_lines_to_end(c)
    c.close()
    assert len(lines) == 2, lines
    assert lines[0].startswith("ok boots=")
    assert lines[1] == "ok"
    # As a shell user would ask.
    r = subprocess.run(["socat", "-", "UNIX-CONNECT:" + os.path.join(sim.board, SOCKET)],
                       input=b"status\n", capture_output=True, timeout=30)
    assert r.stdout.startswith(b"ok boots="), r


def test_non_finite_and_out_of_range_arguments_get_the_usage(sim):
    rows = {
        "clock": ["clock advance nan", "clock advance inf", "clock advance -1", "clock advance 1e3",
                  "clock advance 99999999999999999999"],
        "run-until": ["run-until x nan", "run-until x inf", "run-until x 4294967296"],
        "sd": ["sd fail crc nan", "sd fail crc inf", "sd fail timeout 99999999999999999999"],
        "battery": ["battery temp nan", "battery temp inf", "battery temp -inf", "battery temp 1e39",
                    "battery temp 400", "battery mv 70000", "battery current nan"],
        "charger": ["charger temp nan", "charger temp infinity", "charger temp -300",
                    "charger current 1e9"],
        "lux": ["lux nan 1", "lux 1 65536"],
        "vbus": ["vbus 1 nan", "vbus 1 99999999"],
    }
    for name, lines in rows.items():
        for line in lines:
            assert sim.command(line).startswith("error: usage: %s" % name), line
    assert sim.command("status").startswith("ok ")


def test_second_simulator_on_one_folder_exits_1_and_touches_nothing(tmp_path):
    first = Sim(tmp_path).start()
    try:
        assert first.run_until("Startup complete", 5000)
        entries = sorted(os.listdir(first.board))
        second = subprocess.run(first.args, capture_output=True, timeout=30)
        assert second.returncode == 1
        assert b"is in use by another simulator" in second.stderr
        assert sorted(os.listdir(first.board)) == entries
        assert first.command("status").startswith("ok ")
        # The lock outlives a reset of the first one.
        first.restart("reset")
        again = subprocess.run(first.args, capture_output=True, timeout=30)
        assert again.returncode == 1, again.stderr
        assert first.command("status").startswith("ok ")
    finally:
        assert first.stop() == 0


def test_directory_in_place_of_bkpsram_exits_1_with_its_path(tmp_path):
    s = Sim(tmp_path).start()
    assert s.run_until("Startup complete", 5000)
    assert s.stop() == 0
    path = os.path.join(s.board, "bkpsram.bin")
    os.remove(path)
    os.mkdir(path)
    r = subprocess.run(Sim(tmp_path, fresh=False).args, capture_output=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr.count(("cannot open %s: Is a directory" % path).encode()) == 1, r.stderr
    assert os.path.isdir(path)
    shutil.rmtree(path)
