// Event manager: listening, accepting, reading, writing, wake-ups, timers and closing.
#include <cstdio>
#include <cstring>

#include "mg_internal.h"
#include "mg_sock.h"

namespace {

using mg::Conn;
using mg::conn_of;

// Drives all sockets from one loop: mg_mgr_poll waits for readiness, runs timers and wake-ups,
// then walks the connection list to accept, read, write and close. Events pass through mg::call to
// the protocol handler and then the user's; handlers answer by queueing output or setting flags
// such as is_draining and is_closing, which conn_finish_pass acts on. A closed connection leaves
// the list at once but keeps its memory until closed_free runs, so a loop standing on it can still
// step on. mg_mgr_init must come first, and mg_wakeup fails until mg_wakeup_init has succeeded.
constexpr int kLingerMs = 2000;      // how long a closing connection drains unread input
constexpr int kReadRounds = 8;       // reads per connection and poll, for fairness
constexpr size_t kReadChunk = 4 * MG_IO_SIZE;  // room offered to one read
constexpr size_t kSendSlice = 4 * MG_IO_SIZE;  // output per connection and poll, for fairness
// Peers and wake-ups beyond these two caps stay queued in the kernel for the next poll.
constexpr int kAcceptsPerPoll = 16;
constexpr int kWakeupsPerPoll = 64;
constexpr size_t kPollStack = 32;    // descriptors polled without a heap block

int sock_of(mg_connection* c) { return conn_of(c)->sock; }

// The port stays in network byte order in mg_addr, as addr_to_sa and parse_listen_url also keep
// it.
void addr_from_sa(const sockaddr_storage& sa, mg_addr* a) {
  *a = mg_addr{};
#if MG_SOCK_IP6
  if (sa.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
    memcpy(a->ip, &s6.sin6_addr, 16);
    a->port = s6.sin6_port;
    a->is_ip6 = true;
    return;
  }
#endif
  {
    const auto& s4 = reinterpret_cast<const sockaddr_in&>(sa);
    memcpy(a->ip, &s4.sin_addr, 4);
    a->port = s4.sin_port;
  }
}

// Returns the length to hand to bind or connect, which differs between the two families.
mgsock::socklen addr_to_sa(const mg_addr& a, sockaddr_storage* sa) {
  *sa = sockaddr_storage{};
  if (a.is_ip6) {
#if MG_SOCK_IP6
    auto* s6 = reinterpret_cast<sockaddr_in6*>(sa);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = a.port;
    memcpy(&s6->sin6_addr, a.ip, 16);
    return sizeof(sockaddr_in6);
#else
    return 0;  // this stack has no IPv6: the bind or connect fails
#endif
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(sa);
  s4->sin_family = AF_INET;
  s4->sin_port = a.port;
  memcpy(&s4->sin_addr, a.ip, 4);
  return sizeof(sockaddr_in);
}

void fill_names(mg_connection* c) {
  sockaddr_storage sa{};
  mgsock::socklen n = sizeof(sa);
  if (mgsock::socket_name(sock_of(c), reinterpret_cast<sockaddr*>(&sa), &n) == 0) addr_from_sa(sa, &c->loc);
  // The previous call overwrote n with the actual length, so the capacity is set again. A
  // listening socket has no peer to ask for.
  n = sizeof(sa);
  if (!c->is_listening && mgsock::socket_peer(sock_of(c), reinterpret_cast<sockaddr*>(&sa), &n) == 0) {
    addr_from_sa(sa, &c->rem);
  }
}

// On failure the socket still belongs to the caller, which must close it. The new connection goes
// to the head of the list, so a walk already under way does not visit it.
mg_connection* conn_alloc(mg_mgr* mgr, int sock) {
  Conn* k = mg::heap_new<Conn>();
  if (k == nullptr) return nullptr;
  mg_connection* c = &k->c;
  k->sock = sock;
  c->mgr = mgr;
  c->fd = reinterpret_cast<void*>(static_cast<intptr_t>(sock));
  c->id = ++mgr->nextid;
  c->recv.align = c->send.align = MG_IO_SIZE;
  k->ws_msg.align = MG_IO_SIZE;
  c->next = mgr->conns;
  mgr->conns = c;
  return c;
}

void conn_release(Conn* k) {
  mg_iobuf_free(&k->c.recv);
  mg_iobuf_free(&k->c.send);
  mg_iobuf_free(&k->ws_msg);
  mg::heap_delete(k);
}

// Host and port of "http://HOST[:PORT]"; HOST may be "[v6]". Port 80 when none is given.
bool parse_listen_url(const char* url, mg_addr* a) {
  struct mg_str s = mg_str(url);
  const char* scheme = strstr(url, "://");
  if (scheme != nullptr) s = mg_str_n(scheme + 3, s.len - static_cast<size_t>(scheme + 3 - url));
  while (s.len > 0 && s.buf[s.len - 1] == '/') s.len--;
  struct mg_str host = s, port = mg_str_n(nullptr, 0);
  if (s.len > 0 && s.buf[0] == '[') {
    const char* end = static_cast<const char*>(memchr(s.buf, ']', s.len));
    if (end == nullptr) return false;
    host = mg_str_n(s.buf, static_cast<size_t>(end - s.buf) + 1);
    if (end + 1 < s.buf + s.len) {
      if (end[1] != ':') return false;
      port = mg_str_n(end + 2, static_cast<size_t>(s.buf + s.len - end - 2));
    }
  } else if (const char* colon = static_cast<const char*>(memchr(s.buf, ':', s.len))) {
    host = mg_str_n(s.buf, static_cast<size_t>(colon - s.buf));
    port = mg_str_n(colon + 1, static_cast<size_t>(s.buf + s.len - colon - 1));
  }
  *a = mg_addr{};
  // An empty host leaves the address all zero, which binds to every local IPv4 interface.
  if (host.len > 0 && !mg_aton(host, a)) return false;
  uint16_t p = 80;
  if (port.len > 0 && !mg_str_to_num(port, 10, &p, sizeof(p))) return false;
  a->port = htons(p);
  return true;
}

// Memory for this connection ran short: tell the peer without taking any, then close.
void refuse_short(mg_connection* c) {
  // Constant replies sent straight to the socket, since queueing them would need the very memory
  // that is short.
  static constexpr char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Close status 1011 in network byte order, as bytes 3 and 243.
  static constexpr uint8_t kGoingAway[] = {0x88, 2, 1011 >> 8, 1011 & 0xff};
  if (c->is_websocket) mgsock::socket_send(sock_of(c), kGoingAway, sizeof(kGoingAway));
  else if (c->send.len == 0 && !c->is_resp) mgsock::socket_send(sock_of(c), kBusy, sizeof(kBusy) - 1);
  mg_error(c, "%s", "out of memory for input");
}

void close_socket(Conn* k) {
  if (k->sock >= 0) mgsock::socket_close(k->sock);
  // The -1 keeps a second call from closing a descriptor number that the system may have reused.
  k->sock = -1;
}

void conn_read(mg_connection* c) {
  Conn* k = conn_of(c);
  for (int round = 0; round < kReadRounds && !mg::gone(c) && !c->is_closing; round++) {
    // Reading goes on although the bytes are thrown away: it is how the peer's EOF is noticed, and
    // unread input at close can make TCP send a reset that destroys our last reply.
    if (c->is_draining || k->linger_until != 0 || k->eof) {  // input is dropped
      char scratch[512];
      long n = mgsock::socket_recv(k->sock, scratch, sizeof(scratch));
      if (n > 0) continue;
      if (n < 0 && mgsock::would_block(mgsock::socket_errno())) return;
      // While lingering, or with nothing left to send, EOF ends the connection. Otherwise the
      // queued output still goes out first.
      if (k->linger_until != 0 || c->send.len == 0) c->is_closing = 1;
      k->eof = true;
      return;
    }
    if (mg::send_full(c)) return;  // input waits until the peer reads
    if (c->recv.size - c->recv.len < kReadChunk) {
      // Room grows by one chunk at a time up to MG_MAX_RECV_SIZE. Close to the limit the last
      // reads get less than a chunk; once len has reached it, want no longer exceeds len and the
      // connection fails.
      size_t want = c->recv.len + kReadChunk > MG_MAX_RECV_SIZE ? MG_MAX_RECV_SIZE : c->recv.len + kReadChunk;
      if (want <= c->recv.len) {
        c->is_full = 1;
        mg_error(c, "receive buffer full (%lu bytes)", static_cast<unsigned long>(c->recv.len));
        return;
      }
      if (!mg_iobuf_resize(&c->recv, want)) return refuse_short(c);
    }
    long n = mgsock::socket_recv(k->sock, c->recv.buf + c->recv.len, c->recv.size - c->recv.len);
    if (n > 0) {
      c->recv.len += static_cast<size_t>(n);
      // The handlers may consume input, close the connection or fill the send buffer, so the loop
      // tests all of this again before the next read.
      mg::call(c, MG_EV_READ, &n);
      continue;
    }
    if (n < 0 && mgsock::would_block(mgsock::socket_errno())) return;
    // Peer closed or failed: flush a queued reply first, else close now.
    k->eof = true;
    // n == 0 means the peer shut its sending side and may still be reading, so a pending reply is
    // worth finishing. After an error it is not.
    if (n == 0 && (c->send.len > 0 || c->is_resp)) c->is_draining = 1;
    else c->is_closing = 1;
    return;
  }
}

void conn_write(mg_connection* c) {
  Conn* k = conn_of(c);
  // Handlers run inside this loop, hence the tests for closing on every turn. Output left over
  // when the slice is used up waits for the next poll.
  for (size_t sent = 0; c->send.len > 0 && sent < kSendSlice && !c->is_closing && !mg::gone(c);) {
    size_t len = c->send.len < kSendSlice - sent ? c->send.len : kSendSlice - sent;
    long n = mgsock::socket_send(k->sock, c->send.buf, len);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      // Sent bytes are removed before the event, so handlers see just what is still waiting.
      mg_iobuf_del(&c->send, 0, static_cast<size_t>(n));
      mg::call(c, MG_EV_WRITE, &n);
      // Refills the buffer from the streamed file, which lets the loop go on within the same
      // slice.
      if (c->is_resp) mg::http_file_pump(c, true);
      continue;
    }
    if (n < 0 && mgsock::would_block(mgsock::socket_errno())) return;
    c->is_closing = 1;
  }
}

// Connections closed earlier in the pass are already unlinked, so their places count as free at
// once.
size_t accepted_count(mg_mgr* mgr) {
  size_t n = 0;
  for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) n += c->is_accepted;
  return n;
}

