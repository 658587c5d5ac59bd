"""Power cuts during POST /api/access, which rewrites the web server's settings file: after a
cut at any step the card holds the old or the new settings (in the file, or complete beside a
missing file), the volume passes fsck, and the next boot serves the old or the new mode."""

import json

from powercut import Campaign, card_file, steps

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
            assert code == 0, (at, report)
            assert stored_mode(image) in (1, 2), at
            run.up()
            status, body = run.http("GET", "/api/access")
            assert status == 200 and json.loads(body) in (OLD, NEW), (at, body)
    finally:
        run.stop()
