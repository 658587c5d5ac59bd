"""The loader at boot: it starts in its place of the service table and runs the start hooks
before the boot completes."""

import re

from test_boot import SERVICE_ORDER, boots


def test_debug_boot_runs_start_hooks_after_loader_starts(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.ok("nvm flag debug 1")
    sim.restart("reset")
    assert sim.run_until("All start hooks returned", 5000)
    boot = boots(sim.console())[-1]
    announced = re.findall(rb"\[D\]\[SvcStartup\] \x1b\[0mStarting service (\w+)\r\n", boot)
    assert b"LoaderSrv" in announced
    assert announced == [name for name in SERVICE_ORDER if name in announced]
    executing = boot.index(b"[I][Loader] \x1b[0mExecuting system start hooks\r\n")
    returned = boot.index(b"[I][Loader] \x1b[0mAll start hooks returned\r\n")
    assert boot.index(b"Starting service LoaderSrv") < executing < returned