void conn_accept(mg_connection* lsn) {
  mg_mgr* mgr = lsn->mgr;
  size_t open = accepted_count(mgr);
  for (int i = 0; i < kAcceptsPerPoll && open < mgsock::kMaxAccepted; i++, open++) {
    sockaddr_storage sa{};
    mgsock::socklen n = sizeof(sa);
    int s = mgsock::socket_accept(sock_of(lsn), reinterpret_cast<sockaddr*>(&sa), &n);
    if (s < 0) return;
    mgsock::socket_nonblock(s);
    mg_connection* c = conn_alloc(mgr, s);
    if (c == nullptr) {
      mgsock::socket_close(s);
      MG_ERROR(("%s", "out of memory for a connection"));
      return;
    }
    fill_names(c);
    c->is_accepted = 1;
    // The refusal comes before the handlers are copied from the listener, so the user never sees
    // an event for this connection.
    if (!mg::mem_grant(kReadChunk, kReadChunk)) {  // not even room for a first read
      refuse_short(c);
      mg_close_conn(c);
      continue;
    }
    c->fn = lsn->fn, c->fn_data = lsn->fn_data;
    c->pfn = lsn->pfn, c->pfn_data = lsn->pfn_data;
    mg::call(c, MG_EV_OPEN, nullptr);
    if (!mg::gone(c)) mg::call(c, MG_EV_ACCEPT, nullptr);
  }
}

