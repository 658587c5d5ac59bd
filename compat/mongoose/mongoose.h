// HTTP/WebSocket server with the Mongoose 7 programming interface: the subset this firmware
// calls, on BSD sockets (host sockets in tests, lwIP's in the firmware).
#ifndef MONGOOSE_H
#define MONGOOSE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Build options. Every buffer a peer can grow has a cap far below the 2.4 MB heap.
#define MG_IO_SIZE 2048                 // granularity of connection buffers
#define MG_MAX_RECV_SIZE (96 * 1024)    // receive buffer of one connection
#define MG_MAX_SEND_SIZE (256 * 1024)   // queued output of one connection (slow readers)
#define MG_MAX_HTTP_HEAD 8192           // request line plus headers
#define MG_MAX_HTTP_HEADERS 30
#define MG_MAX_HTTP_BODY (64 * 1024)    // body buffered for MG_EV_HTTP_MSG
#define MG_MAX_WS_MESSAGE (64 * 1024)   // one WebSocket message, fragments included
#define MG_MAX_WAKEUP_DATA 512
#define MG_DATA_SIZE (8 * sizeof(void *))  // user area: 32 bytes on the device, 64 on this host

// ---- strings ----
struct mg_str {
  const char *buf;
  size_t len;
};

struct mg_str mg_str(const char *s);
struct mg_str mg_str_n(const char *s, size_t n);
int mg_casecmp(const char *s1, const char *s2);
int mg_ncasecmp(const char *s1, const char *s2, size_t len);
int mg_strcmp(const struct mg_str str1, const struct mg_str str2);
int mg_strcasecmp(const struct mg_str str1, const struct mg_str str2);
struct mg_str mg_strdup(const struct mg_str s);  // malloc'd and NUL-terminated; free .buf
bool mg_match(struct mg_str str, struct mg_str pattern, struct mg_str *caps);
bool mg_span(struct mg_str s, struct mg_str *a, struct mg_str *b, char delim);
bool mg_str_to_num(struct mg_str str, int base, void *val, size_t val_len);
bool mg_path_is_sane(const struct mg_str path);
int mg_url_decode(const char *src, size_t src_len, char *dst, size_t dst_len, int form);

// ---- addresses ----
struct mg_addr {
  uint8_t ip[16];    // IPv4 in the first 4 bytes
  uint16_t port;     // network byte order
  uint8_t scope_id;
  bool is_ip6;
};

bool mg_aton(struct mg_str str, struct mg_addr *addr);

// ---- memory ----
// Where the layer takes its memory. try_alloc gives zero-filled blocks that free() releases, or
// NULL when short; it never halts. Every connection buffer is also charged against budget (all
// connections together; 0 = no cap) and taken only while the largest free block keeps reserve
// bytes beyond it (largest_free may be NULL). Without a configuration: calloc, no caps.
struct mg_mem_config {
  void *(*try_alloc)(size_t size);
  size_t (*largest_free)(void);
  size_t budget;
  size_t reserve;
};
void mg_mem_configure(const struct mg_mem_config *config);
size_t mg_mem_buffered(void);  // bytes the connection buffers hold now

// ---- I/O buffers ----
struct mg_iobuf {
  unsigned char *buf;
  size_t size, len, align;
};

bool mg_iobuf_resize(struct mg_iobuf *io, size_t size);
size_t mg_iobuf_add(struct mg_iobuf *io, size_t ofs, const void *buf, size_t len);
size_t mg_iobuf_del(struct mg_iobuf *io, size_t ofs, size_t len);
void mg_iobuf_free(struct mg_iobuf *io);

// ---- formatting (own conversions: %M calls a printer function, so no format attribute) ----
typedef void (*mg_pfn_t)(char, void *);
typedef size_t (*mg_pm_t)(mg_pfn_t, void *, va_list *);
size_t mg_vxprintf(mg_pfn_t out, void *param, const char *fmt, va_list *ap);
size_t mg_xprintf(mg_pfn_t out, void *param, const char *fmt, ...);
size_t mg_vsnprintf(char *buf, size_t len, const char *fmt, va_list *ap);
size_t mg_snprintf(char *buf, size_t len, const char *fmt, ...);
// "%M", mg_print_base64, (int) length, pointer: standard base64 of the bytes
size_t mg_print_base64(mg_pfn_t out, void *param, va_list *ap);
void mg_pfn_iobuf(char ch, void *param);  // param is a struct mg_iobuf *

// ---- logging and platform hooks: declared here, defined by the firmware ----
enum { MG_LL_NONE, MG_LL_ERROR, MG_LL_INFO, MG_LL_DEBUG, MG_LL_VERBOSE };
extern int mg_log_level;
void mg_log_set(int log_level);
void mg_log_prefix(int ll, const char *file, int line, const char *fname);
void mg_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
uint64_t mg_millis(void);
bool mg_random(void *buf, size_t len);

