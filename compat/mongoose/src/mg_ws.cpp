// WebSocket server side (RFC 6455): upgrade, framing, reassembly, control frames.
#include <cstring>

#include <mbedtls/sha1.h>

#include "mg_internal.h"

namespace {

using mg::conn_of;

// RFC 6455 fixes this string. The client computes the same hash, so any change here breaks the
// handshake.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxKey = 64;  // a real key is 24 characters of base64

// Close statuses of RFC 6455; kCloseShort is sent when there is no memory to reassemble a message.
enum : uint16_t { kCloseProtocol = 1002, kCloseTooBig = 1009, kCloseShort = 1011 };

// Answer a broken or oversized frame with a close frame and drop the rest of the input.
void ws_fail(mg_connection* c, uint16_t code) {
  // High byte first: 1002 goes out as 03 EA.
  uint8_t status[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  mg_ws_send(c, status, sizeof(status), WEBSOCKET_OP_CLOSE);
  // ws_protocol may still delete the failed frame afterwards; with `len` at 0 that delete does
  // nothing.
  c->recv.len = 0;
  c->is_draining = 1;
}

// Checks of RFC 6455 section 5 that do not need the payload; 0 when the frame may be read.
uint16_t ws_check(const mg::Conn* k, const mg::WsFrame& f) {
  uint8_t op = f.flags & 0x0f;
  bool fin = f.flags & 0x80;
  if ((f.flags & 0x70) != 0 || !f.masked) return kCloseProtocol;  // clients must mask
  if (op & 0x08) {
    // Control frames may arrive between fragments, so they must be whole and short, and they leave
    // the reassembly state alone.
    if (!fin || f.payload_len > 125 || op > WEBSOCKET_OP_PONG) return kCloseProtocol;
    return 0;
  }
  if (op > WEBSOCKET_OP_BINARY) return kCloseProtocol;
  // A continuation needs an open message, and a new message may not start while one is open.
  if ((op == WEBSOCKET_OP_CONTINUE) != k->ws_fragmented) return kCloseProtocol;
  // Subtracts instead of adding because `payload_len` can be any 64-bit value and a sum could
  // wrap. Each append passed this check, so `ws_msg.len` stays within the limit.
  if (f.payload_len > MG_MAX_WS_MESSAGE - k->ws_msg.len) return kCloseTooBig;
  return 0;
}

void ws_control(mg_connection* c, const mg::WsFrame& f, uint8_t* payload, size_t len) {
  uint8_t op = f.flags & 0x0f;
  if (op == WEBSOCKET_OP_CLOSE && len == 1) return ws_fail(c, kCloseProtocol);  // a status is two bytes
  mg_ws_message m{mg_str_n(reinterpret_cast<char*>(payload), len), f.flags};
  if (op == WEBSOCKET_OP_PING) mg_ws_send(c, payload, len, WEBSOCKET_OP_PONG);
  mg::user_event(c, MG_EV_WS_CTL, &m);
  if (op == WEBSOCKET_OP_CLOSE && !mg::gone(c)) {  // echo the status, then close
    // If our close went out first, or the handler just sent one, this frame needs no answer. Only
    // the two status bytes are echoed, not the reason text.
    if (!conn_of(c)->ws_close_sent) mg_ws_send(c, payload, len < 2 ? len : 2, WEBSOCKET_OP_CLOSE);
    c->is_draining = 1;
  }
}

void ws_data(mg_connection* c, const mg::WsFrame& f, uint8_t* payload, size_t len) {
  mg::Conn* k = conn_of(c);
  uint8_t op = f.flags & 0x0f;
  if ((f.flags & 0x80) && op != WEBSOCKET_OP_CONTINUE) {  // a whole message in one frame
    // The message points into the receive buffer and is valid only during the event.
    mg_ws_message m{mg_str_n(reinterpret_cast<char*>(payload), len), f.flags};
    mg::user_event(c, MG_EV_WS_MSG, &m);
    return;
  }
  // Remembers the opcode of the first fragment with the final bit added, so a text message in
  // pieces is delivered as 0x81, like one in a single frame.
  if (op != WEBSOCKET_OP_CONTINUE) k->ws_fragmented = true, k->ws_flags = static_cast<uint8_t>(0x80 | op);
  if (len > 0 && mg_iobuf_add(&k->ws_msg, k->ws_msg.len, payload, len) != len) return ws_fail(c, kCloseShort);
  if (!(f.flags & 0x80)) return;
  mg_ws_message m{mg_str_n(reinterpret_cast<char*>(k->ws_msg.buf), k->ws_msg.len), k->ws_flags};
  mg::user_event(c, MG_EV_WS_MSG, &m);
  // The handler may have closed the connection. Otherwise the buffer is released and the state
  // reset for the next message.
  if (!mg::gone(c)) mg::ws_free(c);
}

}  // namespace

namespace mg {

bool sha1(const void* data, size_t len, uint8_t out[20]) {
  return mbedtls_sha1_ret(static_cast<const unsigned char*>(data), len, out) == 0;
}

// Returns the header size, or 0 while bytes are missing; `f` may then be half filled. A masked
// frame starting 81 FE 01 00 has a 256-byte payload and an 8-byte header.
size_t ws_parse_header(const uint8_t* p, size_t len, WsFrame* f) {
  if (len < 2) return 0;
  f->flags = p[0];
  f->masked = (p[1] & 0x80) != 0;
  size_t hl = 2;
  uint64_t n = p[1] & 0x7f;
  if (n == 126) {
    if (len < 4) return 0;
    n = static_cast<uint64_t>(p[2]) << 8 | p[3];
    hl = 4;
  } else if (n == 127) {
    if (len < 10) return 0;
    n = 0;
    for (int i = 2; i < 10; i++) n = n << 8 | p[i];
    hl = 10;
  }
  if (f->masked) {
    if (len < hl + 4) return 0;
    memcpy(f->mask, p + hl, 4);
    hl += 4;
  }
  f->payload_len = n;
  f->header_len = hl;
  return hl;
}

void ws_protocol(mg_connection* c, int ev, void*) {
  if (ev != MG_EV_READ) return;
  // Handlers can close the connection, drain it or change `pfn`, so all of this is checked again
  // for each frame. When the output is full, unread frames stay in `recv`.
  while (!gone(c) && c->pfn == ws_protocol && !c->is_draining && c->recv.len > 0 && !send_full(c)) {
    WsFrame f{};
    if (ws_parse_header(c->recv.buf, c->recv.len, &f) == 0) return;
    if (uint16_t code = ws_check(conn_of(c), f)) return ws_fail(c, code);
    size_t len = static_cast<size_t>(f.payload_len);
    if (c->recv.len - f.header_len < len) return;  // payload still arriving
    uint8_t* payload = c->recv.buf + f.header_len;
    // Unmasks in place, which must happen exactly once per frame: hence the wait for the whole
    // payload above and the delete below.
    for (size_t i = 0; i < len; i++) payload[i] ^= f.mask[i & 3];
    if (f.flags & 0x08) ws_control(c, f, payload, len);
    else ws_data(c, f, payload, len);
    if (gone(c)) return;
    mg_iobuf_del(&c->recv, 0, f.header_len + len);
  }
}

void ws_free(mg_connection* c) {
  Conn* k = conn_of(c);
  mg_iobuf_free(&k->ws_msg);
  k->ws_fragmented = false;
  k->ws_flags = 0;
}

}  // namespace mg

extern "C" {

void mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* fmt, ...) {
  struct mg_str* key = mg_http_get_header(hm, "Sec-WebSocket-Key");
  if (key == nullptr || key->len == 0 || key->len > kMaxKey) {
    // No key at all means an ordinary request, answered with 426; an empty or overlong key is a
    // bad one, answered with 400.
    mg_http_reply(c, key == nullptr ? 426 : 400, "", "WS upgrade expected\n");
    c->is_draining = 1;
    return;
  }
  char input[kMaxKey + sizeof(kGuid)];
  memcpy(input, key->buf, key->len);
  memcpy(input + key->len, kGuid, sizeof(kGuid) - 1);
  uint8_t digest[20];
  char accept[32];
  if (!mg::sha1(input, key->len + sizeof(kGuid) - 1, digest)) {
    mg_http_reply(c, 500, "", "SHA-1 failed\n");
    c->is_draining = 1;
    return;
  }
  // 20 bytes become 28 base64 characters, which fit `accept` with the terminator.
  mg::base64_encode(digest, sizeof(digest), accept, sizeof(accept));
  mg_printf(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: %s\r\n", accept);
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    // The caller's text lands among the headers, so each line in it must end with CRLF.
    mg_vprintf(c, fmt, &ap);
    va_end(ap);
  }
  if (struct mg_str* proto = mg_http_get_header(hm, "Sec-WebSocket-Protocol")) {
    struct mg_str first = mg_str_n(nullptr, 0);
    // Answers with the first protocol offered: "chat, superchat" gives "chat".
    mg_span(*proto, &first, nullptr, ',');
    mg_printf(c, "Sec-WebSocket-Protocol: %.*s\r\n", static_cast<int>(first.len), first.buf);
  }
  mg_printf(c, "\r\n");
  c->is_websocket = 1;
  // Switched before the event, so that the open handler already works on a WebSocket connection.
  c->pfn = mg::ws_protocol;
  mg::user_event(c, MG_EV_WS_OPEN, hm);
}

// Sends one final, unmasked frame, as a server must. 200 bytes get the header length code 126
// followed by 00 C8, and the call returns 204.
size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op) {
  uint8_t header[10];
  size_t hl = 2;
  header[0] = static_cast<uint8_t>(0x80 | (op & 0x0f));
  if (len < 126) {
    header[1] = static_cast<uint8_t>(len);
  } else if (len < 65536) {
    header[1] = 126;
    header[2] = static_cast<uint8_t>(len >> 8), header[3] = static_cast<uint8_t>(len);
    hl = 4;
  } else {
    header[1] = 127;
    for (int i = 0; i < 8; i++) header[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (56 - 8 * i));
    hl = 10;
  }
  if (!mg_send(c, header, hl) || !mg_send(c, buf, len)) return 0;
  // Tells ws_control not to send a second close frame.
  if ((op & 0x0f) == WEBSOCKET_OP_CLOSE) conn_of(c)->ws_close_sent = true;
  return hl + len;
}

}  // extern "C"