void wakeups_deliver(mg_mgr* mgr) {
  // Each datagram is one message, an id followed by its data, and the buffer holds the largest one
  // that mg_wakeup sends.
  unsigned char buf[sizeof(unsigned long) + MG_MAX_WAKEUP_DATA];
  for (int i = 0; i < kWakeupsPerPoll; i++) {
    long n = mgsock::socket_recv(mgr->pipe, buf, sizeof(buf));
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof(unsigned long)) continue;
    unsigned long id;
    memcpy(&id, buf, sizeof(id));
    struct mg_str data = mg_str_n(reinterpret_cast<char*>(buf) + sizeof(id), static_cast<size_t>(n) - sizeof(id));
    // If the connection has closed meanwhile, no id matches and the message is dropped. Ids come
    // from a counter, not from the socket number, so a later connection on the same descriptor is
    // not mistaken for it.
    for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
      if (c->id == id) {
        mg::call(c, MG_EV_WAKEUP, &data);
        break;
      }
    }
  }
}

void timers_poll(mg_mgr* mgr, uint64_t now) {
  for (mg_timer *t = mgr->timers, *next = nullptr; t != nullptr; t = next) {
    next = t->next;
    // expire == 0 marks a timer not yet armed. It is armed on the first poll that sees it, and
    // MG_TIMER_RUN_NOW makes it fire on that poll as well.
    bool run_now = t->expire == 0 && (t->flags & MG_TIMER_RUN_NOW) && !(t->flags & MG_TIMER_CALLED);
    if (t->expire == 0) t->expire = now + t->period_ms;
    if (!run_now && t->expire > now) continue;
    // Keeps the rhythm after a small delay but does not replay missed periods. With period 100 and
    // expire 1200, running at 1230 sets 1300, while running at 1350, more than a period late, sets
    // 1450.
    if (!run_now) t->expire = now - t->expire > t->period_ms ? now + t->period_ms : t->expire + t->period_ms;
    t->flags |= MG_TIMER_CALLED;
    if (t->flags & MG_TIMER_REPEAT) {
      t->fn(t->arg);  // the callback may unlink and free this timer
      continue;
    }
    // Unlinked before its callback, so that a one-shot timer is off the list while user code runs;
    // mg_timer_free leaves the memory to the code below.
    mg_timer_free(&mgr->timers, t);
    t->fn(t->arg);
    if (t->flags & MG_TIMER_AUTODELETE) free(t);
  }
}

