"""Every text on both panels can be read: walked through the timer, its set-up, the applications
and settings menus, the diagnostic applications, the supervisor's warnings and the message of a
failed start, no label's text runs past what its panel shows unless it scrolls (the widgets'
own geometry, through the control socket's `gui labels`). A list row stays one line, clipped
while it is not focused. The panels' pictures are kept beside the test for a look."""

import pytest

from bench_apps import choose, show_menu
from test_device_commands import run, shell
from test_usb_shell import shell_up
from zsim import Sim, apps_menu_rows

WRAP, DOT, SCROLL, CIRCULAR, CLIP = range(5)
CENTER, RIGHT = 2, 3
# Applications with a screen of their own, opened from the applications menu; their figures
# settle within a second and a half.
DIAGNOSTICS = ["Input Test", "AnimationPlayer", "Lottie Player", "Gui Test", "LightSensorTest", "FrontDisplayTest",
               "BackDisplayTest", "Canvas", "Sound", "Ble PER Test", "WiFi PER Test", "WiFi Adaptive Test", "Power"]


class Label:
    def __init__(self, field):
        parts = field.split(":")
        self.panel, self.cls = parts[0], parts[1]
        self.box, self.visible, self.content = (tuple(map(int, p.split(","))) for p in parts[2:5])
        self.natural, self.wrapped = (tuple(map(int, p.split(","))) for p in parts[5:7])
        self.mode, self.scrolls, self.align, self.row_focused = int(parts[7]), parts[8] == "1", int(parts[9]), \
            parts[10] == "1"
        self.text = bytes.fromhex(parts[11]).decode(errors="replace")

    def __repr__(self):
        return "%s %r mode %d at %s shown %s text %s" % (self.panel, self.text, self.mode, self.box, self.visible,
                                                         self.natural)


def labels(sim):
    """The shown labels, asked between two steps of the gui (it may be inside LVGL at first)."""
    for _ in range(100):
        answer = sim.command("gui labels")
        if answer != "busy":
            assert answer.startswith("ok"), answer
            return [Label(field) for field in answer.split()[1:]]
        sim.advance(1)
    raise AssertionError("the gui stayed busy")


def overruns(shown):
    """Labels whose text the panel cuts without scrolling it through."""
    bad = []
    for label in shown:
        if label.mode == CLIP and (not label.row_focused or label.cls == "menu-sublabel"):
            continue  # a row not focused, and a menu row's sub-text, are clipped on purpose
        scrolling = label.mode in (SCROLL, CIRCULAR) and label.scrolls
        width, height = label.wrapped if label.mode in (WRAP, DOT) else label.natural
        cx1, cy1, cx2, _ = label.content
        x1 = cx1
        if label.align == CENTER:
            x1 += (cx2 - cx1 + 1 - width) // 2
        elif label.align == RIGHT:
            x1 = cx2 - width + 1
        vx1, vy1, vx2, vy2 = label.visible
        if not scrolling and (x1 < vx1 or x1 + width - 1 > vx2):
            bad.append(label)
        elif label.mode in (WRAP, DOT) and label.wrapped[1] > label.natural[1] and (cy1 < vy1 or cy1 + height - 1 > vy2):
            bad.append(label)  # wrapped into lines the panel does not show
    return bad


class Walk:
    def __init__(self, sim, tmp_path):
        self.sim, self.folder, self.seen, self.bad = sim, tmp_path, 0, []

    def look(self, where):
        self.sim.advance(300)
        for panel in ("front", "back"):
            self.sim.ok("snapshot %s %s" % (panel, self.folder / ("%02d-%s-%s.png" % (self.seen, where, panel))))
        self.seen += 1
        self.bad += [(where, label) for label in overruns(labels(self.sim))]

    def rows(self, where, count):
        """Every row of the focused list, Up from the first."""
        for row in range(count):
            self.look("%s-%d" % (where, row))
            self.sim.ok("encoder 1")
            self.sim.advance(100)


