"""The control protocol's bad input, serial fault injection and the simulator's exit statuses."""

import subprocess

import pytest

from zsim import SIM, Sim


def test_bad_commands_answer_error_and_keep_connection(sim):
    for line in ("no-such-command", "clock advance soon", "run-until 100", "status now",
                 "serial usart9 line", "serial usart6 error gremlins"):
        assert sim.command(line).startswith("error:"), line
    assert sim.command("status").startswith("ok ")


def test_console_line_is_230400_8n1(sim):
    assert sim.run_until("Startup complete", 5000)
    # 160 MHz / 694 = 230548 baud, within a terminal's tolerance of 230400.
    assert sim.ok("serial usart6 line") == "ok baud=230548 format=8N1 enabled=1"


def test_run_until_times_out(sim):
    assert sim.run_until("Startup complete", 5000)
    before = int(sim.status()["time-ms"])
    assert not sim.run_until("never shown", 250)
    assert int(sim.status()["time-ms"]) - before >= 250


def test_injected_line_error_leaves_the_console_running(sim):
    assert sim.run_until("Startup complete", 5000)
    line = sim.ok("serial usart6 line")
    for error in ("frame", "noise", "parity", "overrun"):
        assert sim.command("serial usart6 error " + error) == "ok"
    sim.advance(10)
    assert sim.command("status").startswith("ok ")
    # A line error never stops the port: its set-up is kept and the log goes on, whole.
    assert sim.ok("serial usart6 line") == line
    before = sim.console_mark()
    sim.ok("vbus pd 5v9v")
    assert sim.run_until("USB PD Mode: 9.000V 3.000A", 3000)
    after = sim.console()[before:]
    assert b"Initializing USB PD" in after
    assert b"\x00" not in after and b"\xff" not in after


def test_bad_option_exits_2_with_one_line_naming_it(tmp_path):
    for args, named in ((["--no-such-option"], b"--no-such-option"), (["--board"], b"--board"),
                        (["--console", "tty"], b"tty"), (["stray"], b"stray"), (["--fresh=1"], b"--fresh"),
                        (["--blank-card"], b"--blank-card"), (["--fre"], b"--fre"), (["-x"], b"-x"),
                        (["--rng-seed", "-1"], b"-1"), (["--rng-seed", "2" * 20], b"2" * 20)):
        r = subprocess.run([SIM, *args], capture_output=True, timeout=30)
        assert r.returncode == 2, args
        assert r.stderr.count(b"\n") == 1 and named in r.stderr, (args, r.stderr)
        assert r.stdout == b""


def test_help_and_version(tmp_path):
    import re
    for flag in ("--help", "-h"):
        r = subprocess.run([SIM, flag], capture_output=True, timeout=30)
        assert r.returncode == 0 and r.stderr == b"", flag
        lines = r.stdout.decode().splitlines()
        assert lines[0] == "usage: zelkora-sim [options]"
        # Each option's text starts in one column, continuation lines too.
        columns = {len(m.group(1)) for m in (re.match(r"(  (--\S+( \S+)?)? +)\S", line) for line in lines[1:])}
        assert len(columns) == 1, r.stdout.decode()
        assert any(line.lstrip().startswith("--version") for line in lines)
    r = subprocess.run([SIM, "--version"], capture_output=True, timeout=30)
    assert r.returncode == 0
    assert re.fullmatch(rb"zelkora-sim firmware \S+ \(commit [0-9a-f]{8}(-dirty)?, branch \S+, "
                        rb"built \d{4}-\d\d-\d\d, target 31, \S+\)\n", r.stdout), r.stdout


def test_help_lists_every_command_and_gives_each_ones_synopsis(sim):
    answer = sim.ok("help")
    names = answer.split()[1:]
    assert names == sorted(names)
    for name in ("clock", "reset", "power-cut", "status", "help", "key", "switch", "snapshot", "usb", "sd", "wifi",
                 "battery"):
        assert name in names, name
    for name, synopsis in [("clock", "clock run|hold|advance MS"), ("reset", "reset"),
                           ("vbus", "vbus 0|1 [MV] | pd PROFILE [cc2]"), ("help", "help [COMMAND]")]:
        assert sim.ok("help " + name) == "ok " + synopsis
    assert sim.command("help nosuch") == "error: unknown command nosuch"
    assert sim.command("help clock reset") == "error: usage: help [COMMAND]"