// Draining and lingering connections are exempt: their input is dropped, so it takes no memory,
// and it must be read to find the EOF.
bool input_paused(mg_connection* c) {
  return mg::send_full(c) && !c->is_draining && conn_of(c)->linger_until == 0;
}

// Requests or frames left waiting while the output was full are taken up again.
void input_resume(mg_connection* c) {
  if (mg::gone(c) || c->recv.len == 0 || mg::send_full(c) || c->is_resp) return;
  // No new bytes have arrived, so just the protocol handler is called, not the user's. These two
  // must accept a READ event whose data is null.
  if (c->pfn == mg::http_protocol || c->pfn == mg::ws_protocol) c->pfn(c, MG_EV_READ, nullptr);
}

// How long the poll may sleep: the caller's limit, shortened by timers and pending work.
int poll_timeout(mg_mgr* mgr, int ms, uint64_t now) {
  // A negative ms means no wait, not an endless one. With ms 1000, a timer due in 300 and a linger
  // ending in 120, the result is 120.
  uint64_t limit = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  for (mg_timer* t = mgr->timers; t != nullptr; t = t->next) {
    uint64_t due = t->expire == 0 ? ((t->flags & MG_TIMER_RUN_NOW) ? now : now + t->period_ms) : t->expire;
    limit = due <= now ? 0 : (due - now < limit ? due - now : limit);
  }
  for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
    Conn* k = conn_of(c);
    if (c->is_closing || (c->is_draining && c->send.len == 0 && k->linger_until == 0)) limit = 0;
    if (k->linger_until != 0) limit = k->linger_until <= now ? 0 : (k->linger_until - now < limit ? k->linger_until - now : limit);
  }
  return static_cast<int>(limit);
}

