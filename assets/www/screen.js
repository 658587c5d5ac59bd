// Both displays live: one stream client per display, each frame run-length decoded and painted
// on its canvas. The key buttons press and release a key on the device.
"use strict";

const FRONT = { id: 0, canvas: "front", width: 72, height: 16, block: 3 };
const BACK = { id: 1, canvas: "back", width: 160, height: 80, block: 2 };
const RETRY_MS = 3000;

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
  const size = display === FRONT ? display.width * display.height * 3 : display.width * display.height / 2;
  const raw = rle_decode(new Uint8Array(data), display.block, size);
  if (raw === null) return;
  const context = document.getElementById(display.canvas).getContext("2d");
  const image = context.createImageData(display.width, display.height);
  to_rgba(display, raw, image.data);
  context.putImageData(image, 0, 0);
}

// A stream that ends after it ran is opened again (the device restarted); one that never
// opened was refused (a WebSocket cannot carry the access key) and is not retried.
function stream(display) {
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/screen/ws");
  let opened = false;
  ws.binaryType = "arraybuffer";
  ws.onopen = () => {
    opened = true;
    ws.send(JSON.stringify({ display: display.id }));
  };
  ws.onmessage = (event) => {
    if (event.data instanceof ArrayBuffer) paint(display, event.data);
  };
  ws.onclose = () => {
    if (opened) setTimeout(() => stream(display), RETRY_MS);
  };
}

// The streams start once the API answers this page.
async function start_streams() {
  const reply = await fetch("/api/version", { headers: headers() }).catch(() => null);
  if (reply && reply.ok) {
    stream(FRONT);
    stream(BACK);
  } else {
    setTimeout(start_streams, RETRY_MS);
  }
}

function press(key) {
  fetch("/api/input?key=" + encodeURIComponent(key), { method: "POST", headers: headers() })
    .catch(() => {});
}

for (const button of document.querySelectorAll("#keys button")) {
  button.addEventListener("click", () => press(button.dataset.key));
}
start_streams();
