// Private parts shared by the layer's files, the fuzz target and the unit tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#include "mongoose.h"

namespace mg {

// A connection as the manager allocates it: the public record first, then private state.
struct Conn {
  mg_connection c;
  int sock = -1;
  bool closed = false;          // CLOSE delivered, socket closed, unlinked
  Conn* closed_next = nullptr;  // on mgr->closed until the poll ends
  uint64_t linger_until = 0;    // write side shut: drain input until EOF or this time
  bool eof = false;             // the peer shut its side
  bool peer_waits = false;      // listener: a peer waits while every place is taken
  // HTTP request in progress
  bool hdrs_done = false;       // MG_EV_HTTP_HDRS fired for the request at the buffer start
  bool head_request = false;    // reply without a body
  // streamed file
  mg_fs* file_fs = nullptr;
  void* file_fd = nullptr;
  size_t file_left = 0;
  // WebSocket message being reassembled
  mg_iobuf ws_msg{};
  uint8_t ws_flags = 0;
  bool ws_fragmented = false;
  bool ws_close_sent = false;   // our close frame is out: the peer's answer is not echoed
};

inline Conn* conn_of(mg_connection* c) { return reinterpret_cast<Conn*>(c); }

// Output waiting beyond this mark stops the connection's input: no request or frame is taken
// (and none read) until the peer has read some, so a peer that never reads holds little.
constexpr size_t kSendHigh = 8 * MG_IO_SIZE;
inline bool send_full(const mg_connection* c) { return c->send.len >= kSendHigh; }

// Memory of the layer (mg_mem_configure): zero-filled, NULL when short, released with free().
void* mem_alloc(size_t size);
// Whether connection buffers may grow by `more` bytes, `block` of them in one piece.
bool mem_grant(size_t more, size_t block);

// Heap objects of the layer, with construction in place.
template <typename T>
T* heap_new() {
  void* p = mem_alloc(sizeof(T));
  return p == nullptr ? nullptr : new (p) T();
}
template <typename T>
void heap_delete(T* p) {
  if (p == nullptr) return;
  p->~T();
  free(p);
}

// Deliver an event: protocol handler first, then the user's, as Mongoose does.
void call(mg_connection* c, int ev, void* ev_data);
void user_event(mg_connection* c, int ev, void* ev_data);  // the user's handler only
inline bool gone(mg_connection* c) { return conn_of(c)->closed; }

// HTTP
enum HttpParse { kHttpIncomplete = 0, kHttpBad = -1, kHttpTooManyHeaders = -2, kHttpTooLarge = -3 };
int http_parse(const char* s, size_t len, mg_http_message* hm);  // head length or HttpParse
// Content-Length of a parsed head: 0 when absent, -1 when malformed or repeated differently.
long long http_content_length(mg_http_message* hm);
void http_protocol(mg_connection* c, int ev, void* ev_data);
// Refill the send buffer from a streamed file; `resume` parses waiting requests once it ends.
void http_file_pump(mg_connection* c, bool resume);
void http_file_close(mg_connection* c);

// WebSocket
struct WsFrame {
  uint8_t flags;         // first header byte
  bool masked;
  uint8_t mask[4];
  size_t header_len;
  uint64_t payload_len;
};
// Header length when a whole header is present, 0 when more bytes are needed.
size_t ws_parse_header(const uint8_t* p, size_t len, WsFrame* f);
void ws_protocol(mg_connection* c, int ev, void* ev_data);
void ws_free(mg_connection* c);

bool sha1(const void* data, size_t len, uint8_t out[20]);
size_t base64_encode(const uint8_t* src, size_t n, char* dst, size_t dst_len);

}  // namespace mg