#define MG_LOG(level, args)                                  \
  do {                                                       \
    if ((level) <= mg_log_level) {                           \
      mg_log_prefix((level), __FILE__, __LINE__, __func__);  \
      mg_log args;                                           \
    }                                                        \
  } while (0)
#define MG_ERROR(args) MG_LOG(MG_LL_ERROR, args)
#define MG_INFO(args) MG_LOG(MG_LL_INFO, args)
#define MG_DEBUG(args) MG_LOG(MG_LL_DEBUG, args)
#define MG_VERBOSE(args) MG_LOG(MG_LL_VERBOSE, args)

// ---- timers ----
struct mg_timer {
  unsigned long id;
  uint64_t period_ms;
  uint64_t expire;  // absolute mg_millis() time of the next run; 0 = set on the next poll
  unsigned flags;
  void (*fn)(void *);
  void *arg;
  struct mg_timer *next;
};

#define MG_TIMER_ONCE 0
#define MG_TIMER_REPEAT 1
#define MG_TIMER_RUN_NOW 2
#define MG_TIMER_CALLED 4
#define MG_TIMER_AUTODELETE 8  // one-shot timers of mg_timer_add free themselves after the run

// ---- events and connections ----
enum {
  MG_EV_ERROR = 0,    // char *error message
  MG_EV_OPEN = 1,
  MG_EV_POLL = 2,     // uint64_t *now
  MG_EV_ACCEPT = 5,
  MG_EV_READ = 7,     // long *bytes read
  MG_EV_WRITE = 8,    // long *bytes written
  MG_EV_CLOSE = 9,
  MG_EV_HTTP_HDRS = 10,  // struct mg_http_message *, body may still be arriving
  MG_EV_HTTP_MSG = 11,   // struct mg_http_message *
  MG_EV_WS_OPEN = 12,    // struct mg_http_message *, the upgrade request
  MG_EV_WS_MSG = 13,     // struct mg_ws_message *
  MG_EV_WS_CTL = 14,     // struct mg_ws_message *
  MG_EV_FULL = 18,       // listener: every place is taken and a peer waits to be accepted
  MG_EV_WAKEUP = 19,     // struct mg_str *, the bytes given to mg_wakeup
  MG_EV_USER = 20,
};

struct mg_connection;
struct mg_mgr;
typedef void (*mg_event_handler_t)(struct mg_connection *, int ev, void *ev_data);

struct mg_connection {
  struct mg_connection *next;
  struct mg_mgr *mgr;
  struct mg_addr loc;
  struct mg_addr rem;
  void *fd;  // socket number cast to a pointer, as in Mongoose
  unsigned long id;
  struct mg_iobuf recv;
  struct mg_iobuf send;
  mg_event_handler_t fn;   // user handler
  void *fn_data;
  mg_event_handler_t pfn;  // protocol handler; NULL = the user owns the byte stream
  void *pfn_data;
#ifdef __cplusplus
  alignas(void *)
#endif
  char data[MG_DATA_SIZE];
  unsigned is_listening : 1;
  unsigned is_accepted : 1;
  unsigned is_websocket : 1;
  unsigned is_draining : 1;  // send what is queued, then close; input is dropped
  unsigned is_closing : 1;   // close at the end of this poll
  unsigned is_full : 1;      // receive buffer at its cap
  unsigned is_resp : 1;      // a response is streaming (a file); the next request waits
  unsigned is_readable : 1;
  unsigned is_writable : 1;
};

struct mg_mgr {
  struct mg_connection *conns;
  unsigned long nextid;
  unsigned long timerid;
  void *userdata;
  struct mg_timer *timers;
  int pipe;                          // wake-up socket, read side (-1 until mg_wakeup_init)
  int pipe_tx;                       // wake-up socket, send side
  struct mg_connection *closed;      // closed connections, freed at the end of the poll
};

void mg_mgr_init(struct mg_mgr *mgr);
void mg_mgr_poll(struct mg_mgr *mgr, int ms);
void mg_mgr_free(struct mg_mgr *mgr);
// Connections a manager has accepted at once at most; further peers wait in the backlog, and
// the listener gets MG_EV_FULL once for each time one is waiting there, so that its owner can
// free a place.
size_t mg_conn_slots(void);
bool mg_wakeup_init(struct mg_mgr *mgr);
// Any thread: queue a WAKEUP for connection `id`; never blocks; false when not queued.
bool mg_wakeup(struct mg_mgr *mgr, unsigned long id, const void *buf, size_t len);
struct mg_timer *mg_timer_add(struct mg_mgr *mgr, uint64_t milliseconds, unsigned flags,
                              void (*fn)(void *), void *arg);
