"""Power cuts after POST /api/update answered 200 and before the reset: the backup SRAM's boot mode
is lost, the card's pending mark is not, so the next boot applies the update every time (the
stage is entered, exit status 5) and the boot after it is a normal one."""

import socket

from powercut import Campaign, card_file
from test_update import enter_update_boot, make_bundle, stage_bytes
from test_update_upload import ACCEPTED, tar_of
from zsim import host_seconds

USB_NETWORK = True
# Simulated milliseconds from the moment the client has the whole 200 to the cut; the reset comes
# 100 ms after the close (the last moments cut the update-mode boot instead).
MOMENTS = (0, 10, 60, 95, 150)


def reply_arrived(run, conn, got):
    """Moves the held clock until the accepted reply is at the client; what arrived."""
    conn.setblocking(False)
    for _ in range(20000):
        try:
            chunk = conn.recv(65536)
            got += chunk
        except BlockingIOError:
            pass
        if got.endswith(ACCEPTED):
            return got
        run.sim.advance(1)
    raise AssertionError(got)


def test_an_acknowledged_update_is_applied_after_a_power_cut(tmp_path):
    stage = stage_bytes(3000, seed=11)
    bundle = tar_of(make_bundle(tmp_path, stage))
    head = b"POST /api/update?name=pkg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(bundle)
    for after in MOMENTS:
        run = Campaign(tmp_path, fresh=after == MOMENTS[0])
        sim = run.sim
        sim.hold()
        conn = socket.create_connection(("127.0.0.1", sim.http_port), timeout=host_seconds(30))
        conn.sendall(head + bundle)
        assert reply_arrived(run, conn, b"").startswith(b"HTTP/1.1 200 ")
        if after:
            try:
                sim.advance(after)
            except Exception:  # the reset came first: its update-mode boot ended the process
                pass
        if sim.proc.poll() is None:
            sim.restart("power-cut")
            boots = int(sim.status()["boots"])
            sim.ok("clock run")
            sim.wait_boot(boots + 1)  # the boot that found the mark resets into update mode
        conn.close()
        assert enter_update_boot(sim) == 5, (after, sim.stderr()[-3000:])
        assert b"stage entered size=%d " % len(stage) in sim.stderr(), after
        with open(sim.board + "/stage.bin", "rb") as f:
            assert f.read() == stage, after
    # The update-mode boot took the mark: the next boot is a normal one.
    Campaign(tmp_path, fresh=False).stop()


def test_a_cut_upload_leaves_no_temp_archive_after_the_next_boot(tmp_path):
    run = Campaign(tmp_path)
    try:
        sim = run.sim
        sim.hold()
        conn = socket.create_connection(("127.0.0.1", sim.http_port), timeout=host_seconds(30))
        conn.sendall(b"POST /api/update?name=cut HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000\r\n\r\n" + b"\0" * 50000)
        for _ in range(5000):
            if card_file(run.frozen_card(), "/ext/update/upload.tar") is not None:
                break
            sim.advance(20)
        else:
            raise AssertionError("the upload never reached the card")
        sim.restart("power-cut")
        conn.close()
        run.up()
        assert card_file(run.frozen_card(), "/ext/update/upload.tar") is None
        assert b"Removing /ext/update/upload.tar left by an interrupted upload" in sim.console()
    finally:
        run.stop()