void conn_finish_pass(mg_connection* c, uint64_t now) {
  Conn* k = conn_of(c);
  if (mg::gone(c)) return;
  // mg_send checks this limit itself, but mg_vprintf appends without it, so the size is tested
  // again after each pass.
  if (c->send.len > MG_MAX_SEND_SIZE) mg_error(c, "%s", "peer reads too slowly");
  // Runs once per connection, when the last output is gone: linger_until then becomes nonzero, and
  // later passes wait for the peer's EOF or the deadline.
  if (c->is_draining && !c->is_closing && c->send.len == 0 && !c->is_resp && k->linger_until == 0) {
    // Half-close and read what the peer still sends, so that our reply is not reset away.
    if (k->eof || mgsock::socket_shutdown_write(k->sock) != 0) c->is_closing = 1;
    else k->linger_until = now + kLingerMs;
  }
  if (k->linger_until != 0 && now >= k->linger_until) c->is_closing = 1;
  if (c->is_closing) return mg_close_conn(c);
  // Idle buffers go back to the heap, so that many quiet connections cost little.
  if (c->recv.len == 0 && c->recv.size > MG_IO_SIZE) mg_iobuf_free(&c->recv);
  if (c->send.len == 0 && c->send.size > MG_IO_SIZE) mg_iobuf_free(&c->send);
}

void closed_free(mg_mgr* mgr) {
  // The list runs through closed_next, because the next pointer of a closed connection must stay
  // intact for loops still standing on it.
  while (mgr->closed != nullptr) {
    Conn* k = conn_of(mgr->closed);
    mgr->closed = k->closed_next == nullptr ? nullptr : &k->closed_next->c;
    conn_release(k);
  }
}

bool udp_loopback(int* out, mg_addr* bound) {
  int s = mgsock::socket_open(AF_INET, SOCK_DGRAM);
  if (s < 0) return false;
  mg_addr a{};
  // The port stays 0, so the system picks a free one, and socket_name then reads back which it
  // was.
  a.ip[0] = 127, a.ip[3] = 1;
  sockaddr_storage sa;
  mgsock::socklen n = addr_to_sa(a, &sa);
  if (mgsock::socket_bind(s, reinterpret_cast<sockaddr*>(&sa), n) != 0 ||
      mgsock::socket_name(s, reinterpret_cast<sockaddr*>(&sa), &n) != 0) {
    mgsock::socket_close(s);
    return false;
  }
  addr_from_sa(sa, bound);
  mgsock::socket_nonblock(s);
  *out = s;
  return true;
}

}  // namespace

namespace mg {

void call(mg_connection* c, int ev, void* ev_data) {
  if (gone(c)) return;
  if (c->pfn != nullptr) c->pfn(c, ev, ev_data);
  // Tested again because the protocol handler may have closed the connection. Its memory is still
  // there to look at, since freeing waits for the end of the poll.
  if (!gone(c) && c->fn != nullptr) c->fn(c, ev, ev_data);
}

}  // namespace mg

