"""Hostile bodies for POST /api/update: broken archives, manifests changed after signing, foreign,
swapped, missing and unnamed files, stages of every wrong size and checksum, bad signatures. Each gets its reply; the card keeps no temp archive or staging folder, the
previous pointer file stays, the device keeps running and its heap comes back."""

import json
import zlib

import requests

from test_update import make_bundle, other_key, stage_bytes

COPROCESSOR_FILES = {"--sil-fw": ("mcu.rps", b"mcu image " * 300), "--sil-radio-fw": ("nwp.rps", b"nwp image " * 500),
                     "--resources": ("res.tar", b"resources " * 100)}
from test_update_upload import LIMIT, listing, tar_of, upload
from test_web import heap_free, serving
from test_web_hostile import heap_settles

USB_NETWORK = True


def bad_bundles(tmp_path):
    """name -> (body, status, error text): bundles the device must refuse."""
    good_stage = stage_bytes(2048)
    good = make_bundle(tmp_path, good_stage)
    manifest = json.loads(good["update.json"])
    full = make_bundle(tmp_path, good_stage, files=COPROCESSOR_FILES)
    full_manifest = json.loads(full["update.json"])

    def edited(stage=good_stage, **changes):
        """The manifest changed after signing."""
        return tar_of({"update.json": json.dumps(dict(manifest, **changes)).encode(),
                       "update.json.sig": good["update.json.sig"], "stage.bin": stage})

    def full_with(**members):
        return tar_of(dict(full, **members))

    def full_edited(members, **changes):
        rest = {k: v for k, v in full.items() if k not in members}
        return tar_of(dict(rest, **{"update.json": json.dumps(dict(full_manifest, **changes)).encode()}, **members))

    signature = good["update.json.sig"]
    flipped = bytearray(good_stage)
    flipped[1000] ^= 1
    whole = tar_of(good)
    many = tar_of({"f%05d" % i: b"" for i in range(10000)})
    invalid = "Update package validation failed: "
    manifest_invalid = invalid + "Manifest invalid"
    integrity = invalid + "Stage integrity error"
    cases = {
        "truncated_entry": (whole[:512 + 100], 500, "Failed to unpack update TAR."),
        "dotdot_name": (tar_of({"../evil.json": b"{}", **good}), 500, "Failed to unpack update TAR."),
        "ten_thousand_entries": (many, 500, "Failed to unpack update TAR."),
        "zeros": (b"\0" * LIMIT, 400, "Bad Request"),
        "no_manifest": (tar_of({"stage.bin": good_stage}), 400, "Bad Request"),
        "manifest_2048": (tar_of(dict(good, **{"update.json": good["update.json"].rstrip().ljust(2048, b" ")})),
                          400, manifest_invalid),
        "deep_json": (tar_of(dict(good, **{"update.json": b"[" * 5000 + b"]" * 5000})), 400, manifest_invalid),
        "absolute_stage": (edited(updater_stage="/ext/update/pkg/stage.bin"), 400, manifest_invalid),
        "dotdot_stage": (edited(updater_stage="../pkg/stage.bin"), 400, manifest_invalid),
        "manifest_rewritten": (edited(update_name="other"), 400, manifest_invalid),
        "version_changed": (edited(version=2), 400, manifest_invalid),
        "target_changed": (edited(target=30), 400, manifest_invalid),
        "wrong_crc": (edited(updater_stage_crc32=manifest["updater_stage_crc32"] ^ 0x80), 400, manifest_invalid),
        "no_signature": (tar_of({k: v for k, v in good.items() if k != "update.json.sig"}), 400, manifest_invalid),
        "other_key": (tar_of(make_bundle(tmp_path, good_stage, key=other_key(tmp_path))), 400, manifest_invalid),
        "signature_of_other_bundle": (tar_of(dict(good, **{"update.json.sig": make_bundle(
            tmp_path, stage_bytes(2048, seed=3))["update.json.sig"]})), 400, manifest_invalid),
        "signature_cut_short": (tar_of(dict(good, **{"update.json.sig": signature[:-2]})), 400, manifest_invalid),
        "signature_byte_changed": (tar_of(dict(good, **{"update.json.sig": signature[:10] + (
            b"0" if signature[10:11] != b"0" else b"1") + signature[11:]})), 400, manifest_invalid),
        "foreign_mcu_image_added": (tar_of({"update.json": json.dumps(dict(manifest, updater_sil_fw="evil.rps")).encode(),
                                            "update.json.sig": signature, "stage.bin": good_stage,
                                            "evil.rps": b"foreign"}), 400, manifest_invalid),
        "foreign_mcu_image_named": (full_edited({"evil.rps": b"foreign"}, updater_sil_fw="evil.rps"), 400,
                                    manifest_invalid),
        "mcu_image_swapped": (full_with(**{"mcu.rps": b"foreign image"}), 400, integrity),
        "nwp_image_swapped": (full_with(**{"nwp.rps": b"foreign stack"}), 400, integrity),
        "resource_added": (tar_of({"update.json": json.dumps(dict(manifest, updater_resources="res.tar")).encode(),
                                   "update.json.sig": signature, "stage.bin": good_stage, "res.tar": b"res"}), 400,
                           manifest_invalid),
        "named_image_missing": (tar_of({k: v for k, v in full.items() if k != "mcu.rps"}), 400, integrity),
        "unnamed_member": (tar_of(dict(good, **{"extra.bin": b"x"})), 400, manifest_invalid),
        "unnamed_member_in_a_folder": (tar_of(dict(good, **{"sub/": b"", "sub/extra.bin": b"x"})), 400, manifest_invalid),
        "target_30_signed": (tar_of(make_bundle(tmp_path, good_stage, target=30)), 400, invalid + "Target mismatch"),
        "stage_0": (tar_of(make_bundle(tmp_path, b"")), 400, integrity),
        "stage_1": (tar_of(make_bundle(tmp_path, b"\x01")), 400, integrity),
        "stage_0x200001": (tar_of(make_bundle(tmp_path, stage_bytes(0x200001))), 400, integrity),
        "changed_stage_byte": (tar_of(dict(good, **{"stage.bin": bytes(flipped)})), 400, integrity),
        "pc_outside": (tar_of(make_bundle(tmp_path, stage_bytes(2048, pc=0x20100001))), 400, integrity),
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
    for warm_up in ("target_30_signed", "truncated_entry"):  # first uses allocate what stays (pools, caches)
        upload(base, cases[warm_up][0])
    heap = heap_free(sim)
    for name, (body, status, error) in cases.items():
        got = upload(base, body)
        assert (got.status_code, got.json()) == (status, {"error": error}), name
        assert listing(base, "/ext/update") == [], name
        assert requests.get(base + "/api/storage/read", params={"path": "/ext/.sys_update.txt"},
                            timeout=30).content == pointer, name
        assert ".sys_update_pending" not in listing(base, "/ext"), name
    assert sim.proc.poll() is None
    assert heap_settles(sim, heap)
