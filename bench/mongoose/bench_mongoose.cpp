// Loopback HTTP throughput of compat_mongoose against a minimal host server in the same run:
// keep-alive requests per second and upload MB/s, each reported with its ratio.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mongoose.h"

uint64_t mg_millis(void) {
  // A steady clock keeps the server's timing unaffected by changes to the wall clock.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
bool mg_random(void* buf, size_t len) {
  memset(buf, 0xA5, len);
  return true;
}
// Empty log functions keep formatting and output out of the measured time.
void mg_log_prefix(int, const char*, int, const char*) {}
void mg_log(const char*, ...) {}

namespace {

constexpr int kRequests = 4000;
constexpr size_t kUpload = 32u << 20;

// ---- the server under test ----
struct Upload {
  // Body bytes still to come. It lives in the connection's own `data` area, so each connection
  // counts for itself.
  size_t left;
};

// Answers small requests through the normal HTTP path, but consumes uploads as they arrive, so a
// 32 MiB body never has to be collected in memory. `hm` is read only in the headers branch, as
// other events pass different data.
void mg_handler(struct mg_connection* c, int ev, void* ev_data) {
  auto* hm = static_cast<struct mg_http_message*>(ev_data);
  auto* up = reinterpret_cast<Upload*>(c->data);
  if (ev == MG_EV_HTTP_HDRS && mg_strcmp(hm->uri, mg_str("/upload")) == 0) {
    up->left = hm->body.len;
    // Dropping the head leaves only those body bytes that arrived along with it.
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    // Detaching the HTTP parser makes the rest of the body arrive as plain read events. The
    // connection then takes no further request, so each upload needs a new one.
    c->pfn = nullptr;
  } else if (ev == MG_EV_HTTP_MSG) {
    mg_http_reply(c, 200, "", "hello\n");
  }
  // The headers event also comes through here, to count body bytes already received.
  if ((ev == MG_EV_HTTP_HDRS || ev == MG_EV_READ) && c->pfn == nullptr && !c->is_websocket) {
    size_t n = c->recv.len < up->left ? c->recv.len : up->left;
    up->left -= n;
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    // With 100 bytes left, reads of 60 and 40 leave 40, then 0, and the second one replies. `n >
    // 0` prevents another reply on a later read.
    if (up->left == 0 && n > 0) mg_http_reply(c, 200, "", "done\n");
  }
}

struct MgServer {
  struct mg_mgr mgr;
  std::atomic<bool> stop{false};
  std::thread thread;
  uint16_t port = 0;
  MgServer() {
    mg_mgr_init(&mgr);
    // Port 0 lets the system choose; the port is read back before the thread starts, so from then
    // on only that thread uses the manager until the join.
    struct mg_connection* c = mg_http_listen(&mgr, "http://127.0.0.1:0", mg_handler, nullptr);
    port = ntohs(c->loc.port);
    thread = std::thread([this] {
      while (!stop) mg_mgr_poll(&mgr, 50);
    });
  }
  ~MgServer() {
    stop = true;
    // The thread sees `stop` once its current poll returns, after 50 ms at most when idle. It must
    // end before the manager is freed.
    thread.join();
    mg_mgr_free(&mgr);
  }
};

// ---- the host's own limit: a poll loop that answers without general parsing ----
struct RawServer {
  int lsn;
  std::atomic<bool> stop{false};
  std::thread thread;
  uint16_t port = 0;
  struct Client {
    int fd;
    std::string head;
    // While this is above 0, incoming bytes are body and are only counted; at 0 they are collected
    // in `head`.
    size_t body_left;
  };
  RawServer() {
    lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(lsn, 16);
    socklen_t n = sizeof(sa);
    // The bind asked for port 0, so the chosen port has to be read back.
    getsockname(lsn, reinterpret_cast<sockaddr*>(&sa), &n);
    port = ntohs(sa.sin_port);
    thread = std::thread([this] { run(); });
  }
  ~RawServer() {
    stop = true;
    thread.join();
    close(lsn);
  }
  static void answer(Client& cl, const char* body) {
    // Bodies must be short: "hello\n" makes a reply of 44 bytes in all.
    char out[96];
    int n = snprintf(out, sizeof(out), "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", strlen(body), body);
    (void) !write(cl.fd, out, static_cast<size_t>(n));
  }
  // Takes input cut at any point: a partial head waits in `head` for the next call, and several
  // requests in one read are answered in turn.
  static void feed(Client& cl, const char* p, size_t n) {
    while (n > 0) {
      if (cl.body_left > 0) {
        size_t take = n < cl.body_left ? n : cl.body_left;
        cl.body_left -= take, p += take, n -= take;
        if (cl.body_left == 0) answer(cl, "done\n");
        continue;
      }
      cl.head.append(p, n);
      n = 0;
      size_t end;
      while ((end = cl.head.find("\r\n\r\n")) != std::string::npos) {
        size_t cl_at = cl.head.find("Content-Length: ");
        // 16 is the length of the searched text. A missing header gives `npos`, which is not below
        // `end`, so the length is 0; a match beyond this head is ignored too.
        size_t len = cl_at < end ? strtoul(cl.head.c_str() + cl_at + 16, nullptr, 10) : 0;
        std::string rest = cl.head.substr(end + 4);
        cl.head.clear();
        if (len == 0) {
          answer(cl, "hello\n");
          cl.head = rest;
        } else {
          cl.body_left = len;
          // `rest` is the start of the body: of 100 bytes with 30 already here, 70 remain. The
          // nested call consumes all of it, hence the break.
          feed(cl, rest.data(), rest.size());
          break;
        }
      }
    }
  }
  void run() {
    std::vector<Client> clients;
    std::vector<char> buf(64 * 1024);
    while (!stop) {
      // Rebuilt each pass so that entry `i` belongs to client `i - 1`, with the listener at 0.
      std::vector<pollfd> fds{{lsn, POLLIN, 0}};
      for (auto& cl : clients) fds.push_back({cl.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      // The new client has no poll entry yet, so the loop below leaves it for the next pass.
      if (fds[0].revents) clients.push_back({accept(lsn, nullptr, nullptr), {}, 0});
      for (size_t i = 1; i < fds.size(); i++) {
        if (!fds[i].revents) continue;
        long n = read(clients[i - 1].fd, buf.data(), buf.size());
        if (n <= 0) {
          close(clients[i - 1].fd);
          // Only marked here and erased after the loop, since erasing now would shift the indices.
          clients[i - 1].fd = -1;
        } else {
          feed(clients[i - 1], buf.data(), static_cast<size_t>(n));
        }
      }
      std::erase_if(clients, [](const Client& cl) { return cl.fd < 0; });
    }
    for (auto& cl : clients) close(cl.fd);
  }
};

// ---- our client ----
int connect_to(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  int on = 1;
  // Sends small requests at once instead of holding them back to be merged.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return s;
}

// Reads one reply with a body of `body_len` bytes.
bool read_reply(int s, size_t body_len) {
  char buf[512];
  size_t have = 0, want = 0;
  // `want` stays 0 until the blank line is found, then becomes the full reply size. The whole
  // reply must fit in `buf`.
  while (want == 0 || have < want) {
    long n = read(s, buf + have, sizeof(buf) - have);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
    const char* end = static_cast<const char*>(memmem(buf, have, "\r\n\r\n", 4));
    if (end != nullptr) want = static_cast<size_t>(end - buf) + 4 + body_len;
  }
  return true;
}

// One request is in flight at a time on one connection, so this measures round trips, not parallel
// load.
double requests_per_second(uint16_t port) {
  int s = connect_to(port);
  const char req[] = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; i++) {
    (void) !write(s, req, sizeof(req) - 1);
    if (!read_reply(s, 6)) break;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(s);
  return kRequests / secs;
}

double upload_mb_per_second(uint16_t port) {
  int s = connect_to(port);
  char head[128];
  int n = snprintf(head, sizeof(head), "POST /upload HTTP/1.1\r\nContent-Length: %zu\r\n\r\n", kUpload);
  std::vector<char> chunk(64 * 1024, 'u');
  auto t0 = std::chrono::steady_clock::now();
  (void) !write(s, head, static_cast<size_t>(n));
  for (size_t sent = 0; sent < kUpload;) {
    long w = write(s, chunk.data(), std::min(chunk.size(), kUpload - sent));
    if (w <= 0) break;
    // A write may take only part of the chunk, so progress follows its result.
    sent += static_cast<size_t>(w);
  }
  // Waiting for "done\n" extends the time until the server has counted the whole body, not just
  // until the last write.
  read_reply(s, 5);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(s);
  return static_cast<double>(kUpload) / 1e6 / secs;
}

void BM_KeepAliveRequests(benchmark::State& state) {
  MgServer mg;
  RawServer raw;
  double mg_rps = 0, raw_rps = 0;
  for (auto _ : state) {
    mg_rps += requests_per_second(mg.port);
    // Both servers are measured in turn within each iteration, so drift in the host's load touches
    // both; the idle one waits in its poll.
    raw_rps += requests_per_second(raw.port);
  }
  state.counters["mongoose_rps"] = mg_rps / static_cast<double>(state.iterations());
  state.counters["host_rps"] = raw_rps / static_cast<double>(state.iterations());
  // The sums cover the same number of iterations, so their ratio equals that of the averages; 0.5
  // means half the host server's rate.
  state.counters["ratio"] = mg_rps / raw_rps;
}
BENCHMARK(BM_KeepAliveRequests)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Upload(benchmark::State& state) {
  MgServer mg;
  RawServer raw;
  double mg_mbs = 0, raw_mbs = 0;
  for (auto _ : state) {
    mg_mbs += upload_mb_per_second(mg.port);
    raw_mbs += upload_mb_per_second(raw.port);
  }
  state.counters["mongoose_MBps"] = mg_mbs / static_cast<double>(state.iterations());
  state.counters["host_MBps"] = raw_mbs / static_cast<double>(state.iterations());
  state.counters["ratio"] = mg_mbs / raw_mbs;
}
// The fixed count gives three uploads of 32 MiB to each server.
BENCHMARK(BM_Upload)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
