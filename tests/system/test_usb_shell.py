"""The TCP shell through the USB network: a raw TCP client on the simulator's slirp forward of
port 23 reaches the device as the PC that holds the first lease."""

import os
import pty
import select
import shutil
import socket
import subprocess
import time

import pytest

from zsim import host_seconds

USB_NETWORK = True

PROMPT = b">: "


def shell_up(sim):
    assert sim.run_until("All start hooks returned", 5000)
    # Outside flows need the clock to follow the host.
    assert sim.ok("clock run") == "ok"
    deadline = time.time() + host_seconds(20)
    while b"usb host: device enumerated" not in bytes(sim._err) and time.time() < deadline:
        time.sleep(0.05)
    assert b"usb host: device enumerated" in bytes(sim._err), sim.stderr()


def connect(sim):
    return socket.create_connection(("127.0.0.1", sim.shell_port), timeout=host_seconds(10))


def read_until(conn, marker, timeout=10):
    data = b""
    deadline = time.time() + host_seconds(timeout)
    while marker not in data and time.time() < deadline:
        conn.settimeout(max(0.05, deadline - time.time()))
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data


def closed(conn, timeout=10):
    conn.settimeout(host_seconds(timeout))
    try:
        while conn.recv(4096):
            pass
        return True
    except (socket.timeout, ConnectionResetError):
        return False


def test_shell_session_over_usb(sim):
    shell_up(sim)
    with connect(sim) as conn:
        greeting = read_until(conn, PROMPT)
        assert b"Command Line Interface" in greeting and greeting.endswith(PROMPT)
        conn.sendall(b"echo hi\r")
        assert b"\r\nhi\r\n" in read_until(conn, PROMPT)
        conn.sendall(b"nosuchcommand\r")
        assert b"could not find command `nosuchcommand`" in read_until(conn, PROMPT)
        conn.sendall(b"ech\t")
        assert b"echo" in read_until(conn, b"echo", timeout=5)
        conn.sendall(b"\x03")
        read_until(conn, PROMPT, timeout=2)
        conn.sendall(b"exit\r")
        assert closed(conn)


def test_line_ends_of_nc_telnet_and_terminals(sim):
    """CR, LF, CR LF and CR NUL are each one Enter; Telnet's interrupt stops a command; what a
    client sends before the greeting is kept."""
    shell_up(sim)
    with connect(sim) as conn:
        conn.sendall(b"echo early\r\n")
        assert b"\r\nearly\r\n" in read_until(conn, b"early\r\n\r\n" + PROMPT)
        for end in (b"\r", b"\n", b"\r\n", b"\r\0"):
            conn.sendall(b"echo a" + end + b"echo b" + end + b"echo end\r")
            out = read_until(conn, b"end\r\n\r\n" + PROMPT)
            assert out.endswith(b"end\r\n\r\n" + PROMPT), (end, out)
            assert out.count(PROMPT) == 3, (end, out)
        conn.sendall(b"log\r\n")
        assert b"Press CTRL+C to stop" in read_until(conn, b"Press CTRL+C to stop...\r\n")
        conn.sendall(b"\xff\xf4")  # IAC IP
        conn.sendall(b"echo after\r\n")
        assert b"\r\nafter\r\n" in read_until(conn, b"after\r\n\r\n" + PROMPT)


IAC, WILL, WONT, DO, DONT, IP = 255, 251, 252, 253, 254, 244
ECHO, SGA, TIMING_MARK = 1, 3, 6


def telnet(*codes):
    return bytes(codes)


def test_telnet_interrupt_during_top_and_the_session_goes_on(sim):
    """The bytes `telnet` sends for Ctrl-C in line mode (IAC IP, IAC DO TIMING-MARK): the command
    stops, the mark is answered after its last output (telnet shows nothing until then), the
    server's offers go out with it, and the next line is shown once."""
    shell_up(sim)
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"top\r\n")
        assert b"Threads: " in read_until(conn, b"Threads: ")
        conn.sendall(telnet(IAC, IP, IAC, DO, TIMING_MARK))
        mark = telnet(IAC, WILL, TIMING_MARK)
        out = read_until(conn, mark + b"\r\n" + PROMPT)
        interrupted, after_mark = out.split(mark, 1)
        assert interrupted.endswith(telnet(IAC, WILL, ECHO, IAC, WILL, SGA)), interrupted[-200:]
        assert interrupted.count(bytes([IAC])) == 2
        assert after_mark == b"\r\n" + PROMPT  # the prompt comes after the mark: telnet shows it
        conn.sendall(telnet(IAC, DO, ECHO, IAC, DO, SGA, IAC, WILL, 24))  # accepts, offers a terminal type
        assert read_until(conn, telnet(IAC, DONT, 24), timeout=5) == telnet(IAC, DONT, 24)
        conn.sendall(b"echo after\r\0")
        out = read_until(conn, b"after\r\n\r\n" + PROMPT)
        assert out.count(b"echo after") == 1 and out.count(b"\r\nafter\r\n") == 1, out
        assert bytes([IAC]) not in out


