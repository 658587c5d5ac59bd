"""Power cuts during POST /api/access, which rewrites the web server's settings file: after a
cut at any step the card holds the old or the new settings (in the file, or complete beside a
missing file), the volume passes fsck, and the next boot serves the old or the new mode. Settings
files left only in their complete rewrite, as a cut inside the replace leaves them, are taken."""

import json
import os

from powercut import Campaign, card_file, sound, steps
from test_wifi import settings as wifi_settings
from zsim import Sim, put_on_card

FOLDER = "/ext/apps_data/web_server/"
OLD = {"mode": "key", "key_valid": True}
NEW = {"mode": "enabled", "key_valid": True}
CUTS = 70


def stored_mode(image):
    """The mode the card holds for the next boot: the file's, or its complete rewrite's."""
    text = card_file(image, FOLDER + "access.json")
    if text is None:
        text = card_file(image, FOLDER + "access.json.tmp")
    assert text is not None, "neither the settings nor their rewrite"
    return json.loads(text)["access_mode"]


def test_access_change_survives_a_cut_at_any_step(tmp_path):
    run = Campaign(tmp_path)
    post = lambda body: run.http("POST", "/api/access", body)  # noqa: E731
    start = lambda: run.send_http(b"mode=enabled&key=wxyz")  # noqa: E731
    try:
        assert post(b"mode=key&key=abcd") == (200, b'{"result":"OK"}\n')
        took = run.duration(start, run.http_done)
        assert run.pending.startswith(b"HTTP/1.1 200"), run.pending
        for at in steps(took, CUTS):
            assert post(b"mode=key&key=abcd")[0] == 200
            run.cut(start, at)
            image = run.frozen_card()
            code, report = run.fsck(image)
            assert sound(code, report), (at, report)
            assert stored_mode(image) in (1, 2), at
            run.up()
            status, body = run.http("GET", "/api/access")
            assert status == 200 and json.loads(body) in (OLD, NEW), (at, body)
    finally:
        run.stop()


def test_settings_left_only_in_their_rewrite_are_served_after_the_cut(tmp_path):
    """The state of a cut between the replace's removal and its rename, made on the card."""
    Sim(tmp_path).start().stop()
    rewrite = tmp_path / "access.json.tmp"
    rewrite.write_bytes(b'{"access_mode": 2, "access_key": "abcd"}')
    put_on_card(os.path.join(str(tmp_path), "board"), rewrite, FOLDER + "access.json.tmp")
    run = Campaign(tmp_path, fresh=False)
    try:
        status, body = run.http("GET", "/api/access")
        assert status == 200 and json.loads(body) == OLD, body
        assert b"access.json: taken from its interrupted rewrite" in run.sim.console()
    finally:
        run.stop()


def test_wifi_settings_left_only_in_their_new_file_join_after_the_cut(tmp_path):
    """The Wi-Fi settings as a cut inside their save's replace leaves them: the credentials hold."""
    Sim(tmp_path).start().stop()
    new = tmp_path / "settings.json.new"
    new.write_bytes(json.dumps(wifi_settings()).encode())
    put_on_card(os.path.join(str(tmp_path), "board"), new, "/ext/apps_data/wifi/settings.json.new")
    sim = Sim(tmp_path, fresh=False).start()
    try:
        assert sim.run_until("IP: 192.168.17.15", 60000)
        assert b"Settings taken from their interrupted save" in sim.console()
    finally:
        sim.stop()
