"""Firmware updates from outside: bundles made by the update-bundle tool, installed from the TCP
shell, the stage loader's jump into the stage (exit status 5, stage.bin in the board folder) and
its fallbacks to a normal boot."""

import json
import os
import struct
import subprocess
import tarfile
import time
import zlib

import requests

from test_usb_shell import PROMPT, connect, read_until, shell_up
from zsim import CARDTOOL, CLOCK_MOVE_GUARD, Sim, SimError, host_seconds, put_on_card

USB_NETWORK = True
BUNDLE_TOOL = os.environ.get("ZELKORA_UPDATE_BUNDLE", "build/tools/update-bundle/update-bundle")
DEV_KEY = os.environ.get("ZELKORA_UPDATE_KEY", "build/keys/update_dev_key.pem")
RAM = 0x20000000


def stage_bytes(size=4096, sp=RAM + 0x40000, pc=RAM + 0x101, seed=1):
    """A RAM image: its vector table (stack pointer, Thumb entry), then bytes of its own."""
    body = bytes((seed * 131 + i * 7) & 0xFF for i in range(max(0, size - 8)))
    return (struct.pack("<II", sp, pc) + body)[:size]


def make_bundle(folder, stage, name="stage.bin", key=DEV_KEY, target=None, files=None):
    """The tool's bundle for stage: its members by name. files: tool option ("--sil-fw",
    "--resources"...) -> (file name, bytes), further files the manifest names."""
    stage_path = os.path.join(str(folder), name)
    with open(stage_path, "wb") as f:
        f.write(stage)
    out = os.path.join(str(folder), "bundle.tar")
    args = [BUNDLE_TOOL, "make", "--key", key, "--stage", stage_path, "--out", out]
    if target is not None:
        args += ["--target", str(target)]
    for option, (file_name, data) in (files or {}).items():
        path = os.path.join(str(folder), file_name)
        with open(path, "wb") as f:
            f.write(data)
        args += [option, path]
    subprocess.run(args, check=True, capture_output=True, timeout=60)
    with tarfile.open(out) as tar:
        return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}


def signed(folder, manifest, key=DEV_KEY):
    """The signature the tool makes for a manifest's bytes (a bundle its maker got wrong)."""
    path = os.path.join(str(folder), "resigned.json")
    with open(path, "wb") as f:
        f.write(manifest)
    subprocess.run([BUNDLE_TOOL, "sign", "--key", key, path], check=True, capture_output=True, timeout=60)
    with open(path + ".sig", "rb") as f:
        return f.read()


def other_key(folder):
    path = os.path.join(str(folder), "other.pem")
    subprocess.run([BUNDLE_TOOL, "keygen", path], check=True, capture_output=True, timeout=60)
    return path


def place(sim, tmp_path, card_folder, members):
    """Puts a bundle's members into a folder of the stopped board's card."""
    for name, data in members.items():
        host = os.path.join(str(tmp_path), "member-" + name)
        with open(host, "wb") as f:
            f.write(data)
        put_on_card(sim.board, host, card_folder + "/" + name)


def card_file(sim, path):
    got = subprocess.run([CARDTOOL, "get", os.path.join(sim.board, "card.img"), path, "-"], capture_output=True,
                         timeout=60)
    return got.stdout if got.returncode == 0 else None


def stopped_board(tmp_path):
    """A provisioned board, powered off, for cardtool to fill."""
    sim = Sim(tmp_path, usb=True).start()
    assert sim.run_until("Startup complete", 5000)
    sim.hold()
    assert sim.stop() == 0
    return Sim(tmp_path, fresh=False, usb=True)


def enter_update_boot(sim):
    """Lets the held update-mode boot run until the simulator ends; its exit status."""
    try:
        sim.command("clock advance 5000", CLOCK_MOVE_GUARD)
    except SimError:
        pass  # the jump ended the process under the command
    status = sim.wait_exit(60)
    sim.diagnostics()  # reads standard error to its end
    return status


def assert_stage_entered(sim, stage):
    status = enter_update_boot(sim)
    assert status == 5, sim.stderr()
    line = "stage entered size=%d crc=%08X sp=0x%08X pc=0x%08X" % (
        len(stage), zlib.crc32(stage), *struct.unpack("<II", stage[:8]))
    assert line.encode() in sim.stderr().split(b"\n"), sim.stderr()
    assert sim.stderr().splitlines()[-1] == (b"zelkora-sim: exiting with status 5: the firmware jumped into the loaded "
                                             b"stage, handed over in stage.bin")
    with open(os.path.join(sim.board, "stage.bin"), "rb") as f:
        assert f.read() == stage


