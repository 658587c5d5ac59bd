// HTTP/1.1 server side: request parsing with limits, events, replies and static files.
#include <cstring>

#include "mg_internal.h"

namespace {

using mg::Conn;
using mg::conn_of;

// Holds the root folder, the decoded URI and an appended "index.html", NUL included.
constexpr size_t kPathMax = 256;
constexpr size_t kFileChunk = 4 * MG_IO_SIZE;
constexpr size_t kFileQueued = 8 * MG_IO_SIZE;  // refill the send buffer below this

// Characters allowed in a method or header name. NUL is excluded first because strchr also finds
// the terminator of its string.
bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

struct mg_str trim(struct mg_str s) {
  while (s.len > 0 && (s.buf[0] == ' ' || s.buf[0] == '\t')) s.buf++, s.len--;
  while (s.len > 0 && (s.buf[s.len - 1] == ' ' || s.buf[s.len - 1] == '\t')) s.len--;
  return s;
}

// One line of the head, without its "\r\n" or "\n"; advances `at`.
struct mg_str next_line(const char* s, size_t end, size_t* at) {
  // *at must not be beyond end. After a last line without '\n' it becomes end + 1, so the caller
  // has to stop at the blank line that closes the head.
  size_t i = *at;
  const void* nl = memchr(s + i, '\n', end - i);
  size_t stop = nl == nullptr ? end : static_cast<size_t>(static_cast<const char*>(nl) - s);
  *at = stop + 1;
  size_t len = stop - i;
  if (len > 0 && s[i + len - 1] == '\r') len--;
  return mg_str_n(s + i, len);
}

// Fills hm with slices of line, copying nothing: "GET /a?b=1 HTTP/1.1" gives method "GET", uri
// "/a", query "b=1". Without a '?' the query keeps the empty value set by http_parse.
bool parse_request_line(struct mg_str line, mg_http_message* hm) {
  size_t i = 0;
  while (i < line.len && is_tchar(static_cast<unsigned char>(line.buf[i]))) i++;
  if (i == 0 || i >= line.len || line.buf[i] != ' ') return false;
  hm->method = mg_str_n(line.buf, i);
  size_t u = ++i;
  while (i < line.len && line.buf[i] != ' ') i++;
  // Refuses an empty target, as two spaces in a row produce, and a line that ends without a
  // protocol.
  if (i == u || i >= line.len) return false;
  struct mg_str target = mg_str_n(line.buf + u, i - u);
  hm->proto = mg_str_n(line.buf + i + 1, line.len - i - 1);
  // The last character is left open for the minor version. The length check is what lets
  // http_protocol read proto.buf[7].
  if (hm->proto.len != 8 || memcmp(hm->proto.buf, "HTTP/1.", 7) != 0) return false;
  const char* q = static_cast<const char*>(memchr(target.buf, '?', target.len));
  if (q == nullptr) {
    hm->uri = target;
  } else {
    hm->uri = mg_str_n(target.buf, static_cast<size_t>(q - target.buf));
    hm->query = mg_str_n(q + 1, target.len - hm->uri.len - 1);
  }
  return true;
}

// Looks for token anywhere in the value, ignoring case, so "keep-alive, Upgrade" matches
// "keep-alive". A null v counts as no match, so the result of mg_http_get_header can be passed in
// directly.
bool header_is(const struct mg_str* v, const char* token) {
  if (v == nullptr) return false;
  size_t n = strlen(token);
  for (size_t i = 0; i + n <= v->len; i++) {
    if (mg_ncasecmp(v->buf + i, token, n) == 0) return true;
  }
  return false;
}

// Ends a request that cannot be served: status line, short text, close after sending. The
// client is told of the close, or a keep-alive one sends its next request into it.
void refuse(mg_connection* c, int code) {
  mg_http_reply(c, code, "Connection: close\r\n", "%s\n", mg_http_status_code_str(code));
  // Also ends the loop in http_protocol, so the bytes left in recv are not parsed as another
  // request.
  c->is_draining = 1;
}

struct MimeRow {
  const char* ext;
  const char* type;
};
constexpr MimeRow kMime[] = {
    {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},  {"xml", "application/xml"},
    {"png", "image/png"},                  {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
    {"svg", "image/svg+xml"},              {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},                  {"webp", "image/webp"},
    {"wasm", "application/wasm"},          {"woff", "font/woff"},
    {"woff2", "font/woff2"},               {"ttf", "font/ttf"},
    {"wav", "audio/wav"},                  {"mp3", "audio/mpeg"},
    {"pdf", "application/pdf"},            {"zip", "application/zip"},
    {"gz", "application/gzip"},            {"tar", "application/x-tar"},
    {"bin", "application/octet-stream"},
};

// The result is a slice of overrides or of the table, not a copy. An override for "*" also covers
// files without an extension.
struct mg_str mime_type(const char* path, const char* overrides) {
  const char* slash = strrchr(path, '/');
  // Searching from the last slash keeps a dot in a folder name from counting: "/a.b/readme" has no
  // extension.
  const char* dot = strrchr(slash == nullptr ? path : slash, '.');
  struct mg_str ext = dot == nullptr ? mg_str_n("", 0) : mg_str(dot + 1);
  struct mg_str list = mg_str(overrides), entry, rest;
  while (mg_span(list, &entry, &rest, ',')) {  // the first entry naming the extension or "*" wins
    struct mg_str k, v;
    if (mg_span(entry, &k, &v, '=') && (mg_strcasecmp(k, ext) == 0 || mg_strcmp(k, mg_str("*")) == 0)) return v;
    list = rest;
  }
  for (const MimeRow& row : kMime) {
    if (mg_strcasecmp(ext, mg_str(row.ext)) == 0) return mg_str(row.type);
  }
  return mg_str("text/plain; charset=utf-8");
}

// Queues the head and hands the open file to the connection. From then on http_file_close closes
// it; when no body is to follow, it is closed here.
void serve_path(mg_connection* c, const char* path, size_t size, const mg_http_serve_opts* opts) {
  Conn* k = conn_of(c);
  const char* extra = opts->extra_headers == nullptr ? "" : opts->extra_headers;
  // Opened before anything is queued, so that a failure can still be answered with a 404.
  void* fd = opts->fs->op(path, MG_FS_READ);
  if (fd == nullptr) {
    mg_http_reply(c, 404, extra, "Not found\n");
    return;
  }
  struct mg_str type = mime_type(path, opts->mime_types);
  mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %.*s\r\nContent-Length: %lu\r\n%s\r\n",
            static_cast<int>(type.len), type.buf, static_cast<unsigned long>(size), extra);
  // A HEAD reply carries the file's real Content-Length but no body.
  if (k->head_request || size == 0) {
    opts->fs->cl(fd);
    return;
  }
  k->file_fs = opts->fs, k->file_fd = fd, k->file_left = size;
  // Holds http_protocol back from the next request, whose reply would otherwise land between the
  // bytes of this file.
  c->is_resp = 1;
  // No resume: inside a request handler the current request is still at the front of recv and
  // would be parsed a second time. The loop in http_protocol goes on by itself.
  mg::http_file_pump(c, false);
}

// Sends the 500 itself, so a caller that gets false only has to return.
bool mg_fs_ok(mg_connection* c, const mg_http_serve_opts* opts) {
  if (opts != nullptr && opts->fs != nullptr) return true;
  mg_http_reply(c, 500, "", "No file system\n");
  return false;
}

}  // namespace

