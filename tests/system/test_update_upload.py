"""POST /api/update through the USB network's forward: a signed bundle from the update-bundle tool
is accepted, the device resets only once the reply is out and the connection closed, and enters
the stage; refused bodies and names leave the card as it was."""

import io
import os
import socket
import subprocess
import tarfile
import time

import requests

from test_update import assert_stage_entered, card_file, make_bundle, stage_bytes
from test_web import serving
from zsim import host_seconds

USB_NETWORK = True
LIMIT = 41943040
ACCEPTED = b'{"result":"OK","message":"Update accepted. System will reboot."}\n'


def tar_of(members):
    """A tar holding members (name -> bytes) in order; a name ending in "/" is a folder."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name.rstrip("/"))
            if name.endswith("/"):  # a folder
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
                continue
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def upload(base, body, name="pkg"):
    url = base + "/api/update" + ("?name=" + name if name is not None else "")
    return requests.post(url, data=body, timeout=host_seconds(300))


def listing(base, path):
    reply = requests.get(base + "/api/storage/list", params={"path": path}, timeout=host_seconds(120))
    return sorted(e["name"] for e in reply.json()["list"]) if reply.status_code == 200 else None


def raw_request(sim, head, body=b""):
    conn = socket.create_connection(("127.0.0.1", sim.http_port), timeout=host_seconds(30))
    conn.sendall(head + body)
    return conn


def read_reply(conn):
    """Everything until the device closes the connection."""
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk


def test_accepted_upload_resets_after_the_close_and_enters_the_stage(sim, tmp_path):
    stage = stage_bytes(10000, seed=5)
    bundle = tar_of(make_bundle(tmp_path, stage))
    base = serving(sim)
    boots = int(sim.status()["boots"])
    head = (b"POST /api/update?name=pkg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(bundle))
    conn = raw_request(sim, head, bundle)
    # The whole reply arrives before the device closes the connection and resets.
    reply = read_reply(conn)
    conn.close()
    assert reply.startswith(b"HTTP/1.1 200 "), reply
    assert reply.endswith(b"\r\n\r\n" + ACCEPTED), reply
    sim.wait_boot(boots + 1)
    assert_stage_entered(sim, stage)
    assert card_file(sim, "/ext/.sys_update.txt") == b"/ext/update/pkg/update.json"
    assert card_file(sim, "/ext/update/pkg/stage.bin") == stage
    assert card_file(sim, "/ext/update/upload.tar") is None


def test_curl_upload_is_accepted(sim, tmp_path):
    stage = stage_bytes(3000, seed=9)
    path = os.path.join(str(tmp_path), "bundle.tar")
    with open(path, "wb") as f:
        f.write(tar_of(make_bundle(tmp_path, stage)))
    base = serving(sim)
    boots = int(sim.status()["boots"])
    curl = subprocess.run(["curl", "-s", "--data-binary", "@" + path, base + "/api/update?name=fw"],
                          capture_output=True, timeout=host_seconds(120))
    assert curl.stdout == ACCEPTED
    sim.wait_boot(boots + 1)
    assert_stage_entered(sim, stage)


def test_refused_before_any_byte_is_stored(sim):
    base = serving(sim)
    before = listing(base, "/ext")
    conn = raw_request(sim, b"POST /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (LIMIT + 1))
    reply = read_reply(conn)
    conn.close()
    assert reply.startswith(b"HTTP/1.1 413 ") and reply.endswith(b'{"error":"Payload Too Large"}\n'), reply
    for name in ("../x", "a/b", "..", ".", "a%5Cb", "n" * 40):
        got = upload(base, b"x" * 1024, name=name)
        assert (got.status_code, got.content) == (400, b'{"error":"Bad Request"}\n'), name
    got = requests.post(base + "/api/update", timeout=30)
    assert (got.status_code, got.content) == (400, b'{"error":"Bad Request"}\n')
    assert listing(base, "/ext") == before
    assert sim.proc.poll() is None


def test_a_dropped_upload_leaves_nothing_and_a_second_one_waits(sim):
    base = serving(sim)
    conn = raw_request(sim, b"POST /api/update?name=cut HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000\r\n\r\n",
                       b"\0" * 50000)
    # While the first streams, another upload is turned away.
    deadline = time.monotonic() + host_seconds(30)
    while "upload.tar" not in (listing(base, "/ext/update") or []):
        assert time.monotonic() < deadline
        time.sleep(0.1)
    second = upload(base, b"x" * 1024, name="other")
    assert (second.status_code, second.content) == (503, b'{"error":"Service Unavailable"}\n')
    boots = int(sim.status()["boots"])
    conn.close()
    deadline = time.monotonic() + host_seconds(30)
    while "upload.tar" in (listing(base, "/ext/update") or []):
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert listing(base, "/ext/update") == []
    assert int(sim.status()["boots"]) == boots and sim.proc.poll() is None


def test_bundle_with_coprocessor_images_and_resources_installs(sim, tmp_path):
    files = {"--sil-fw": ("mcu.rps", b"mcu image " * 300), "--sil-radio-fw": ("nwp.rps", b"nwp image " * 500),
             "--resources": ("res.tar", b"resources " * 100), "--dfu": ("fw.dfu", b"dfu " * 50)}
    stage = stage_bytes(5000, seed=6)
    base = serving(sim)
    boots = int(sim.status()["boots"])
    got = upload(base, tar_of(make_bundle(tmp_path, stage, files=files)))
    assert (got.status_code, got.content) == (200, ACCEPTED)
    sim.wait_boot(boots + 1)
    assert_stage_entered(sim, stage)
    for name, data in files.values():
        assert card_file(sim, "/ext/update/pkg/" + name) == data, name


def test_sequential_uploads_are_never_turned_away(sim, tmp_path):
    """Each request goes out as soon as the one before it was answered: the upload's claim ends with
    its reply, not with the close that follows."""
    refused = tar_of(make_bundle(tmp_path, stage_bytes(3000), target=30))
    broken = b"\0" * 4096
    stage = stage_bytes(4000, seed=8)
    accepted = tar_of(make_bundle(tmp_path, stage))
    base = serving(sim)
    statuses = []
    for i in range(19):
        got = upload(base, refused if i % 2 == 0 else broken)
        statuses.append(got.status_code)
    boots = int(sim.status()["boots"])
    last = upload(base, accepted)
    statuses.append(last.status_code)
    assert 503 not in statuses, statuses
    assert statuses == [400] * 19 + [200], statuses
    sim.wait_boot(boots + 1)
    assert_stage_entered(sim, stage)


def test_reset_follows_the_reply_when_the_client_keeps_the_connection(sim, tmp_path):
    stage = stage_bytes(3000, seed=4)
    bundle = tar_of(make_bundle(tmp_path, stage))
    serving(sim)
    boots = int(sim.status()["boots"])
    head = b"POST /api/update?name=pkg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(bundle)
    conn = raw_request(sim, head, bundle)
    try:
        # Never read, never closed: the device resets all the same.
        sim.wait_boot(boots + 1)
    finally:
        conn.close()
    assert_stage_entered(sim, stage)
