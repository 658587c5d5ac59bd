"""The trusted update key follows ZELKORA_UPDATE_KEY: the firmware's key rule (cmake/update_key.cmake)
in a small build of its own, whose program checks manifest signatures with the generated key
source. Replacing the key file and building again makes the new key's bundles pass and the old
key's fail; a named key that is missing stops the configure, and the build, with its path."""

import os
import shutil
import subprocess

import pytest

from test_update import BUNDLE_TOOL, make_bundle, stage_bytes

SOURCE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.join(SOURCE, "update_key_build")
REPO = os.path.dirname(os.path.dirname(SOURCE))
CMAKE = shutil.which("cmake") or "/usr/bin/cmake"


def configure(build, key=None):
    args = [CMAKE, "-S", PROJECT, "-B", str(build), "-G", "Ninja", "-DZELKORA_SOURCE_DIR=" + REPO,
            "-DUPDATE_BUNDLE_TOOL=" + os.path.abspath(BUNDLE_TOOL)]
    if key is not None:
        args.append("-DZELKORA_UPDATE_KEY=" + str(key))
    return subprocess.run(args, capture_output=True, timeout=120)


def build_it(build):
    return subprocess.run([CMAKE, "--build", str(build)], capture_output=True, timeout=300)


def keygen(path):
    subprocess.run([BUNDLE_TOOL, "keygen", str(path)], check=True, capture_output=True, timeout=60)


def accepts(build, folder, key):
    """Whether the built program trusts a bundle made with `key`."""
    members = make_bundle(folder, stage_bytes(1000), key=str(key))
    manifest = os.path.join(str(folder), "update.json")
    for name in ("update.json", "update.json.sig"):
        with open(os.path.join(str(folder), name), "wb") as f:
            f.write(members[name])
    return subprocess.run([os.path.join(str(build), "check_manifest"), manifest], timeout=60).returncode == 0


@pytest.fixture
def keys(tmp_path):
    first, second = tmp_path / "first.pem", tmp_path / "second.pem"
    keygen(first)
    keygen(second)
    return first, second


def test_a_replaced_key_is_trusted_after_the_rebuild_and_the_old_one_no_more(tmp_path, keys):
    first, second = keys
    key = tmp_path / "signing.pem"
    shutil.copyfile(first, key)
    build = tmp_path / "build"
    assert configure(build, key).returncode == 0
    assert build_it(build).returncode == 0
    assert accepts(build, tmp_path, first) and not accepts(build, tmp_path, second)
    shutil.copyfile(second, key)
    os.utime(key, (os.stat(key).st_mtime + 2,) * 2)  # newer than the first build, whatever the clock's grain
    rebuilt = build_it(build)
    assert rebuilt.returncode == 0, rebuilt.stdout
    assert b"Trusted update key from " + str(key).encode() in rebuilt.stdout
    assert accepts(build, tmp_path, second) and not accepts(build, tmp_path, first)


def test_a_named_key_that_is_missing_stops_the_configure_and_the_build(tmp_path, keys):
    missing = tmp_path / "nowhere" / "signing.pem"
    result = configure(tmp_path / "build", missing)
    assert result.returncode != 0
    # CMake wraps its message: the words count, not the line breaks.
    said = b" ".join(result.stderr.split())
    assert ("ZELKORA_UPDATE_KEY: no update key file at %s" % missing).encode() in said, result.stderr
    assert not missing.exists()

    key = tmp_path / "signing.pem"
    shutil.copyfile(keys[0], key)
    build = tmp_path / "gone"
    assert configure(build, key).returncode == 0
    os.remove(key)
    result = build_it(build)
    assert result.returncode != 0
    assert str(key).encode() in result.stdout + result.stderr
    assert not key.exists()


def test_the_development_key_is_made_when_missing(tmp_path):
    build = tmp_path / "build"
    assert configure(build).returncode == 0
    assert build_it(build).returncode == 0
    dev_key = build / "keys" / "update_dev_key.pem"
    assert dev_key.exists()
    assert accepts(build, tmp_path, dev_key)