def test_install_from_the_shell_enters_the_stage(tmp_path):
    stage = stage_bytes(6000)
    sim = stopped_board(tmp_path)
    place(sim, tmp_path, "/ext/update/pkg", make_bundle(tmp_path, stage))
    place(sim, tmp_path, "/ext/update/other", make_bundle(tmp_path, stage, target=30))
    sim.start()
    shell_up(sim)
    with connect(sim) as conn:
        assert read_until(conn, PROMPT).endswith(PROMPT)
        conn.sendall(b"update install /ext/update/other/update.json\r")
        out = read_until(conn, PROMPT)
        assert out.endswith(PROMPT)
        assert b"Installing update bundle from: /ext/update/other/update.json\r\n" in out, out
        assert b"Failed to load updater configuration: Target mismatch\r\n" in out, out
        assert sim.proc.poll() is None
        conn.sendall(b"update\r")
        assert b"Usage:\r\nupdate <917|917_ta|install> path\r\n" in read_until(conn, PROMPT)

        boots = int(sim.status()["boots"])
        conn.sendall(b"update install /ext/update/pkg/update.json\r")
        out = read_until(conn, b"Rebooting...\r\n", timeout=30)
        assert b"Updater configuration valid\r\n" in out, out
        assert b"Manifest path written to /ext/.sys_update.txt\r\n" in out, out
        assert b"Boot mode set to Update. Rebooting...\r\n" in out, out
        sim.wait_boot(boots + 1)
    assert_stage_entered(sim, stage)
    assert card_file(sim, "/ext/.sys_update.txt") == b"/ext/update/pkg/update.json"


def fallback_cases(tmp_path):
    """name -> (pointer file or None, the bundle's members): stages the loader must not enter."""
    good = stage_bytes(2048)
    signed_bundle = make_bundle(tmp_path, good)
    manifest = json.loads(signed_bundle["update.json"])

    def with_manifest(**changes):
        m = dict(manifest, **changes)
        return {"update.json": json.dumps(m).encode(), "update.json.sig": signed_bundle["update.json.sig"],
                "stage.bin": good}

    # A stage changed under its CRC, with a manifest signed anew for that CRC: only the signed
    # digest tells.
    changed = bytearray(good)
    changed[1500] ^= 0x10
    resigned = json.dumps(dict(manifest, updater_stage_crc32=zlib.crc32(bytes(changed)))).encode()
    large = json.dumps(manifest).encode().ljust(2048, b" ")

    big = stage_bytes(0x200001)
    oversize = make_bundle(tmp_path, big)
    return {
        "no_pointer": (None, {}),
        "empty_pointer": (b"", {}),
        "long_pointer": (b"/ext/update/" + b"a" * 244, {}),
        "large_manifest": (None, {"update.json": large, "update.json.sig": signed(tmp_path, large),
                                  "stage.bin": good}),
        "oversize_stage": (None, oversize),
        "crc_mismatch": (None, with_manifest(updater_stage_crc32=manifest["updater_stage_crc32"] ^ 1)),
        "unsigned": (None, {k: v for k, v in signed_bundle.items() if k != "update.json.sig"}),
        "manifest_rewritten": (None, with_manifest(update_name="other")),
        "stage_differs_from_digest": (None, {"update.json": resigned, "update.json.sig": signed(tmp_path, resigned),
                                             "stage.bin": bytes(changed)}),
        "other_key": (None, make_bundle(tmp_path, good, key=other_key(tmp_path))),
        "sp_outside_ram": (None, make_bundle(tmp_path, stage_bytes(2048, sp=0x30000000))),
    }


def test_stage_loader_falls_back_to_a_normal_boot(tmp_path):
    cases = fallback_cases(tmp_path)
    sim = stopped_board(tmp_path)
    for name, (_, members) in cases.items():
        if members:
            place(sim, tmp_path, "/ext/update/" + name, members)
    sim.start()
    try:
        assert sim.run_until("Startup complete", 5000)
        for name, (pointer, members) in cases.items():
            if pointer is None and members:
                pointer = ("/ext/update/%s/update.json" % name).encode()
            if pointer is not None:
                write_pointer(sim, pointer)
            boots = int(sim.status()["boots"])
            sim.ok("nvm boot-mode Update")
            sim.restart("reset")
            assert sim.run_until("Startup complete", 10000), name
            assert int(sim.status()["boots"]) == boots + 2, name  # one update-mode attempt, then normal
            assert b"Boot mode 0\r" in sim.console().split(b"Startup complete")[-2], name
            assert sim.proc.poll() is None, name
    finally:
        status = sim.stop()
    assert status == 0
    assert b"stage entered" not in sim.stderr()


def write_pointer(sim, pointer):
    """The pointer file, written by the running device through the storage route."""
    sim.ok("clock run")
    base = "http://127.0.0.1:%d" % sim.http_port
    deadline = time.monotonic() + host_seconds(60)
    while True:
        try:
            reply = requests.post(base + "/api/storage/write", params={"path": "/ext/.sys_update.txt"},
                                  data=pointer, timeout=host_seconds(10))
            break
        except requests.RequestException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    assert reply.json() == {"result": "OK"}
    sim.hold()