namespace mg {

// Returns the length of the head or a kHttp code. All slices in hm point into s and are valid only
// while that buffer stays in place. Clearing hm first matters: an empty header name marks the end
// of the list for the functions that walk it.
int http_parse(const char* s, size_t len, mg_http_message* hm) {
  *hm = mg_http_message{};
  size_t end = 0;
  // The head ends at a newline followed by an empty line, with or without '\r'. In "GET /
  // HTTP/1.1\r\n\r\n" the match is at i = 15 and end becomes 18.
  for (size_t i = 0; i < len && i < MG_MAX_HTTP_HEAD; i++) {
    if (s[i] != '\n') continue;
    if (i + 1 < len && s[i + 1] == '\n') { end = i + 2; break; }
    if (i + 2 < len && s[i + 1] == '\r' && s[i + 2] == '\n') { end = i + 3; break; }
  }
  if (end == 0) return len >= MG_MAX_HTTP_HEAD ? kHttpTooLarge : kHttpIncomplete;
  // The newline may be found at the last index searched, which puts end up to three bytes past the
  // limit.
  if (end > MG_MAX_HTTP_HEAD) return kHttpTooLarge;
  // Control characters, NUL among them, are refused in the whole head. Bytes from 0x80 up pass.
  for (size_t i = 0; i < end; i++) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if ((ch < 0x20 && ch != '\r' && ch != '\n' && ch != '\t') || ch == 0x7f) return kHttpBad;
  }
  size_t at = 0;
  if (!parse_request_line(next_line(s, end, &at), hm)) return kHttpBad;
  for (size_t n = 0;; n++) {
    struct mg_str line = next_line(s, end, &at);
    if (line.len == 0) break;
    // Tested after the blank line, so exactly MG_MAX_HTTP_HEADERS headers are still accepted.
    if (n >= MG_MAX_HTTP_HEADERS) return kHttpTooManyHeaders;
    const char* colon = static_cast<const char*>(memchr(line.buf, ':', line.len));
    // An empty name must not get in, since it would read as the end of the header list.
    if (colon == nullptr || colon == line.buf) return kHttpBad;
    struct mg_str name = mg_str_n(line.buf, static_cast<size_t>(colon - line.buf));
    for (size_t i = 0; i < name.len; i++) {
      // This also refuses a blank before the colon, as in "Host : x", and continuation lines,
      // which begin with a blank.
      if (!is_tchar(static_cast<unsigned char>(name.buf[i]))) return kHttpBad;
    }
    hm->headers[n].name = name;
    hm->headers[n].value = trim(mg_str_n(colon + 1, line.len - name.len - 1));
  }
  hm->head = hm->message = mg_str_n(s, end);
  hm->body = mg_str_n(s + end, 0);
  return static_cast<int>(end);
}

