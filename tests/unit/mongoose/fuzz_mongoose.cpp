// libFuzzer target: bytes from a peer through the HTTP request parser and, after an upgrade,
// the WebSocket frame parser, as one connection sees them (in two reads, no socket).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "mg_internal.h"
#include "mongoose.h"

namespace {

// Runs each input through the stateless header parsers and then through a hand-built connection
// whose handler answers the events that come out. The input arrives in two halves, so a message
// can span reads. The handler may take the connection over, upgrade it or reply, and that decides
// how the second half is treated.
void handler(struct mg_connection* c, int ev, void* ev_data) {
  auto* hm = static_cast<struct mg_http_message*>(ev_data);
  if (ev == MG_EV_HTTP_HDRS) {
    // Kept small so that longer values reach the path for a value that does not fit.
    char v[8];
    mg_http_get_var(&hm->query, "name", v, sizeof(v));
    mg_http_get_header(hm, "X-API-Token");
    if (mg_strcmp(hm->uri, mg_str("/take")) == 0) {  // header-time take-over
      // Only the body stays buffered; with pfn cleared, later bytes skip the HTTP parser.
      mg_iobuf_del(&c->recv, 0, hm->head.len);
      c->pfn = nullptr;
    }
  } else if (ev == MG_EV_HTTP_MSG) {
    if (mg_strcmp(hm->uri, mg_str("/ws")) == 0) {
      mg_ws_upgrade(c, hm, nullptr);
    } else {
      int len = 0;
      mg_json_get(hm->body, "$", &len);
      free(mg_json_get_str(hm->body, "$.a.b"));
      mg_http_reply(c, 200, "", "%.*s", static_cast<int>(hm->body.len), hm->body.buf);
    }
  } else if (ev == MG_EV_READ && c->pfn == nullptr && !c->is_websocket) {
    mg_iobuf_del(&c->recv, 0, c->recv.len);
  } else if (ev == MG_EV_WS_MSG) {
    auto* wm = static_cast<struct mg_ws_message*>(ev_data);
    // The low four bits are the opcode, so the echo has the type of the message received.
    mg_ws_send(c, wm->data.buf, wm->data.len, wm->flags & 0x0f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct mg_http_message hm;
  mg_http_parse(reinterpret_cast<const char*>(data), size, &hm);
  mg::WsFrame f;
  mg::ws_parse_header(data, size, &f);

  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  mg::Conn* k = mg::heap_new<mg::Conn>();
  struct mg_connection* c = &k->c;
  c->mgr = &mgr;
  c->recv.align = c->send.align = k->ws_msg.align = MG_IO_SIZE;
  c->fn = handler;
  c->pfn = mg::http_protocol;
  // An odd size puts the extra byte in the second half: 5 splits into 2 and 3.
  size_t half = size / 2;
  for (auto [at, len] : {std::pair{size_t{0}, half}, std::pair{half, size - half}}) {
    if (c->is_closing || c->is_draining || c->recv.len + len > MG_MAX_RECV_SIZE) break;
    mg_iobuf_add(&c->recv, c->recv.len, data + at, len);
    long n = static_cast<long>(len);
    mg::call(c, MG_EV_READ, &n);
    c->send.len = 0;  // as if the socket took it
  }
  mg_close_conn(c);
  mg_mgr_free(&mgr);
  return 0;
}
