// Test server driven by the client tests: a few routes in the shapes the firmware uses
// (plain replies, a header-time upload take-over, a WebSocket echo with cross-thread wake-ups,
// static files), plus /stats, which reports live connections and leaked heap blocks.
// Usage: mongoose_test_server WWW_DIR   (prints "PORT n"; SIGTERM ends it and prints leaks)
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mg_internal.h"
#include "mongoose.h"

// Heap blocks taken by the layer: its objects are linked with --wrap for the allocator.
static std::atomic<long> g_blocks{0};
extern "C" {
// With the linker's --wrap option, calls to malloc land in __wrap_malloc while __real_malloc names
// the allocator itself, so the wrappers can pass a call on without recursing.
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void __real_free(void*);
void* __wrap_malloc(size_t n) {
  void* p = __real_malloc(n);
  if (p != nullptr) g_blocks++;
  return p;
}
void* __wrap_calloc(size_t n, size_t m) {
  void* p = __real_calloc(n, m);
  if (p != nullptr) g_blocks++;
  return p;
}
// A block that is resized or moved stays one block, and a failed resize leaves the old one alive,
// so the count rises only when realloc acts as malloc on a null pointer.
void* __wrap_realloc(void* old, size_t n) {
  void* p = __real_realloc(old, n);
  if (old == nullptr && p != nullptr) g_blocks++;
  return p;
}
// free(nullptr) does nothing and failed allocations were not counted, so null must not lower the
// count.
void __wrap_free(void* p) {
  if (p != nullptr) g_blocks--;
  __real_free(p);
}
}

namespace {

volatile std::sig_atomic_t g_stop = 0;
const char* g_root = ".";
// Blocks held once the listener is up and before any client; reply_stats subtracts it.
long g_baseline = 0;

// ---- host file system for static files ----
int fs_st(const char* path, size_t* size, time_t* mtime) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  if (size != nullptr) *size = static_cast<size_t>(st.st_size);
  if (mtime != nullptr) *mtime = st.st_mtime;
  // An existing path is reported as readable and writable whatever its mode bits; only the
  // directory flag depends on stat.
  return MG_FS_READ | MG_FS_WRITE | (S_ISDIR(st.st_mode) ? MG_FS_DIR : 0);
}
void fs_ls(const char* path, void (*fn)(const char*, void*), void* userdata) {
  DIR* d = opendir(path);
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) fn(e->d_name, userdata);
  closedir(d);
}
// "ab+" creates a missing file and keeps its content. Writes then go to the end wherever fs_sk has
// moved, so seeking matters only for reading.
void* fs_op(const char* path, int flags) { return fopen(path, (flags & MG_FS_WRITE) ? "ab+" : "rb"); }
void fs_cl(void* fd) { fclose(static_cast<FILE*>(fd)); }
size_t fs_rd(void* fd, void* buf, size_t len) { return fread(buf, 1, len, static_cast<FILE*>(fd)); }
size_t fs_wr(void* fd, const void* buf, size_t len) { return fwrite(buf, 1, len, static_cast<FILE*>(fd)); }
// fseek returns 0 on success, so the result is 1 for success and 0 for failure, not a position.
size_t fs_sk(void* fd, size_t offset) { return fseek(static_cast<FILE*>(fd), static_cast<long>(offset), SEEK_SET) == 0; }
bool fs_mv(const char* from, const char* to) { return rename(from, to) == 0; }
bool fs_rm(const char* path) { return remove(path) == 0; }
bool fs_mkd(const char* path) { return mkdir(path, 0755) == 0; }
struct mg_fs g_fs = {fs_st, fs_ls, fs_op, fs_cl, fs_rd, fs_wr, fs_sk, fs_mv, fs_rm, fs_mkd};

// ---- per-connection state in the user area ----
struct Upload {
  size_t expected, received;
  bool active;
};
static_assert(sizeof(Upload) <= MG_DATA_SIZE);
// The state lies inside the connection, so it costs no heap block that the leak count would have
// to know about.
Upload* upload_of(struct mg_connection* c) { return reinterpret_cast<Upload*>(c->data); }

bool uri_is(struct mg_http_message* hm, const char* uri) { return mg_strcmp(hm->uri, mg_str(uri)) == 0; }