// Gives 0 when the header is absent and -1 when it is malformed or contradicts itself. Repeated
// headers with equal values are accepted.
long long http_content_length(mg_http_message* hm) {
  long long result = 0;
  bool seen = false;
  for (const mg_http_header& h : hm->headers) {
    if (h.name.len == 0) break;
    if (mg_strcasecmp(h.name, mg_str("Content-Length")) != 0) continue;
    uint64_t v = 0;
    // 18 decimal digits always fit a long long, so the cast below cannot overflow.
    if (h.value.len > 18 || !mg_str_to_num(h.value, 10, &v, sizeof(v))) return -1;
    // Two different lengths would leave it unclear where the body ends and the next request
    // starts.
    if (seen && static_cast<long long>(v) != result) return -1;
    result = static_cast<long long>(v), seen = true;
  }
  return result;
}

// Keeps no parsed state between reads except hdrs_done: the head is parsed afresh each time,
// because hm points into recv, which can move as it grows. It loops because one read may bring
// several requests.
void http_protocol(mg_connection* c, int ev, void*) {
  if (ev != MG_EV_READ) return;
  Conn* k = conn_of(c);
  // Handlers can change each of these during a pass, so they are tested again before the next
  // request.
  while (!gone(c) && c->pfn == http_protocol && !c->is_draining && !c->is_resp && c->recv.len > 0 && !send_full(c)) {
    mg_http_message hm;
    int n = http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
    if (n == kHttpIncomplete) return;
    if (n < 0) return refuse(c, n == kHttpBad ? 400 : 431);
    long long cl = http_content_length(&hm);
    if (cl < 0) return refuse(c, 400);
    // Only bodies with a Content-Length can be delimited here, so a transfer coding is answered
    // with 411.
    if (mg_http_get_header(&hm, "Transfer-Encoding") != nullptr) return refuse(c, 411);
    size_t head_len = static_cast<size_t>(n);
    // This may exceed what has arrived. A handler of MG_EV_HTTP_HDRS must limit its reads to what
    // recv holds.
    hm.body.len = static_cast<size_t>(cl);
    hm.message.len = head_len + hm.body.len;
    // Raises MG_EV_HTTP_HDRS once per request, although a slow body brings the same head past here
    // many times.
    if (!k->hdrs_done) {
      k->hdrs_done = true;
      bool expect = header_is(mg_http_get_header(&hm, "Expect"), "100-continue");
      size_t queued = c->send.len;
      user_event(c, MG_EV_HTTP_HDRS, &hm);
      if (gone(c)) return;
      // A route that took the connection over applies its own body limit.
      bool ours = c->pfn == http_protocol && !c->is_draining;
      if (ours && static_cast<size_t>(cl) > MG_MAX_HTTP_BODY) return refuse(c, 413);
      // The interim reply is sent only if the handler queued nothing; after a final reply it would
      // be taken for the answer to the next request.
      if (expect && cl > 0 && !c->is_draining && c->send.len == queued) {
        mg_printf(c, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      // The head and any body bytes stay in recv for the new owner.
      if (!ours) return;
    }
    if (c->recv.len < hm.message.len) return;  // body still arriving
    struct mg_str* conn_hdr = mg_http_get_header(&hm, "Connection");
    // Decided before the handler runs, while the slices into recv are sure to hold. HTTP/1.1 stays
    // open unless "close" is asked for; HTTP/1.0 closes unless "keep-alive" is.
    bool close_after = header_is(conn_hdr, "close") ||
                       (hm.proto.buf[7] == '0' && !header_is(conn_hdr, "keep-alive"));
    k->hdrs_done = false;
    // Set only for the duration of the event; it makes mg_http_reply and serve_path leave out the
    // body.
    k->head_request = mg_strcmp(hm.method, mg_str("HEAD")) == 0;
    user_event(c, MG_EV_HTTP_MSG, &hm);
    if (gone(c)) return;
    k->head_request = false;
    // Removed only after the event, because hm points into these bytes. A following request moves
    // to the front.
    mg_iobuf_del(&c->recv, 0, hm.message.len);
    if (c->pfn == ws_protocol) {  // upgraded: frames may follow in the same buffer
      if (c->recv.len > 0) ws_protocol(c, MG_EV_READ, nullptr);
      return;
    }
    if (close_after && c->pfn == http_protocol) c->is_draining = 1;
  }
}

void user_event(mg_connection* c, int ev, void* ev_data) {
  if (!gone(c) && c->fn != nullptr) c->fn(c, ev, ev_data);
}

// Tops up the send buffer from the open file. resume says whether to go on with requests waiting
// in recv once the file is done; it must be false when called from within http_protocol.
void http_file_pump(mg_connection* c, bool resume) {
  Conn* k = conn_of(c);
  // A pass starts below 16384 queued bytes and adds at most 8192, so the file never fills the
  // buffer beyond 24575.
  while (k->file_left > 0 && c->send.len < kFileQueued) {
    size_t want = k->file_left < kFileChunk ? k->file_left : kFileChunk;
    if (c->send.size - c->send.len < want && !mg_iobuf_resize(&c->send, c->send.len + want)) {
      mg_error(c, "%s", "out of memory for a file");
      return;
    }
    // Reads straight into the free end of the send buffer, so the room must be ensured first; len
    // grows only after the count has been checked.
    size_t got = k->file_fs->rd(k->file_fd, c->send.buf + c->send.len, want);
    if (got == 0 || got > want) {  // file shorter than announced: the reply cannot be completed
      mg_error(c, "%s", "file read failed");
      return;
    }
    c->send.len += got;
    k->file_left -= got;
  }
  if (k->file_left > 0) return;
  // Must come before the resume: it clears is_resp, and with that still set http_protocol would
  // return without doing anything.
  http_file_close(c);
  // Requests that came in during the transfer would otherwise wait for the next read event.
  if (resume && c->recv.len > 0 && c->pfn == http_protocol) http_protocol(c, MG_EV_READ, nullptr);
}

// Can be called again without harm, as the first call clears file_fd.
void http_file_close(mg_connection* c) {
  Conn* k = conn_of(c);
  if (k->file_fd != nullptr) k->file_fs->cl(k->file_fd);
  k->file_fd = nullptr, k->file_fs = nullptr, k->file_left = 0;
  c->is_resp = 0;
}

}  // namespace mg

extern "C" {

// All negative codes become -1, so callers cannot tell the reasons apart.
int mg_http_parse(const char* s, size_t len, struct mg_http_message* hm) {
  int n = mg::http_parse(s, len, hm);
  return n < 0 ? -1 : n;
}

// Returns the first match. The pointer leads into hm and must not outlive it.
struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name) {
  struct mg_str key = mg_str(name);
  for (mg_http_header& h : hm->headers) {
    if (h.name.len == 0) break;
    if (mg_strcasecmp(h.name, key) == 0) return &h.value;
  }
  return nullptr;
}

// Returns the decoded length, -1 without input, -2 without a destination, -3 for a bad value and
// -4 if the name is absent. "b" in "a=1&b=2" stores "2" and returns 1. The first match decides,
// even if its value is bad.
int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len) {
  if (dst == nullptr || dst_len == 0) return -2;
  dst[0] = '\0';
  if (buf == nullptr || buf->buf == nullptr || name == nullptr) return -1;
  size_t n = strlen(name);
  struct mg_str rest = *buf, pair;
  while (mg_span(rest, &pair, &rest, '&')) {
    // The length is tested first, so pair.buf[n] exists. Requiring '=' there keeps "a" from
    // matching "ab=1".
    if (pair.len <= n || pair.buf[n] != '=' || mg_ncasecmp(pair.buf, name, n) != 0) continue;
    int r = mg_url_decode(pair.buf + n + 1, pair.len - n - 1, dst, dst_len, 1);
    // A decoded NUL would cut the value short without a word: refused as a broken escape.
    if (r > 0 && memchr(dst, '\0', static_cast<size_t>(r)) != nullptr) r = -1;
    if (r < 0) dst[0] = '\0';
    return r < 0 ? -3 : r;  // -3: longer than the buffer, a broken escape or a NUL
  }
  return -4;
}

