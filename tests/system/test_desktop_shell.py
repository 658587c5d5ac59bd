"""The `loader` command and the switch keys through the TCP shell (the slirp forward of port 23):
opening applications by name through the desktop, a failed start shown by the message
application, stopping the running application, the usage, hostile names and key bursts."""

import re
import time

import pytest

from test_desktop import pixels, starts
from test_device_commands import run, shell
from test_radio_shell import wait_for
from test_usb_shell import PROMPT, read_until, shell_up
from zsim import host_seconds

USB_NETWORK = True

USAGE = ("Usage:\r\nloader <cmd> <args>\r\nCmd list:\r\n"
         "\topen <Application Name:string>\t - Open application by name\r\n"
         "\tkill\t - Kill the current application\r\n")
SWITCH_KEYS = ["InputKeyVimo", "InputKeyStatus", "InputKeyOff", "InputKeyApps", "InputKeySettings"]


def console_shows(sim, text, since=0, timeout=10):
    """Waits (host time: the shell's flow makes the clock follow it) until the console shows text."""
    deadline = time.time() + host_seconds(timeout)
    while time.time() < deadline:
        if text.encode() in sim.console()[since:]:
            return True
        time.sleep(0.02)
    return False


def debug_shell_up(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.ok("nvm flag debug 1")
    sim.restart("reset")
    shell_up(sim)
    assert console_shows(sim, "Starting Vimo")


def test_loader_opens_through_the_desktop_and_kills(sim, tmp_path):
    debug_shell_up(sim)
    with shell(sim) as conn:
        assert run(conn, "loader") == USAGE
        assert run(conn, "loader nonsense") == USAGE

        since = sim.console_mark()
        assert run(conn, "input send InputKeyStatus InputTypePress") == ""
        assert console_shows(sim, "Starting Dummy", since)
        assert console_shows(sim, "Switch interaction finished", since)

        # An unknown name: the message application shows the loader's text in front; Back on it
        # brings the switch's default again.
        since = sim.console_mark()
        assert run(conn, "loader open Foo") == ""
        assert console_shows(sim, "Starting Message", since)
        assert console_shows(sim, "with args 'Application \"Foo\" not found'", since)
        assert console_shows(sim, "Switch interaction finished", since)
        assert wait_for(lambda: any(pixels(sim, tmp_path, "front")))
        since = sim.console_mark()
        sim.ok("key back tap")
        assert console_shows(sim, "Starting Dummy", since)
        assert console_shows(sim, "Starting application 'dummy' with args 'Status'", since)

        # A name in quotes, the rest of the line as the argument, kept whole.
        since = sim.console_mark()
        assert run(conn, 'loader open "Dummy"   hi there  ') == ""
        assert console_shows(sim, "Starting application 'Dummy' with args 'hi there'", since)
        assert console_shows(sim, "Switch interaction finished", since)

        since = sim.console_mark()
        assert run(conn, "loader kill") == "App stopped successfully\r\n"
        assert console_shows(sim, "App returned: 0", since)
        # The switch's default comes 300 ms after the end: nothing runs in between.
        assert run(conn, "loader kill") == "No app running\r\n"
        assert console_shows(sim, "Starting Dummy", since)
        assert console_shows(sim, "Switch interaction finished", since)

        # A kill while the desktop's own stop is pending, and one right after it.
        since = sim.console_mark()
        conn.sendall(b"input send InputKeyOff InputTypePress\r")
        assert console_shows(sim, "Switch interaction started", since)
        conn.sendall(b"loader kill\rloader kill\r")
        assert console_shows(sim, "Starting application 'dummy' with args 'Off'", since)
        assert console_shows(sim, "Switch interaction finished", since)
        out = read_until(conn, b"never", timeout=1).decode()
        assert "Failed to stop" not in out
        assert run(conn, "echo alive") == "alive\r\n"
    assert b"Update app to support signals" not in sim.console()


@pytest.mark.parametrize("line, printed, shown", [
    ("loader open", "No application provided\r\n", None),
    ("loader open    ", "No application provided\r\n", None),
    ('loader open ""', "No application provided\r\n", None),
    ('loader open "Dummy', "No application provided\r\n", None),
    ("loader open " + "x" * 200, "", 'Application "%s" not found' % ("x" * 200)),
    ("loader open DUMMY", "", 'Application "DUMMY" not found'),
])
def test_bad_names_print_or_show_the_loaders_text(sim, line, printed, shown):
    shell_up(sim)
    assert console_shows(sim, "Starting Vimo")
    with shell(sim) as conn:
        since = sim.console_mark()
        assert run(conn, line) == printed
        if shown:
            assert console_shows(sim, "Status [3]: " + shown, since)
            assert console_shows(sim, "Starting Message", since)
        assert run(conn, "echo alive") == "alive\r\n"


def test_bursts_of_switch_keys_end_on_the_last_position(sim):
    shell_up(sim)
    assert console_shows(sim, "Starting Vimo")
    with shell(sim) as conn:
        for last in (3, 1, 2):
            since = sim.console_mark()
            burst = [SWITCH_KEYS[(last + 1 + i) % 5] for i in range(24)] + [SWITCH_KEYS[last]]
            conn.sendall(b"".join(b"input send %s InputTypePress\r" % k.encode() for k in burst) +
                         b"echo settled\r")
            assert read_until(conn, b"settled\r\n\r\n" + PROMPT, timeout=20).endswith(PROMPT)
            expected = "Starting AppsMenu" if last == 3 else "Starting Dummy"
            assert console_shows(sim, expected, since, timeout=20)
            # A second more of the device's time, whatever the host's pace, and no other start.
            sim.hold()
            sim.advance(1000)
            sim.ok("clock run")
            assert starts(sim, since)[-1] == expected
    assert b"Update app to support signals" not in sim.console()