def test_counters_follow_what_the_core_did(sim):
    assert sim.run_until("Startup complete", 5000)

    def counters():
        return {k: int(v) for k, v in (f.split("=") for f in sim.ok("counters").split()[1:])}

    before = counters()
    sim.advance(1000)
    after = counters()
    assert after["time-ns"] - before["time-ns"] >= 1000 * 1000 * 1000
    # The idle device still ticks, switches tasks and scans the front matrix through the GPDMA.
    for name in ("events", "interrupts", "switches", "dma-bursts"):
        assert after[name] > before[name], name
    assert after["radio-exchanges"] >= before["radio-exchanges"]
    assert sim.command("counters now").startswith("error: usage")


def test_relative_paths_are_from_the_working_directory(tmp_path):
    s = Sim(tmp_path).start()
    try:
        assert s.run_until("Startup complete", 5000)
        s.restart("reset")  # the working directory outlives the re-exec
        s.ok("snapshot front front.png")
        s.ok("audio capture start capture.wav")
        s.ok("audio capture stop")
        for name in ("front.png", "capture.wav"):
            assert (tmp_path / name).is_file() and not (tmp_path / "board" / name).exists(), name
        assert (tmp_path / "board" / "control.sock").exists()
    finally:
        s.stop()


def test_process_keeps_its_name_across_a_reset(tmp_path):
    s = Sim(tmp_path).start()
    try:
        assert s.run_until("Startup complete", 5000)
        s.restart("reset")
        with open("/proc/%d/comm" % s.proc.pid) as comm:
            assert comm.read().strip() == "zelkora-sim"
    finally:
        s.stop()


def test_sigterm_powers_off(tmp_path):
    s = Sim(tmp_path).start()
    assert s.run_until("Startup complete", 5000)
    assert s.stop() == 0


def test_console_on_a_pty(tmp_path):
    import os
    import re
    import select
    import time

    s = Sim(tmp_path, extra_args=("--console", "pty")).start()
    try:
        deadline = time.monotonic() + 10
        while b"console: " not in s.stderr() and time.monotonic() < deadline:
            time.sleep(0.02)
        m = re.search(rb"console: (\S+)\n", s.stderr())
        assert m, s.stderr()
        pty = os.open(m.group(1), os.O_RDWR | os.O_NOCTTY)
        assert s.run_until("Startup complete", 5000)
        text = b""
        while select.select([pty], [], [], 0.5)[0]:
            text += os.read(pty, 4096)
        os.close(pty)
        assert b"Startup complete\r\n" in text
        assert s.console() == b""
    finally:
        assert s.stop() == 0


@pytest.mark.parametrize("halt_wait", [False, True])
def test_a_crash_says_how_it_ends(tmp_path, halt_wait):
    import signal
    import time
    from test_usb_shell import PROMPT, connect, read_until, shell_up
    s = Sim(tmp_path, usb=True, extra_args=["--halt-wait"] if halt_wait else []).start()
    try:
        shell_up(s)
        # While the sound plays, a DMA error halts the firmware with its crash report. The clock
        # follows the host here, so a slow host may let a sound end first: start it again.
        with connect(s) as conn:
            assert read_until(conn, PROMPT).endswith(PROMPT)
            for _ in range(20):
                conn.sendall(b"audio start /ext/audio/test.snd\r")
                assert read_until(conn, PROMPT, timeout=60).endswith(PROMPT)
                if s.command("audio dma-error data-transfer") == "ok":
                    break
            else:
                raise AssertionError("the sound never started")
        if not halt_wait:
            assert s.wait_exit() == 3
            assert (b"zelkora-sim: exiting with status 3: the firmware crashed and the board halted "
                    b"(--halt-wait keeps it halted for a debugger)\n") in s.stderr()
            assert b"attach a debugger" not in s.stderr()
            return
        deadline = time.monotonic() + 30
        while b"attach a debugger" not in s.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert b"halted; attach a debugger to process %d" % s.proc.pid in s.stderr()
        assert s.proc.poll() is None and b"exiting with status" not in s.stderr()
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait(timeout=30)
    finally:
        if s.proc.poll() is None:
            s.stop()