const char* mg_http_status_code_str(int status_code) {
  switch (status_code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 423: return "Locked";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

void mg_http_reply(struct mg_connection* c, int status_code, const char* headers, const char* body_fmt, ...) {
  if (mg::gone(c)) return;
  // Content-Length is written into blanks once the body's size is known.
  mg_printf(c, "HTTP/1.1 %d %s\r\n%sContent-Length:           \r\n\r\n", status_code,
            mg_http_status_code_str(status_code), headers == nullptr ? "" : headers);
  // If queuing the head failed, the offset taken next would not point behind it.
  if (mg::gone(c) || c->is_closing) return;
  // An offset, not a pointer: writing the body can move the buffer.
  size_t body = c->send.len;
  va_list ap;
  va_start(ap, body_fmt);
  size_t n = mg_vprintf(c, body_fmt == nullptr ? "" : body_fmt, &ap);
  va_end(ap);
  if (mg::gone(c) || c->is_closing) return;
  char num[16];
  size_t digits = mg_snprintf(num, sizeof(num), "%lu", static_cast<unsigned long>(n));
  // Steps back over the 4 bytes of "\r\n\r\n" and 10 blanks. A body of 123 bytes leaves "123" and
  // seven blanks, which count as trailing white space of the header.
  memcpy(c->send.buf + body - 4 - 10, num, digits);  // after ": "
  // The body was formatted for its length alone and is cut off again for HEAD.
  if (conn_of(c)->head_request) c->send.len = body;
}

// path goes to the file system as given; the checks that mg_http_serve_dir makes on a URI are not
// repeated here.
void mg_http_serve_file(struct mg_connection* c, struct mg_http_message* hm, const char* path,
                        const struct mg_http_serve_opts* opts) {
  (void) hm;
  if (!mg_fs_ok(c, opts)) return;
  size_t size = 0;
  time_t mtime = 0;
  int flags = opts->fs->st(path, &size, &mtime);
  if (flags == 0 || (flags & MG_FS_DIR)) {
    mg_http_reply(c, 404, opts->extra_headers == nullptr ? "" : opts->extra_headers, "Not found\n");
    return;
  }
  serve_path(c, path, size, opts);
}

// Joins the root and the decoded URI: root "/web/" and "/a%20b.txt" give "/web/a b.txt". A folder
// leads to a redirect or to its index.html, never to a listing.
void mg_http_serve_dir(struct mg_connection* c, struct mg_http_message* hm,
                       const struct mg_http_serve_opts* opts) {
  if (!mg_fs_ok(c, opts)) return;
  const char* extra = opts->extra_headers == nullptr ? "" : opts->extra_headers;
  char path[kPathMax];
  const char* root = opts->root_dir == nullptr ? "." : opts->root_dir;
  size_t root_len = strlen(root);
  while (root_len > 1 && root[root_len - 1] == '/') root_len--;
  if (root_len + 2 > sizeof(path)) return mg_http_reply(c, 500, extra, "Root too long\n");
  memcpy(path, root, root_len);
  int n = mg_url_decode(hm->uri.buf, hm->uri.len, path + root_len, sizeof(path) - root_len - 11, 0);
  struct mg_str decoded = mg_str_n(path + root_len, n < 0 ? 0 : static_cast<size_t>(n));
  // Decoding comes first, so that "%2e%2e" is caught as "..", and a NUL cannot cut the path.
  if (n <= 0 || decoded.buf[0] != '/' || memchr(decoded.buf, '\0', decoded.len) != nullptr ||
      !mg_path_is_sane(decoded)) {
    return mg_http_reply(c, 400, extra, "Bad Request\n");
  }
  size_t len = root_len + decoded.len;
  size_t size = 0;
  time_t mtime = 0;
  int flags = opts->fs->st(path, &size, &mtime);
  if (flags != 0 && (flags & MG_FS_DIR)) {
    if (path[len - 1] != '/') {  // relative links inside the folder need the slash
      // Uses the URI as it was received, still encoded, so that the client can request it
      // unchanged plus the slash. The query is not carried over.
      mg_printf(c, "HTTP/1.1 301 Moved Permanently\r\nLocation: %.*s/\r\n%sContent-Length: 0\r\n\r\n",
                static_cast<int>(hm->uri.len), hm->uri.buf, extra);
      return;
    }
    memcpy(path + len, "index.html", 11);  // room was kept when decoding
    // Replaces the folder's flags and size with those of the index file; if there is none, the 404
    // below answers.
    flags = opts->fs->st(path, &size, &mtime);
  }
  if (flags == 0 || (flags & MG_FS_DIR)) return mg_http_reply(c, 404, extra, "Not found\n");
  serve_path(c, path, size, opts);
}

}  // extern "C"
