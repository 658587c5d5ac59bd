// Fills the page from the device's API; a refusal (access mode) is shown as such.
"use strict";

function show(id, text) {
  document.getElementById(id).textContent = text;
}

async function api(path) {
  const reply = await fetch(path, { headers: { "X-API-Sem-Ver": "0.0.0" } });
  const body = await reply.json();
  if (!reply.ok) throw new Error(body.error || reply.statusText);
  return body;
}

async function refresh() {
  try {
    const version = await api("/api/version");
    show("version", version.api_semver);
    const access = await api("/api/access");
    show("access", access.mode + (access.mode === "key" && !access.key_valid ? " (no valid key)" : ""));
    show("note", "");
  } catch (error) {
    show("note", "The device refused: " + error.message);
  }
}

refresh();
setInterval(refresh, 5000);