@pytest.fixture
def walk(sim, tmp_path):
    assert sim.run_until("Starting Vimo", 8000)
    sim.advance(600)
    return Walk(sim, tmp_path)


def test_the_timer_and_the_menus(walk):
    sim = walk.sim
    walk.look("timer")
    for step in ("encoder 1", "key ok tap", "key ok tap"):  # SETUP, then its Timer list
        sim.ok(step)
        sim.advance(400)
    walk.rows("setup", 8)
    sim.ok("switch 3")
    assert sim.run_until("Starting AppsMenu", 1000)
    walk.rows("apps", len(apps_menu_rows()))
    sim.ok("switch 4")
    assert sim.run_until("Starting Settings", 2000)
    walk.rows("settings", 8)
    assert not walk.bad, walk.bad


def test_the_diagnostic_applications(walk):
    sim = walk.sim
    assert set(DIAGNOSTICS) <= set(apps_menu_rows())
    show_menu(sim)
    for name in DIAGNOSTICS:
        choose(sim, name)
        sim.advance(1500)
        walk.look(name.replace(" ", ""))
        if name == "Power":  # its figures, behind the third row
            for step in ("encoder 1", "encoder 1", "key ok tap"):
                sim.ok(step)
                sim.advance(200)
            sim.advance(1000)
            walk.look("PowerInfo")
        # A reset leaves each one's own way out aside; the switch stays at the menu.
        sim.restart("reset")
        assert sim.run_until("Starting AppsMenu", 8000)
        sim.advance(300)
    assert not walk.bad, walk.bad


def test_the_supervisor_warnings(walk):
    sim = walk.sim
    # The first reading of the battery, a second after the start, finds it critical.
    sim.ok("battery mv 3050")
    assert sim.run_until("Battery critical warning received", 5000, settle_ms=0)
    sim.advance(1500)
    walk.look("battery-critical")
    sim.restart("power-cut")
    assert sim.run_until("Starting Vimo", 8000)
    sim.ok("vbus 1")
    sim.advance(500)
    sim.ok("battery absent")
    assert sim.run_until("Battery not present warning received", 3000)
    walk.look("battery-absent")
    sim.restart("power-cut")
    assert sim.run_until("Starting Vimo", 8000)
    sim.ok("radio fault no-answer")
    assert sim.run_until("Intercom error received: ", 20000)
    walk.look("link-error")
    assert not walk.bad, walk.bad


def test_a_label_is_never_read_with_the_box_of_its_old_text(sim):
    """The battery's figure changes from 0 to its first reading a second after the start. Looked
    at every simulated millisecond, its box holds its text each time: `gui labels` answers busy
    while a changed text waits for its layout."""
    assert sim.run_until("Starting Vimo", 8000)
    figures = set()
    for _ in range(1000):
        battery = [label for label in labels(sim) if label.panel == "back" and label.box[1] >= 70]
        assert len(battery) == 1 and not overruns(battery), battery
        figures.add(battery[0].text)
        sim.advance(1)
    assert len(figures) > 1, figures  # the change was looked at


def test_a_blank_card_warning(tmp_path):
    sim = Sim(tmp_path, extra_args=["--blank-card"]).start()
    try:
        assert sim.run_until("No partitions found", 8000)
        walk = Walk(sim, tmp_path)
        walk.look("no-partitions")
        assert not walk.bad, walk.bad
    finally:
        sim.stop()


def test_the_message_of_a_failed_start(tmp_path):
    sim = Sim(tmp_path, usb=True).start()
    try:
        shell_up(sim)
        walk = Walk(sim, tmp_path)
        with shell(sim) as conn:
            assert run(conn, "loader open No_such_application_with_a_long_name") == ""
        assert sim.run_until("Starting Message", 5000)
        walk.look("message")
        assert not walk.bad, walk.bad
    finally:
        sim.stop()
