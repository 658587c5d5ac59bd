"""Hostile bodies for POST /api/update: broken archives, bad manifests, stages of every wrong size,
checksum and signature. Each gets its reply; the card keeps no temp archive or staging folder, the
previous pointer file stays, the device keeps running and its heap comes back."""

import json
import zlib

import requests

from test_update import make_bundle, other_key, stage_bytes
from test_update_upload import LIMIT, listing, tar_of, upload
from test_web import heap_free, serving
from test_web_storage import heap_settles

USB_NETWORK = True


def bad_bundles(tmp_path):
    """name -> (body, status, error text): bundles the device must refuse."""
    good_stage = stage_bytes(2048)
    good = make_bundle(tmp_path, good_stage)
    manifest = json.loads(good["update.json"])

    def edited(stage=good_stage, **changes):
        return tar_of({"update.json": json.dumps(dict(manifest, **changes)).encode(), "stage.bin": stage})

    def without(member):
        return tar_of({"update.json": json.dumps({k: v for k, v in manifest.items() if k != member}).encode(),
                       "stage.bin": good_stage})

    signature = manifest["updater_stage_signature"]
    flipped = bytearray(good_stage)
    flipped[1000] ^= 1
    whole = tar_of(good)
    many = tar_of({"f%05d" % i: b"" for i in range(10000)})
    invalid = "Update package validation failed: "
    cases = {
        "truncated_entry": (whole[:512 + 100], 500, "Failed to unpack update TAR."),
        "dotdot_name": (tar_of({"../evil.json": b"{}", **good}), 500, "Failed to unpack update TAR."),
        "ten_thousand_entries": (many, 500, "Failed to unpack update TAR."),
        "zeros": (b"\0" * LIMIT, 400, "Bad Request"),
        "no_manifest": (tar_of({"stage.bin": good_stage}), 400, "Bad Request"),
        "manifest_2048": (tar_of({"update.json": good["update.json"].rstrip().ljust(2048, b" "),
                                  "stage.bin": good_stage}), 400, invalid + "Manifest invalid"),
        "deep_json": (tar_of({"update.json": b"[" * 5000 + b"]" * 5000, "stage.bin": good_stage}), 400,
                      invalid + "Manifest invalid"),
        "absolute_stage": (edited(updater_stage="/ext/update/pkg/stage.bin"), 400, invalid + "Manifest invalid"),
        "dotdot_stage": (edited(updater_stage="../pkg/stage.bin"), 400, invalid + "Manifest invalid"),
        "text_version": (edited(version="1"), 400, invalid + "Outdated manifest version"),
        "target_287": (edited(target=287), 400, invalid + "Target mismatch"),
        "stage_0": (tar_of(make_bundle(tmp_path, b"")), 400, invalid + "Stage integrity error"),
        "stage_1": (tar_of(make_bundle(tmp_path, b"\x01")), 400, invalid + "Stage integrity error"),
        "stage_0x200001": (tar_of(make_bundle(tmp_path, stage_bytes(0x200001))), 400,
                           invalid + "Stage integrity error"),
        "wrong_crc": (edited(updater_stage_crc32=manifest["updater_stage_crc32"] ^ 0x80), 400,
                      invalid + "Stage integrity error"),
        "changed_stage_byte": (edited(stage=bytes(flipped), updater_stage_crc32=zlib_crc(flipped)), 400,
                               invalid + "Stage integrity error"),
        "other_key": (tar_of(make_bundle(tmp_path, good_stage, key=other_key(tmp_path))), 400,
                      invalid + "Stage integrity error"),
        "signature_of_other_stage": (edited(updater_stage_signature=json.loads(
            make_bundle(tmp_path, stage_bytes(2048, seed=3))["update.json"])["updater_stage_signature"]), 400,
            invalid + "Stage integrity error"),
        "signature_cut_short": (edited(updater_stage_signature=signature[:-2]), 400, invalid + "Stage integrity error"),
        "signature_byte_changed": (edited(updater_stage_signature=signature[:10] + ("0" if signature[10] != "0" else "1")
                                          + signature[11:]), 400, invalid + "Stage integrity error"),
        "pc_outside": (tar_of(make_bundle(tmp_path, stage_bytes(2048, pc=0x20100001))), 400,
                       invalid + "Stage integrity error"),
    }
    return cases


def zlib_crc(data):
    return zlib.crc32(bytes(data))


def test_bad_bundles_are_refused_and_leave_the_card_as_it_was(sim, tmp_path):
    cases = bad_bundles(tmp_path)
    base = serving(sim)
    pointer = b"/ext/keep/update.json"
    assert requests.post(base + "/api/storage/write", params={"path": "/ext/.sys_update.txt"}, data=pointer,
                         timeout=30).status_code == 200
    for warm_up in ("target_287", "truncated_entry"):  # first uses allocate what stays (pools, caches)
        upload(base, cases[warm_up][0])
    heap = heap_free(sim)
    for name, (body, status, error) in cases.items():
        got = upload(base, body)
        assert (got.status_code, got.json()) == (status, {"error": error}), name
        assert listing(base, "/ext/update") == [], name
        assert requests.get(base + "/api/storage/read", params={"path": "/ext/.sys_update.txt"},
                            timeout=30).content == pointer, name
    assert sim.proc.poll() is None
    assert heap_settles(sim, heap)
