// Fills the page from the device's API. A refusal (access mode) is shown as such; when the
// device asks for its access key, a form takes it, and it is kept for this browser session
// and sent with every request as X-API-Token.
"use strict";

const KEY_STORE = "zelkora-api-key";

function show(id, text) {
  document.getElementById(id).textContent = text;
}

function headers() {
  const h = { "X-API-Sem-Ver": "0.0.0" };
  const key = sessionStorage.getItem(KEY_STORE);
  if (key) h["X-API-Token"] = key;
  return h;
}

async function api(path) {
  const reply = await fetch(path, { headers: headers() });
  const body = await reply.json().catch(() => ({}));
  if (!reply.ok) {
    const error = new Error(body.error || reply.statusText);
    error.status = reply.status;
    throw error;
  }
  return body;
}

function ask_for_key(ask) {
  document.getElementById("key-form").hidden = !ask;
}

async function refresh() {
  try {
    const version = await api("/api/version");
    show("version", version.api_semver);
    const access = await api("/api/access");
    show("access", access.mode + (access.mode === "key" && !access.key_valid ? " (no valid key)" : ""));
    const status = await api("/api/status");
    show("firmware", status.system.version + " (" + status.system.branch + ", " + status.system.commit_hash + ")");
    show("uptime", status.system.uptime);
    show("battery", status.power.battery_charge + "% " + status.power.state + ", " +
      status.power.battery_voltage + " mV");
    const wifi = await api("/api/wifi/status");
    show("wifi", wifi.state + (wifi.state === "connected" ? " to " + wifi.ssid + ", " + wifi.ip_config.address : ""));
    show("note", "");
    ask_for_key(false);
  } catch (error) {
    show("note", "The device refused: " + error.message);
    ask_for_key(error.status === 403);
  }
}

document.getElementById("key-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const key = document.getElementById("key").value;
  if (key) sessionStorage.setItem(KEY_STORE, key);
  else sessionStorage.removeItem(KEY_STORE);
  refresh();
});

refresh();
setInterval(refresh, 5000);