// One block for the connection object plus one for each buffer allocated: an idle connection
// counts 1, one with receive and send buffers 3.
long blocks_of(struct mg_connection* c) {
  mg::Conn* k = mg::conn_of(c);
  return 1 + (c->recv.buf != nullptr) + (c->send.buf != nullptr) + (k->ws_msg.buf != nullptr);
}

// Compares the blocks counted by the wrappers with those the connections can account for. With 9
// blocks in use, a baseline of 3 and 5 held, leaked is 1. The listener is skipped because the
// baseline holds it already, and the asking connection is left out of conns but not out of held.
void reply_stats(struct mg_connection* c) {
  long held = 0;
  int conns = 0;
  for (struct mg_connection* t = c->mgr->conns; t != nullptr; t = t->next) {
    if (t->is_listening) continue;
    held += blocks_of(t);
    if (t != c) conns++;
  }
  // Connections on the closed list still own their blocks, so they count as held but not as live.
  // The link points to the outer mg::Conn, hence the null test before taking the address of its
  // inner c.
  for (struct mg_connection* t = c->mgr->closed; t != nullptr;) {
    held += blocks_of(t);
    mg::Conn* next = mg::conn_of(t)->closed_next;
    t = next == nullptr ? nullptr : &next->c;
  }
  // Our own reply takes a send buffer when none was there yet.
  long leaked = g_blocks.load() - g_baseline - held;
  mg_http_reply(c, 200, "", "conns=%d leaked=%ld\n", conns, leaked);
}

// Counts the body bytes and throws them away. on_headers calls it for what came along with the
// head, handler for each later read. While active is set between calls, received is below
// expected.
void upload_data(struct mg_connection* c) {
  Upload* u = upload_of(c);
  if (!u->active) {  // refused or finished: whatever still comes is dropped
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    return;
  }
  // With 10 expected and 8 received, 3 more bytes give 413, while 2 more give the 200 reply "got
  // 10". An expected length of 0 is answered on the first call, with an empty buffer.
  if (u->received + c->recv.len > u->expected) {
    mg_http_reply(c, 413, "", "too much\n");
    // Clearing active sends later bytes to the dropping branch, so no second reply goes out while
    // the connection drains.
    u->active = false;
    c->is_draining = 1;
  } else {
    u->received += c->recv.len;
    if (u->received == u->expected) {
      mg_http_reply(c, 200, "", "got %lu\n", static_cast<unsigned long>(u->received));
      u->active = false;
      c->is_draining = 1;
    }
  }
  mg_iobuf_del(&c->recv, 0, c->recv.len);
}

void on_headers(struct mg_connection* c, struct mg_http_message* hm) {
  if (!uri_is(hm, "/upload")) return;
  Upload* u = upload_of(c);
  *u = Upload{hm->body.len, 0, true};
  // The limit is 40 * 1024 * 1024 bytes, and a body of exactly that size is accepted. A refused
  // upload still runs through the steps below, where upload_data drops its bytes.
  if (u->expected > 41943040) {  // the route's own limit
    mg_http_reply(c, 413, "", "Payload Too Large\n");
    u->active = false;
    c->is_draining = 1;
  }
  // hm points into the receive buffer, so its strings must not be used after this. What remains in
  // the buffer is the start of the body.
  mg_iobuf_del(&c->recv, 0, hm->head.len);
  // Without its protocol function the connection no longer parses HTTP; the null pointer is also
  // how handler recognises an upload.
  c->pfn = nullptr;
  // The whole body may have arrived with the head, and then no further read would come to trigger
  // the answer.
  upload_data(c);
}

