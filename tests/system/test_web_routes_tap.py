"""Access control on the storage, asset, audio, BLE, input, status and Wi-Fi routes as seen from
the cable (root only): a client with a static address outside the USB leases is refused on each
of them with the API disabled and with a key required but not sent."""

from test_web_tap import STATIC, curl, take_lease
from usbtap import TAP, in_ns, tap_sim  # noqa: F401 (tap_sim is a fixture)

ROUTES = [
    ("POST", "/api/storage/write?path=/ext/x"), ("GET", "/api/storage/read?path=/ext/x"),
    ("DELETE", "/api/storage/remove?path=/ext/x"), ("POST", "/api/storage/mkdir?path=/ext/x"),
    ("GET", "/api/storage/list?path=/ext"), ("POST", "/api/assets/upload?app_id=a&file=b"),
    ("DELETE", "/api/assets/upload?app_id=a"), ("POST", "/api/audio/play?app_id=a&path=b"),
    ("DELETE", "/api/audio/play"), ("GET", "/api/audio/volume"), ("POST", "/api/audio/volume?volume=5"),
    ("POST", "/api/ble/enable"), ("POST", "/api/ble/disable"), ("POST", "/api/input?key=ok"),
    ("GET", "/api/input"), ("GET", "/api/status"), ("GET", "/api/status/power"),
    ("GET", "/api/wifi/networks"), ("POST", "/api/wifi/connect"), ("POST", "/api/wifi/disconnect"),
    ("POST", "/api/wifi/forget"), ("POST", "/api/wifi/enable"), ("POST", "/api/wifi/disable"),
    ("GET", "/api/wifi/status"),
]


def refused(ns, method, path):
    """The reply to one request from the static address."""
    return curl(ns, STATIC, path, "-X", method)


def test_every_route_is_refused_outside_the_leases(tap_sim):
    sim, ns, folder, _ = tap_sim
    lease = take_lease(ns, folder)
    in_ns(ns, "ip", "addr", "add", STATIC + "/24", "dev", TAP)
    for mode in ("disabled", "key"):
        args = ["-d", "mode=key", "-d", "key=tenletters"] if mode == "key" else ["-d", "mode=disabled"]
        assert curl(ns, lease, "/api/access", *args) == (200, '{"result":"OK"}\n')
        for method, path in ROUTES:
            assert refused(ns, method, path) == \
                (403, '{"error":"Forbidden"}\n'), (mode, method, path)
    assert curl(ns, lease, "/api/status/ble") == (200, '{"state":"not implemented"}\n')
    assert curl(ns, STATIC, "/api/status/ble", "-H", "X-API-Token: tenletters")[0] == 200