void mg_timer_free(struct mg_timer **head, struct mg_timer *t);  // unlinks only
void mg_close_conn(struct mg_connection *c);  // CLOSE now; memory lives until the poll ends
bool mg_send(struct mg_connection *c, const void *buf, size_t len);
size_t mg_printf(struct mg_connection *c, const char *fmt, ...);
size_t mg_vprintf(struct mg_connection *c, const char *fmt, va_list *ap);
void mg_error(struct mg_connection *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// ---- HTTP ----
struct mg_http_header {
  struct mg_str name;
  struct mg_str value;
};

struct mg_http_message {
  struct mg_str method, uri, query, proto;
  struct mg_http_header headers[MG_MAX_HTTP_HEADERS];
  struct mg_str body;     // body.len is the Content-Length even while the body is arriving
  struct mg_str head;     // request line and headers, blank line included
  struct mg_str message;  // head and body
};

struct mg_fs {
  int (*st)(const char *path, size_t *size, time_t *mtime);  // MG_FS_* flags, 0 = absent
  void (*ls)(const char *path, void (*fn)(const char *, void *), void *userdata);
  void *(*op)(const char *path, int flags);
  void (*cl)(void *fd);
  size_t (*rd)(void *fd, void *buf, size_t len);
  size_t (*wr)(void *fd, const void *buf, size_t len);
  size_t (*sk)(void *fd, size_t offset);
  bool (*mv)(const char *from, const char *to);
  bool (*rm)(const char *path);
  bool (*mkd)(const char *path);
};

enum { MG_FS_READ = 1, MG_FS_WRITE = 2, MG_FS_DIR = 4 };

struct mg_http_serve_opts {
  const char *root_dir;       // folder served by mg_http_serve_dir
  const char *ssi_pattern;    // not supported; must be NULL
  const char *extra_headers;  // added to every reply, "Name: value\r\n" lines
  const char *mime_types;     // "ext=type,..." overrides; "*=type" sets the type for all files
  const char *page404;        // not supported; must be NULL
  struct mg_fs *fs;
};

struct mg_connection *mg_http_listen(struct mg_mgr *mgr, const char *url,
                                     mg_event_handler_t fn, void *fn_data);
int mg_http_parse(const char *s, size_t len, struct mg_http_message *hm);
struct mg_str *mg_http_get_header(struct mg_http_message *hm, const char *name);
int mg_http_get_var(const struct mg_str *buf, const char *name, char *dst, size_t dst_len);
void mg_http_reply(struct mg_connection *c, int status_code, const char *headers,
                   const char *body_fmt, ...);
const char *mg_http_status_code_str(int status_code);
void mg_http_serve_dir(struct mg_connection *c, struct mg_http_message *hm,
                       const struct mg_http_serve_opts *opts);
void mg_http_serve_file(struct mg_connection *c, struct mg_http_message *hm, const char *path,
                        const struct mg_http_serve_opts *opts);

// ---- WebSocket ----
#define WEBSOCKET_OP_CONTINUE 0
#define WEBSOCKET_OP_TEXT 1
#define WEBSOCKET_OP_BINARY 2
#define WEBSOCKET_OP_CLOSE 8
#define WEBSOCKET_OP_PING 9
#define WEBSOCKET_OP_PONG 10

struct mg_ws_message {
  struct mg_str data;
  uint8_t flags;  // first header byte: FIN bit and opcode
};

void mg_ws_upgrade(struct mg_connection *c, struct mg_http_message *hm, const char *fmt, ...);
size_t mg_ws_send(struct mg_connection *c, const void *buf, size_t len, int op);

// ---- JSON ----
enum { MG_JSON_TOO_DEEP = -1, MG_JSON_INVALID = -2, MG_JSON_NOT_FOUND = -3 };
#define MG_JSON_MAX_DEPTH 30
int mg_json_get(struct mg_str json, const char *path, int *toklen);
struct mg_str mg_json_get_tok(struct mg_str json, const char *path);
bool mg_json_get_num(struct mg_str json, const char *path, double *v);
long mg_json_get_long(struct mg_str json, const char *path, long dflt);
char *mg_json_get_str(struct mg_str json, const char *path);  // malloc'd, unescaped
size_t mg_json_next(struct mg_str obj, size_t ofs, struct mg_str *key, struct mg_str *val);

#ifdef __cplusplus
}
static_assert(MG_DATA_SIZE >= 5 * sizeof(void *) && MG_DATA_SIZE % sizeof(void *) == 0,
              "the user area holds the firmware's per-connection callbacks");
#endif

#endif  // MONGOOSE_H
