// Fills the page from the device's API. A refusal (access mode) is shown as such; when the
// device asks for its access key, a form takes it, and it is kept for this browser session
// and sent with every request as X-API-Token.
"use strict";

const KEY_STORE = "zelkora-api-key";
const RETRY_MS = 3000;
// How the page reached the API last: null until it asked, else the HTTP status of the answer.
let api_answer = null;
// The access mode the device reported last.
let api_mode = null;

function show(id, text) {
  document.getElementById(id).textContent = text;
}

function pause(ms) {
  return new Promise((done) => setTimeout(done, ms));
}

function headers() {
  const h = { "X-API-Sem-Ver": "0.0.0" };
  const key = sessionStorage.getItem(KEY_STORE);
  if (key) h["X-API-Token"] = key;
  return h;
}

// One request at a time: this peer's other place holds the display stream, and a request
// beside a running one would take a third. A busy device (503) is asked again after a pause.
let request_line = Promise.resolve();

function request(path, options = {}) {
  const run = request_line.then(() => send(path, options));
  request_line = run.catch(() => {});
  return run;
}

async function send(path, options) {
  for (;;) {
    const reply = await fetch(path, { ...options, headers: headers() });
    if (reply.status !== 503) return reply;
    show("note", "The device is busy; asking again in " + RETRY_MS / 1000 + " s.");
    await pause(RETRY_MS);
  }
}

// The time the device names in Retry-After (seconds), else the minute its refusal lasts.
function try_again_text(reply) {
  const seconds = parseInt(reply.headers.get("Retry-After"), 10);
  return seconds > 0 ? "try again in " + seconds + " s" : "try again in a minute";
}

async function api(path) {
  const reply = await request(path).catch(() => {
    throw new Error("no answer from the device");
  });
  api_answer = reply.status;
  const body = await reply.json().catch(() => ({}));
  if (!reply.ok) {
    let text = body.error || reply.statusText;
    if (reply.status === 429) text = "too many wrong keys; " + try_again_text(reply);
    const error = new Error(text);
    error.status = reply.status;
    throw error;
  }
  return body;
}

// What the mode means for this page: the PC on the USB cable is let in whatever the mode.
function access_text(access) {
  if (access.mode === "disabled") return "disabled: USB only";
  if (access.mode === "enabled") return "enabled: USB and other networks";
  if (access.mode === "key") return "key: USB, or others with the key" + (access.key_valid ? "" : " (no valid key)");
  return access.mode;
}

function ask_for_key(ask) {
  document.getElementById("key-form").hidden = !ask;
}

async function refresh() {
  try {
    const version = await api("/api/version");
    show("version", version.api_semver);
    const access = await api("/api/access");
    api_mode = access.mode;
    show("access", access_text(access));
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
    show("note", error.status ? "The device refused: " + error.message : "The device: " + error.message);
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

// The next refresh is due 5 s after the last one ended, however long a busy device took.
async function keep_refreshing() {
  await refresh();
  setTimeout(keep_refreshing, 5000);
}

keep_refreshing();