def test_telnet_client_under_a_pty(sim):
    """The real `telnet` on a terminal: Ctrl-C stops `top`, and `echo after` is shown once."""
    if not shutil.which("telnet"):
        pytest.skip("no telnet client (tools/setup installs it)")
    shell_up(sim)
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("telnet", ["telnet", "127.0.0.1", str(sim.shell_port)])

    def screen_until(marker, timeout=10):
        data = b""
        deadline = time.time() + host_seconds(timeout)
        while marker not in data and time.time() < deadline:
            if select.select([fd], [], [], 0.1)[0]:
                try:
                    data += os.read(fd, 4096)
                except OSError:
                    break
        return data

    try:
        assert screen_until(PROMPT).endswith(PROMPT)
        os.write(fd, b"top\r")
        assert b"Threads: " in screen_until(b"Threads: ")
        os.write(fd, b"\x03")
        assert PROMPT in screen_until(PROMPT)
        os.write(fd, b"echo after\r")
        shown = screen_until(b"after\r\n\r\n" + PROMPT)
        assert shown.count(b"echo after") == 1 and shown.count(b"\nafter\r\n") == 1, shown
        os.write(fd, b"exit\r")
        screen_until(b"closed by foreign host", timeout=5)
    finally:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)


def test_nc_sees_no_telnet_bytes(sim):
    """A raw client that never speaks Telnet is not negotiated with."""
    shell_up(sim)
    nc = subprocess.Popen(["nc", "127.0.0.1", str(sim.shell_port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        nc.stdin.write(b"echo hi\r\nuptime\r\n")
        nc.stdin.flush()
        shown, deadline = b"", time.time() + host_seconds(20)
        while b"Uptime:" not in shown and time.time() < deadline:
            if select.select([nc.stdout], [], [], 0.1)[0]:
                shown += os.read(nc.stdout.fileno(), 4096)
    finally:
        nc.kill()
        nc.wait()
    assert b"\r\nhi\r\n" in shown and b"Uptime:" in shown, shown
    assert bytes([IAC]) not in shown


def test_client_gone_mid_command_and_shells_side_by_side(sim):
    shell_up(sim)
    first, second = connect(sim), connect(sim)
    assert read_until(first, PROMPT).endswith(PROMPT)
    assert read_until(second, PROMPT).endswith(PROMPT)
    first.sendall(b"echo par")
    first.close()
    second.sendall(b"echo still here\r")
    assert b"still here\r\n" in read_until(second, PROMPT)
    second.close()
    # The device closes the client's side; a new client still gets a shell.
    with connect(sim) as third:
        assert read_until(third, PROMPT).endswith(PROMPT)


def test_iperf_through_the_slirp_forward(tmp_path):
    from zsim import Sim, free_port
    port = free_port()
    sim = Sim(tmp_path, extra_args=("--usb-forward", "%d:80,%d:23,%d:5001" % (free_port(), free_port(), port)))
    sim.start()
    try:
        shell_up(sim)
        report = subprocess.run(["iperf", "-c", "127.0.0.1", "-p", str(port), "-t", "2", "-y", "C"],
                                capture_output=True, timeout=60).stdout.decode().strip()
        assert report, "iperf gave no report"
        assert int(report.splitlines()[-1].split(",")[-1]) > 0
    finally:
        sim.stop()


def test_fifth_shell_is_refused_with_a_line(sim):
    shell_up(sim)
    shells = [connect(sim) for _ in range(4)]
    try:
        for conn in shells:
            assert read_until(conn, PROMPT).endswith(PROMPT)
        with connect(sim) as fifth:
            assert read_until(fifth, b"\r\n") == b"Too many shell connections\r\n"
            assert closed(fifth)
    finally:
        for conn in shells:
            conn.close()
    # The slots come free again once those clients are gone.
    deadline = time.time() + host_seconds(10)
    while time.time() < deadline:
        with connect(sim) as again:
            if read_until(again, PROMPT, timeout=3).endswith(PROMPT):
                return
    raise AssertionError("no shell after the others closed")
