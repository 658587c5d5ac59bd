"""The displays and the light sensor service from outside: the OLED's contrast follows the
light level, and the front matrix's snapshot."""

import struct

# The contrast the back panel gets in automatic mode for light levels 0..10.
AUTO_CONTRAST = [7, 9, 12, 16, 21, 29, 38, 51, 67, 89, 118]


def counts_for_level(level):
    """DATA0 counts (DATA1 dark) that the sensor driver reads as the middle of a level."""
    lux = 10 * 1000 ** (level / 10)
    return round(lux / (1.29 * 102.6 / 102.5696))


def oled(sim):
    fields = dict(f.split("=") for f in sim.ok("oled").split()[1:])
    return {k: int(v) for k, v in fields.items()}


def contrast_once_applied(sim, expected, max_ms=500):
    """The panel's contrast once it is `expected`, or after max_ms: the light level reaches the
    panel a few milliseconds after the sensor's sample, and a control command being served lets
    the clock follow the host's, so the sample's moment is not exact."""
    for _ in range(max_ms // 10):
        contrast = oled(sim)["contrast"]
        if contrast == expected:
            return contrast
        sim.advance(10)
    return oled(sim)["contrast"]


def test_back_panel_is_on_once_its_service_runs(sim):
    # Dark from the start, so the contrast is the darkest level however late the check comes.
    sim.ok("lux 0 0")
    assert sim.run_until("Startup complete", 5000)
    # "BackDisplaySrv" sets the panel up once the light sensor's channel exists, which waits for
    # the power service: a little after the start-up's end. The set-up turns the panel on before
    # it applies the contrast.
    for _ in range(50):
        state = oled(sim)
        if state["on"] and state["contrast"] == AUTO_CONTRAST[0]:
            break
        sim.advance(20)
    assert contrast_once_applied(sim, AUTO_CONTRAST[0]) == AUTO_CONTRAST[0]
    state = oled(sim)
    assert state["on"] == 1
    # The set-up's cleared frame arrived whole; FR runs at the panel's refresh.
    assert state["frames"] >= 1 and state["max_per_fr"] >= 1
    fr = state["fr"]
    sim.advance(100)
    assert oled(sim)["fr"] >= fr + 9


def test_back_contrast_follows_the_light_level(sim):
    assert sim.run_until("Startup complete", 5000)
    sim.ok("lux 0 0")
    sim.advance(6000)
    assert contrast_once_applied(sim, AUTO_CONTRAST[0]) == AUTO_CONTRAST[0]
    for level in range(11):
        sim.ok(f"lux {counts_for_level(level)} 0")
        # Five samples, one a second, fill the sensor's window.
        sim.advance(6000)
        assert contrast_once_applied(sim, AUTO_CONTRAST[level]) == AUTO_CONTRAST[level], level


def png_size(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour


def test_snapshots_of_both_panels(sim, tmp_path):
    assert sim.run_until("Startup complete", 5000)
    front = tmp_path / "front.png"
    back = tmp_path / "back.png"
    sim.ok(f"snapshot front {front}")
    sim.ok(f"snapshot back {back}")
    assert png_size(front) == (72, 16, 8, 2)
    assert png_size(back) == (160, 80, 8, 0)
    assert sim.command("snapshot side x").startswith("error: usage")


def front_decode(sim):
    fields = dict(f.split("=", 1) for f in sim.ok("front decode").split()[1:])
    grey = fields.pop("grey")
    values = [int(grey[i:i + 4], 16) for i in range(0, len(grey), 4)]
    return fields, values


def test_front_start_up_at_the_decoder(sim):
    # Right at the line: the first application starts drawing at once.
    assert sim.run_until("Front Display Service started", 5000, settle_ms=0)
    fields, grey = front_decode(sim)
    assert fields["powered"] == "1" and fields["operating"] == "1"
    assert fields["bad"] == "0"
    # Ten black frames each after a Vsync, the eleventh without, then the rows light.
    assert fields["events"].startswith("VFVFVFVFVFVFVFVFVFVFFR")
    assert fields["vsyncs"] == "10"
    assert len(grey) == 72 * 16 * 3 and not any(grey)


def test_supply_cycle_runs_the_start_up_again(sim):
    assert sim.run_until("Front Display Service started", 5000)
    # A still picture (the timer's screens move): the Status position's text.
    assert sim.run_until("Starting Vimo", 2000)
    sim.ok("switch 1")
    assert sim.run_until("Starting Dummy", 2000)
    sim.advance(400)
    _, shown = front_decode(sim)
    assert any(shown)
    sim.ok("supply low")
    sim.advance(100)
    fields, _ = front_decode(sim)
    assert fields["powered"] == "0"
    sim.ok("supply release")
    # Power reset (50 ms low, 50 ms high), set-up, ten black frames and the last frame again.
    sim.advance(500)
    fields, grey = front_decode(sim)
    assert fields["powered"] == "1" and fields["operating"] == "1"
    assert fields["events"].startswith("VFVFVFVFVFVFVFVFVFVFFR")
    # The eleventh completion, then the last frame (again after a light-level change).
    assert int(fields["frames"]) >= 12
    assert grey == shown
    assert sim.command("supply sideways").startswith("error: usage")


def test_a_supply_dip_during_the_start_up_ends_with_the_panel_started(sim):
    assert sim.run_until("Front Display Service started", 5000)
    sim.ok("supply low")
    sim.advance(100)
    sim.ok("supply release")
    # In the middle of the start-up that the release began.
    sim.advance(120)
    sim.ok("supply low")
    sim.ok("supply release")
    sim.advance(500)
    fields, _ = front_decode(sim)
    assert fields["powered"] == "1" and fields["operating"] == "1"
    assert fields["events"].startswith("VFVFVFVFVFVFVFVFVFVFFR")
