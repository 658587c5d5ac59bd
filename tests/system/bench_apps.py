"""Shared steps of the diagnostic applications' tests: a board with the Debug flag (the
applications show their figures on the console at Debug level too), the applications menu, and
the console's log lines by tag."""

import re

from zsim import apps_menu_rows

# tick, level, tag, text of a log line
LOG = re.compile(rb"^(\d+) \x1b\[0;3\dm\[(\w)\]\[(\w+)\] \x1b\[0m(.*)\r$")


def debug_boot(sim):
    """Boots to the timer with Debug log lines on."""
    assert sim.run_until("Startup complete", 5000)
    sim.ok("nvm flag debug 1")
    sim.restart("reset")
    assert sim.run_until("Starting Vimo", 5000)
    sim.advance(500)


def show_menu(sim):
    """The applications menu (switch at Apps), shown."""
    sim.ok("switch 3")
    assert sim.run_until("Starting AppsMenu", 1000)
    sim.advance(300)


def choose(sim, name):
    """Chooses `name` in the shown applications menu and waits for its start."""
    for _ in range(apps_menu_rows().index(name)):
        sim.ok("encoder 1")
        sim.advance(50)
    sim.ok("key ok tap")
    assert sim.run_until("Starting " + name, 2000)
    sim.advance(100)


def open_from_menu(sim, name):
    show_menu(sim)
    choose(sim, name)


def back_at_menu(sim):
    """After the application ended: the menu again, settled."""
    assert sim.run_until("Starting AppsMenu", 2000)
    sim.advance(300)


def texts(sim, tag, since=0):
    """The texts of the log lines under `tag` from console byte `since` on."""
    out = []
    for line in sim.console()[since:].split(b"\n"):
        m = LOG.match(line)
        if m and m.group(3).decode() == tag:
            out.append(m.group(4).decode(errors="replace"))
    return out


def heap_free(sim):
    return int(sim.status()["heap-free"])


# What the rest of the system may take or give between two looks at the heap (the applications
# menu's first few rebuilds settle by up to a few hundred bytes); a handle or buffer an
# application leaked per step would be more.
HEAP_DRIFT = 512