extern "C" {

int mg_log_level = MG_LL_INFO;

void mg_log_set(int log_level) { mg_log_level = log_level; }

void mg_mgr_init(struct mg_mgr* mgr) {
  *mgr = mg_mgr{};
  // Zero is a valid descriptor, so -1 has to mark the wake-up sockets as absent.
  mgr->pipe = mgr->pipe_tx = -1;
}

bool mg_wakeup_init(struct mg_mgr* mgr) {
  if (mgr->pipe >= 0) return true;
  int rx = -1, tx = -1;
  mg_addr rx_addr{}, tx_addr{};
  if (!udp_loopback(&rx, &rx_addr)) return false;
  if (!udp_loopback(&tx, &tx_addr)) {
    mgsock::socket_close(rx);
    return false;
  }
  sockaddr_storage sa;
  mgsock::socklen n = addr_to_sa(tx_addr, &sa);
  // Connecting each socket to the other's address makes the system drop datagrams from any other
  // sender, and lets mg_wakeup send without naming a target.
  bool ok = mgsock::socket_connect(rx, reinterpret_cast<sockaddr*>(&sa), n) == 0;
  n = addr_to_sa(rx_addr, &sa);
  ok = ok && mgsock::socket_connect(tx, reinterpret_cast<sockaddr*>(&sa), n) == 0;
  if (!ok) {
    mgsock::socket_close(rx), mgsock::socket_close(tx);
    return false;
  }
  mgr->pipe = rx, mgr->pipe_tx = tx;
  return true;
}

bool mg_wakeup(struct mg_mgr* mgr, unsigned long id, const void* buf, size_t len) {
  if (mgr->pipe_tx < 0 || len > MG_MAX_WAKEUP_DATA || (len > 0 && buf == nullptr)) return false;
  unsigned char msg[sizeof(id) + MG_MAX_WAKEUP_DATA];
  memcpy(msg, &id, sizeof(id));
  if (len > 0) memcpy(msg + sizeof(id), buf, len);
  // Non-blocking: a full socket buffer drops this wake-up instead of stalling the caller.
  return mgsock::socket_send(mgr->pipe_tx, msg, sizeof(id) + len) == static_cast<long>(sizeof(id) + len);
}

struct mg_timer* mg_timer_add(struct mg_mgr* mgr, uint64_t milliseconds, unsigned flags,
                              void (*fn)(void*), void* arg) {
  auto* t = static_cast<mg_timer*>(mg::mem_alloc(sizeof(mg_timer)));
  if (t == nullptr) return nullptr;
  t->id = ++mgr->timerid;
  t->period_ms = milliseconds;
  // One-shot timers are freed by timers_poll after they run, so the returned pointer must not be
  // used after that. Repeating ones last until they are unlinked and freed, or until mg_mgr_free.
  t->flags = flags | ((flags & MG_TIMER_REPEAT) ? 0 : MG_TIMER_AUTODELETE);
  t->fn = fn, t->arg = arg;
  t->next = mgr->timers;
  mgr->timers = t;
  return t;
}

// Unlinks without freeing, and does nothing if t is not on the list. The memory remains the
// caller's to release.
void mg_timer_free(struct mg_timer** head, struct mg_timer* t) {
  while (*head != nullptr && *head != t) head = &(*head)->next;
  if (*head != nullptr) *head = t->next;
}

void mg_close_conn(struct mg_connection* c) {
  Conn* k = conn_of(c);
  if (k->closed) return;
  // Set first, so that a handler calling this again returns at once and mg::call delivers nothing
  // more. That is also why CLOSE is sent below by calling the handlers directly.
  k->closed = true;
  mg::http_file_close(c);
  mg::ws_free(c);
  // Handlers see CLOSE first; then the connection leaves the list. Its memory stays valid
  // until the poll ends, so a handler that closed it from a loop over connections can go on.
  if (c->pfn != nullptr) c->pfn(c, MG_EV_CLOSE, nullptr);
  if (c->fn != nullptr) c->fn(c, MG_EV_CLOSE, nullptr);
  close_socket(k);
  mg_mgr* mgr = c->mgr;
  for (mg_connection** p = &mgr->conns; *p != nullptr; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  // c->next is left as it was, which is what lets a loop continue from a closed connection.
  k->closed_next = mgr->closed == nullptr ? nullptr : conn_of(mgr->closed);
  mgr->closed = c;
}

struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                     void* fn_data) {
  mg_addr a{};
  if (url == nullptr || !parse_listen_url(url, &a)) {
    MG_ERROR(("bad listen address %s", url == nullptr ? "(null)" : url));
    return nullptr;
  }
  int s = mgsock::socket_open(a.is_ip6 ? AF_INET6 : AF_INET, SOCK_STREAM);
  if (s < 0) return nullptr;
  sockaddr_storage sa;
  mgsock::socklen n = addr_to_sa(a, &sa);
  mgsock::socket_reuse(s);
  if (mgsock::socket_bind(s, reinterpret_cast<sockaddr*>(&sa), n) != 0 || mgsock::socket_listen(s, 128) != 0) {
    MG_ERROR(("cannot listen on %s: errno %d", url, mgsock::socket_errno()));
    mgsock::socket_close(s);
    return nullptr;
  }
  mgsock::socket_nonblock(s);
  mg_connection* c = conn_alloc(mgr, s);
  if (c == nullptr) {
    mgsock::socket_close(s);
    return nullptr;
  }
  c->is_listening = 1;
  fill_names(c);
  c->fn = fn, c->fn_data = fn_data;
  c->pfn = mg::http_protocol;
  // OPEN fires before the caller has the returned pointer. Accepted connections later copy the
  // handlers and their data from this one.
  mg::call(c, MG_EV_OPEN, nullptr);
  return c;
}

void mg_mgr_poll(struct mg_mgr* mgr, int ms) {
  uint64_t now = mg_millis();
  // Starts at 1 to leave a place for the wake-up socket.
  size_t count = 1;
  for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) count++;
  mgsock::pollfd_t stack_fds[kPollStack];
  mg_connection* stack_conns[kPollStack];
  mgsock::pollfd_t* fds = stack_fds;
  mg_connection** conns = stack_conns;
  void* block = nullptr;
  if (count > kPollStack) {
    // One block holds both arrays, the poll records first and the connection pointers behind them,
    // so a single free() releases both.
    block = mg::mem_alloc(count * (sizeof(mgsock::pollfd_t) + sizeof(mg_connection*)));
    if (block == nullptr) count = kPollStack;  // poll the first ones this time
    else fds = static_cast<mgsock::pollfd_t*>(block), conns = reinterpret_cast<mg_connection**>(fds + count);
  }
  size_t n = 0;
  // The null connection marks this entry as the wake-up socket when the results are read.
  if (mgr->pipe >= 0) fds[n] = {mgr->pipe, POLLIN, 0}, conns[n++] = nullptr;
  // With every place taken a listener is watched until a peer waits, then rests until a place
  // frees: its owner hears of the waiting peer once.
  bool full = accepted_count(mgr) >= mgsock::kMaxAccepted;
  for (mg_connection* c = mgr->conns; c != nullptr && n < count; c = c->next) {
    Conn* k = conn_of(c);
    if (c->is_listening && !full) k->peer_waits = false;
    short events = k->eof || (c->is_listening && k->peer_waits) || input_paused(c) ? 0 : POLLIN;
    if (c->send.len > 0) events |= POLLOUT;
    c->is_readable = c->is_writable = 0;
    fds[n] = {k->sock, events, 0}, conns[n++] = c;
  }
  int timeout = poll_timeout(mgr, ms, now);
  if (mgsock::socket_poll(fds, n, timeout) < 0 && !mgsock::would_block(mgsock::socket_errno())) {
    MG_ERROR(("poll failed: errno %d", mgsock::socket_errno()));
  }
  bool wake = false;
  for (size_t i = 0; i < n; i++) {
    if (conns[i] == nullptr) {
      wake = fds[i].revents != 0;
      continue;
    }
    // Hang-ups and errors count as readable, so that the next recv reports them and conn_read ends
    // the connection.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) conns[i]->is_readable = 1;
    if (fds[i].revents & POLLOUT) conns[i]->is_writable = 1;
  }
  // The results now live in the connections' own flags, so handlers may change the list freely
  // without the arrays going stale.
  free(block);
  now = mg_millis();
  timers_poll(mgr, now);
  if (wake) wakeups_deliver(mgr);
  for (mg_connection *c = mgr->conns, *next = nullptr; c != nullptr; c = next) {
    next = c->next;
    if (mg::gone(c)) continue;
    if (c->is_listening) {
      if (c->is_readable && full) {
        conn_of(c)->peer_waits = true;
        mg::call(c, MG_EV_FULL, nullptr);
      } else if (c->is_readable) {
        conn_accept(c);
      }
    } else {
      if (c->is_readable) conn_read(c);
      // Runs even when the socket is not writable: with an empty send buffer POLLOUT was not asked
      // for, and this is what puts the next piece of the file there.
      if (c->is_resp && !mg::gone(c)) mg::http_file_pump(c, true);
      if (c->send.len > 0 && !mg::gone(c)) {
        bool was_full = mg::send_full(c);
        conn_write(c);
        // Taken up here because the waiting input is already in our buffer, and a peer that sends
        // nothing more would never cause another read.
        if (was_full) input_resume(c);
      }
    }
    if (!mg::gone(c)) mg::call(c, MG_EV_POLL, &now);
    conn_finish_pass(c, now);
  }
  closed_free(mgr);
}

