// Both displays live over one stream (a peer holds only two connection places): the stream is
// asked for the front and the back display in turn, one frame each, and each frame is
// run-length decoded and painted on its display's canvas. The key buttons press and release a
// key on the device.
"use strict";

const FRONT = { id: 0, canvas: "front", width: 72, height: 16, block: 3, bytes: 72 * 16 * 3 };
const BACK = { id: 1, canvas: "back", width: 160, height: 80, block: 2, bytes: 160 * 80 / 2 };

// Records of blocks: 0x80 + n and n blocks as they are, or n and one block repeated n times.
// Returns null for a frame that does not decode to `size` bytes.
function rle_decode(data, block, size) {
  const out = new Uint8Array(size);
  let at = 0;
  let put = 0;
  while (at < data.length) {
    const head = data[at++];
    const literal = (head & 0x80) !== 0;
    const count = literal ? head - 0x80 : head;
    const bytes = count * block;
    if (put + bytes > size || at + (literal ? bytes : block) > data.length) return null;
    if (literal) {
      out.set(data.subarray(at, at + bytes), put);
      at += bytes;
    } else {
      for (let i = 0; i < count; i++) out.set(data.subarray(at, at + block), put + i * block);
      at += block;
    }
    put += bytes;
  }
  return put === size ? out : null;
}

// The front: blue, green, red a pixel; the back: 4-bit grey, the even pixel in the low nibble.
function to_rgba(display, raw, rgba) {
  const pixels = display.width * display.height;
  for (let i = 0; i < pixels; i++) {
    let r, g, b;
    if (display === FRONT) {
      b = raw[i * 3];
      g = raw[i * 3 + 1];
      r = raw[i * 3 + 2];
    } else {
      const byte = raw[i >> 1];
      r = g = b = ((i & 1) ? byte >> 4 : byte & 0x0f) * 17;
    }
    rgba.set([r, g, b, 255], i * 4);
  }
}

function paint(display, data) {
  const raw = rle_decode(new Uint8Array(data), display.block, display.bytes);
  if (raw === null) return;
  const context = document.getElementById(display.canvas).getContext("2d");
  const image = context.createImageData(display.width, display.height);
  to_rgba(display, raw, image.data);
  context.putImageData(image, 0, 0);
}

// Why the canvases are blank, from the API's last answer to this page.
function refusal_text() {
  if (api_answer === 403 || api_mode === "key") {
    return "No live displays: the device refuses this network the API (in mode key a browser's " +
      "stream cannot carry the key; over USB it needs none).";
  }
  if (api_answer === 429) return "No live displays: too many wrong keys.";
  return "The device refused the display stream (busy, or four streams already watch it); " +
    "trying again in " + RETRY_MS / 1000 + " s.";
}

// The display of the frames now arriving changes once the device has confirmed a request,
// since its answers and frames come in order.
function stream() {
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/screen/ws");
  let opened = false;
  let showing = null;
  let asked = FRONT;
  ws.binaryType = "arraybuffer";
  ws.onopen = () => {
    opened = true;
    ws.send(JSON.stringify({ display: asked.id }));
  };
  ws.onmessage = (event) => {
    if (typeof event.data === "string") {
      if (event.data === "Start streaming..." || event.data === "Change screen") showing = asked;
      return;
    }
    if (showing === null) return;
    paint(showing, event.data);
    show("screen-note", "");
    if (asked === showing) {
      asked = showing === FRONT ? BACK : FRONT;
      ws.send(JSON.stringify({ display: asked.id }));
    }
  };
  ws.onclose = () => {
    show("screen-note", opened ? "The display stream ended; opening it again in " + RETRY_MS / 1000 + " s."
      : refusal_text());
    setTimeout(stream, RETRY_MS);
  };
}

async function press(key) {
  try {
    const reply = await request("/api/input?key=" + encodeURIComponent(key), { method: "POST" });
    if (!reply.ok) show("note", "The device refused the key: " + reply.status + " " + reply.statusText);
  } catch {
    show("note", "The key did not reach the device.");
  }
}

for (const button of document.querySelectorAll("button[data-key]")) {
  button.addEventListener("click", () => press(button.dataset.key));
}
stream();