void on_request(struct mg_connection* c, struct mg_http_message* hm) {
  if (uri_is(hm, "/hello")) {
    mg_http_reply(c, 200, "Content-Type: text/plain\r\n", "hello\n");
  } else if (uri_is(hm, "/var")) {
    char v[16];
    int n = mg_http_get_var(&hm->query, "v", v, sizeof(v));
    mg_http_reply(c, 200, "", "n=%d v=[%s]\n", n, v);
  } else if (uri_is(hm, "/echo")) {
    // The body is a slice of the receive buffer without a terminator, so its length is passed as
    // the precision.
    mg_http_reply(c, 200, "", "%.*s", static_cast<int>(hm->body.len), hm->body.buf);
  } else if (uri_is(hm, "/download")) {  // as the storage read route: one type for every file
    char path[256];
    snprintf(path, sizeof(path), "%s/img.png", g_root);
    struct mg_http_serve_opts opts = {};
    opts.extra_headers = "Content-Disposition: attachment; filename=\"img.png\"\r\n";
    opts.mime_types = "txt=text/x-never,*=application/octet-stream";
    opts.fs = &g_fs;
    mg_http_serve_file(c, hm, path, &opts);
  } else if (uri_is(hm, "/stats")) {
    reply_stats(c);
  } else if (uri_is(hm, "/ws") && mg_http_get_header(hm, "Sec-WebSocket-Key") != nullptr) {
    // A GET of /ws without the key header does not get here and is treated as a static file below.
    mg_ws_upgrade(c, hm, nullptr);
  } else if (mg_match(hm->method, mg_str("GET"), nullptr) || mg_match(hm->method, mg_str("HEAD"), nullptr)) {
    struct mg_http_serve_opts opts = {};
    opts.root_dir = g_root;
    opts.extra_headers = "X-Extra: 1\r\n";
    opts.fs = &g_fs;
    mg_http_serve_dir(c, hm, &opts);
  } else {
    mg_http_reply(c, 400, "", "{\"error\":\"Bad Request\"}\n");
  }
}

void on_ws_message(struct mg_connection* c, struct mg_ws_message* wm) {
  if ((wm->flags & 0x0f) == WEBSOCKET_OP_TEXT && mg_strcmp(wm->data, mg_str("tick")) == 0) {
    // Another thread asks the server thread to send, as the frame thread does.
    struct mg_mgr* mgr = c->mgr;
    unsigned long id = c->id;
    // The thread gets the manager and the id, not the connection, which belongs to the server
    // thread. mg_wakeup only queues the message, so joining here does not block on the send;
    // "Tick" goes out later, from MG_EV_WAKEUP in handler.
    std::thread([mgr, id] { mg_wakeup(mgr, id, "Tick", 4); }).join();
    return;
  }
  if ((wm->flags & 0x0f) == WEBSOCKET_OP_TEXT || (wm->flags & 0x0f) == WEBSOCKET_OP_BINARY) {
    // The low four bits are the opcode, so the echo keeps the type, text or binary, of the
    // message.
    mg_ws_send(c, wm->data.buf, wm->data.len, wm->flags & 0x0f);
  }
}

void handler(struct mg_connection* c, int ev, void* ev_data) {
  switch (ev) {
    case MG_EV_HTTP_HDRS: on_headers(c, static_cast<struct mg_http_message*>(ev_data)); break;
    case MG_EV_HTTP_MSG: on_request(c, static_cast<struct mg_http_message*>(ev_data)); break;
    case MG_EV_READ:
      // An empty buffer adds 0 to the count and so triggers no reply.
      if (!c->is_websocket && c->pfn == nullptr) upload_data(c);  // may see an empty buffer
      break;
    case MG_EV_WS_MSG: on_ws_message(c, static_cast<struct mg_ws_message*>(ev_data)); break;
    case MG_EV_WAKEUP: {
      auto* data = static_cast<struct mg_str*>(ev_data);
      mg_ws_send(c, data->buf, data->len, WEBSOCKET_OP_TEXT);
      break;
    }
    default: break;
  }
}

}  // namespace

// Exits with 2 when setup fails, 1 when blocks remain at the end and 0 when none do.
int main(int argc, char** argv) {
  if (argc > 1) g_root = argv[1];
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGINT, [](int) { g_stop = 1; });
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  mg_log_set(MG_LL_ERROR);
  if (!mg_wakeup_init(&mgr)) return 2;
  // Port 0 lets the system choose a free port, which is read back from the listener in network
  // byte order.
  struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", handler, nullptr);
  if (lsn == nullptr) return 2;
  g_baseline = g_blocks.load();
  printf("PORT %u\n", static_cast<unsigned>(ntohs(lsn->loc.port)));
  // Standard output is buffered when it is a pipe, and the parent needs the port before this
  // process ends.
  fflush(stdout);
  while (!g_stop) mg_mgr_poll(&mgr, 100);
  mg_mgr_free(&mgr);
  // Counted after the manager is freed and without subtracting the baseline, since the listener's
  // blocks must be gone by now too.
  long left = g_blocks.load();
  printf("LEAKS %ld\n", left);
  return left == 0 ? 0 : 1;
}
