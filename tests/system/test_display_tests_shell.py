"""The display tests, the players and the GUI test opened by name with `loader open` over the
TCP shell (the USB network's forward of port 23), with and without a file argument, driven with
`input send` and stopped with `loader kill`; a kill while the front supply is off leaves it on."""

import pytest

from test_desktop_shell import console_shows, debug_shell_up
from test_device_commands import run, shell
from test_radio_shell import wait_for

USB_NETWORK = True

KILLED = "App stopped successfully\r\n"

# The line opening the application, what its start shows in the log, keys sent then, and the
# line they give.
OPENS = {
    "back": ("loader open BackDisplayTest", "Color: 100%, Pattern: Fill", ["InputKeyOk"],
             "Color: 100%, Pattern: Fill inverted"),
    "front": ("loader open FrontDisplayTest", "Starting FrontDisplayTest", [], None),
    "anim": ("loader open AnimationPlayer", "Starting AnimationPlayer", [], None),
    "anim-path": ('loader open AnimationPlayer /ext/none.anim', "Failed to load animation", [], None),
    "lottie": ('loader open "Lottie Player"', "Starting Lottie Player", [], None),
    "lottie-path": ('loader open "Lottie Player" /ext/none.json', "Failed to load /ext/none.json", [], None),
    "gui": ('loader open "Gui Test"', "Starting Gui Test", ["InputKeyOk", "InputKeyUp"], " set: "),
}


@pytest.mark.parametrize("line, started, keys, shown", OPENS.values(), ids=OPENS.keys())
def test_opened_by_name_driven_and_killed(sim, line, started, keys, shown):
    debug_shell_up(sim)
    with shell(sim) as conn:
        since = sim.console_mark()
        assert run(conn, line) == ""
        assert console_shows(sim, started, since)
        # Keys before the application has set itself up are not its own: sent again till seen.
        for _ in range(20 if keys else 0):
            for key in keys:
                assert run(conn, "input send %s InputTypeShort" % key) == ""
            if console_shows(sim, shown, since, timeout=0.5):
                break
        if shown:
            assert console_shows(sim, shown, since)
        assert run(conn, "loader kill") == KILLED
        assert console_shows(sim, "App returned: 0", since)
        assert run(conn, "echo alive") == "alive\r\n"


def test_a_kill_while_the_front_supply_is_off_switches_it_on(sim):
    debug_shell_up(sim)

    def powered():
        return dict(f.split("=", 1) for f in sim.ok("front decode").split()[1:])["powered"]

    with shell(sim) as conn:
        since = sim.console_mark()
        assert run(conn, "loader open FrontDisplayTest") == ""
        assert console_shows(sim, "Starting FrontDisplayTest", since)
        assert run(conn, "input send InputKeyStart InputTypeLong") == ""
        assert wait_for(lambda: powered() == "0")
        assert run(conn, "loader kill") == KILLED
        assert console_shows(sim, "App returned: 0", since)
        assert wait_for(lambda: powered() == "1")