// Handlers still get CLOSE for every connection, while pending timers are freed without being run.
void mg_mgr_free(struct mg_mgr* mgr) {
  while (mgr->conns != nullptr) mg_close_conn(mgr->conns);
  closed_free(mgr);
  while (mgr->timers != nullptr) {
    mg_timer* t = mgr->timers;
    mgr->timers = t->next;
    free(t);
  }
  if (mgr->pipe >= 0) mgsock::socket_close(mgr->pipe);
  if (mgr->pipe_tx >= 0) mgsock::socket_close(mgr->pipe_tx);
  mgr->pipe = mgr->pipe_tx = -1;
}

size_t mg_conn_slots(void) { return mgsock::kMaxAccepted; }

// Queues output without touching the socket; conn_write sends it during a poll. On failure nothing
// of buf may be relied on to arrive, and the connection is marked for closing.
bool mg_send(struct mg_connection* c, const void* buf, size_t len) {
  if (mg::gone(c)) return false;
  if (c->send.len + len > MG_MAX_SEND_SIZE) {
    mg_error(c, "%s", "send buffer full");
    return false;
  }
  if (len > 0 && mg_iobuf_add(&c->send, c->send.len, buf, len) != len) {
    mg_error(c, "%s", "out of memory for output");
    return false;
  }
  return true;
}

size_t mg_vprintf(struct mg_connection* c, const char* fmt, va_list* ap) {
  if (mg::gone(c)) return 0;
  size_t before = c->send.len;
  size_t n = mg_vxprintf(mg_pfn_iobuf, &c->send, fmt, ap);
  // n is the length the text needed, so a smaller growth means that the buffer could not take it
  // all. The return value is n even then.
  if (c->send.len - before != n) mg_error(c, "%s", "out of memory for output");
  return n;
}

size_t mg_printf(struct mg_connection* c, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = mg_vprintf(c, fmt, &ap);
  va_end(ap);
  return n;
}

void mg_error(struct mg_connection* c, const char* fmt, ...) {
  char msg[128];
  va_list ap;
  va_start(ap, fmt);
  mg_vsnprintf(msg, sizeof(msg), fmt, &ap);
  va_end(ap);
  MG_ERROR(("%lu %s", c->id, msg));
  // Marks the connection before the event, so the ERROR handler already sees it closing; the close
  // itself comes in conn_finish_pass. msg lives on this stack, so a handler that wants to keep the
  // text must copy it.
  c->is_closing = 1;
  mg::call(c, MG_EV_ERROR, msg);
}

}  // extern "C"
