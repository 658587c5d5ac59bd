// Helpers, parsers, timers and wake-ups of the HTTP layer, without outside clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hooks.h"
#include "mg_internal.h"
#include "mongoose.h"

namespace {

// Tests the HTTP layer from its pure helpers up to live connections. The first tests run tables of
// inputs through the matcher and the number, address, JSON and header parsers. The timer test
// moves time by setting test_clock_ms. Connection tests listen on port 0, connect a plain socket
// from the same thread and poll the manager between socket calls, since the server does its work
// only inside mg_mgr_poll. Their handlers record what they see in a struct reached through
// fn_data.
std::string S(struct mg_str s) { return s.buf == nullptr ? "<null>" : std::string(s.buf, s.len); }

TEST(MongooseMatch, Globs) {
  struct Row {
    const char *str, *pattern;
    bool match;
  } rows[] = {
      {"GET", "*", true},          {"POST", "GET", false},     {"GET", "GET", true},
      {"/a/b", "/a/*", true},      {"/a/b/c", "/a/*", false},  {"/a/b/c", "/a/#", true},
      {"abc", "a?c", true},        {"ac", "a?c", false},       {"", "*", true},
      {"", "?", false},            {"a/b/c", "#/*", true},     {"GETX", "GET", false},
      {"OPTIONS", "OPTIONS", true}, {"x", "", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(mg_match(mg_str(r.str), mg_str(r.pattern), nullptr), r.match) << r.str << " ~ " << r.pattern;
  }
  // One entry more than the pattern has wildcards; the entry after the last capture comes back
  // with a null buf and marks the end.
  struct mg_str caps[3];
  ASSERT_TRUE(mg_match(mg_str("/api/x/y/z"), mg_str("/api/*/#"), caps));
  EXPECT_EQ(S(caps[0]), "x");
  EXPECT_EQ(S(caps[1]), "y/z");
  EXPECT_EQ(caps[2].buf, nullptr);
}

TEST(MongooseStr, SpanAndNumbers) {
  struct mg_str a, b;
  // The split is at the first separator only, so the second dot stays in b.
  ASSERT_TRUE(mg_span(mg_str("0.9.9"), &a, &b, '.'));
  EXPECT_EQ(S(a), "0");
  EXPECT_EQ(S(b), "9.9");
  // Without a separator the whole text goes to a and b is empty, which still counts as success;
  // only empty input returns false.
  ASSERT_TRUE(mg_span(mg_str("abc"), &a, &b, '.'));
  EXPECT_EQ(S(a), "abc");
  EXPECT_EQ(b.len, 0u);
  EXPECT_FALSE(mg_span(mg_str(""), &a, &b, '.'));

  struct Row {
    const char* text;
    int base;
    // Width of the target integer in bytes. A value that does not fit is refused: 255 fits one
    // byte, 256 does not.
    size_t size;
    bool ok;
    uint64_t value;
  } rows[] = {
      {"255", 10, 1, true, 255},   {"256", 10, 1, false, 0},   {"0", 10, 1, true, 0},
      {"12a", 10, 4, false, 0},    {"", 10, 1, false, 0},      {"-1", 10, 1, false, 0},
      {"0x1f", 0, 1, true, 31},    {"ff", 16, 2, true, 255},   {"65536", 10, 2, false, 0},
      {"18446744073709551615", 10, 8, true, UINT64_MAX},       {"18446744073709551616", 10, 8, false, 0},
  };
  for (const Row& r : rows) {
    // Only r.size bytes are written, so the rest must be zero for the comparison as a 64-bit
    // number.
    uint64_t v = 0;
    EXPECT_EQ(mg_str_to_num(mg_str(r.text), r.base, &v, r.size), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(v, r.value) << r.text;  // little-endian host: the low bytes hold it
    }
  }
}

TEST(MongooseStr, PathIsSane) {
  // Two dots are refused only when they form a whole path segment, with either kind of slash
  // around them: "a/b..c" passes, "a\\..\\b" does not.
  struct Row {
    const char* path;
    bool sane;
  } rows[] = {{"a/b", true},        {"/ext/x.txt", true}, {"a/.b", true},  {"a/b..c", true},
              {"..", false},        {"../a", false},      {"a/../b", false}, {"a\\..\\b", false},
              {"a/..", false},      {"/..", false},       {".", true}};
  for (const Row& r : rows) EXPECT_EQ(mg_path_is_sane(mg_str(r.path)), r.sane) << r.path;
}

TEST(MongooseAddr, Aton) {
  struct Row {
    const char* text;
    bool ok, ip6;
    // Four bytes for IPv4 and sixteen for IPv6. In "fe80::1:2" three groups are written out, so
    // the double colon stands for the other five, ten zero bytes.
    std::vector<uint8_t> ip;
  } rows[] = {
      {"192.168.1.2", true, false, {192, 168, 1, 2}},
      {"0.0.0.0", true, false, {0, 0, 0, 0}},
      {"256.1.1.1", false, false, {}},
      {"1.2.3", false, false, {}},
      {"1.2.3.4.5", false, false, {}},
      {"1.2.3.4x", false, false, {}},
      {"::1", true, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"[::1]", true, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fe80::1:2", true, true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
      {"2001:db8::", true, true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"1:2:3:4:5:6:7:8", true, true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"::ffff:1.2.3.4", true, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:7:8:9", false, false, {}},
      {"1::2::3", false, false, {}},
      {"12345::", false, false, {}},
      {"gggg::", false, false, {}},
      {"1:", false, false, {}},
      {"", false, false, {}},
  };
  for (const Row& r : rows) {
    struct mg_addr a{};
    ASSERT_EQ(mg_aton(mg_str(r.text), &a), r.ok) << r.text;
    // Rejected rows have no address to compare.
    if (!r.ok) continue;
    EXPECT_EQ(a.is_ip6, r.ip6) << r.text;
    EXPECT_EQ(std::vector<uint8_t>(a.ip, a.ip + r.ip.size()), r.ip) << r.text;
  }
}

TEST(MongooseJson, Getters) {
  const char* text =
      R"( {"a":1,"b":{"c":"x\"y","d":[1, 2,{"e":true}]},"s":"caf\u00e9 \ud83d\ude00","n":-12.5e1,"big":1e300} )";
  struct mg_str j = mg_str(text);
  int len = 0;
  // The result is the offset of the value, 1 after the leading blank; len leaves out that blank
  // and the trailing one.
  EXPECT_EQ(mg_json_get(j, "$", &len), 1);
  EXPECT_EQ(static_cast<size_t>(len), strlen(text) - 2);
  EXPECT_EQ(S(mg_json_get_tok(j, "$.a")), "1");
  // A token is the raw text, with its quotes and escapes; mg_json_get_str below returns the
  // decoded string.
  EXPECT_EQ(S(mg_json_get_tok(j, "$.b.c")), R"("x\"y")");
  EXPECT_EQ(mg_json_get(j, "$.b.x", &len), MG_JSON_NOT_FOUND);
  // The value of "a" is a number, so the path cannot go deeper.
  EXPECT_EQ(mg_json_get(j, "$.a.b", &len), MG_JSON_NOT_FOUND);
  EXPECT_EQ(mg_json_get_long(j, "$.a", 7), 1);
  EXPECT_EQ(mg_json_get_long(j, "$.n", 7), -125);
  EXPECT_EQ(mg_json_get_long(j, "$.missing", 7), 7);
  // A string is not converted to a number, so the default of 7 comes back.
  EXPECT_EQ(mg_json_get_long(j, "$.b.c", 7), 7);
  // A number beyond the range of long is held at the limit.
  EXPECT_EQ(mg_json_get_long(j, "$.big", 7), LONG_MAX);
  char* s = mg_json_get_str(j, "$.b.c");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "x\"y");
  // The returned string is a heap copy that the caller frees.
  free(s);
  s = mg_json_get_str(j, "$.s");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "caf\xc3\xa9 \xf0\x9f\x98\x80");
  free(s);
  EXPECT_EQ(mg_json_get_str(j, "$.a"), nullptr);

  struct mg_str arr = mg_json_get_tok(j, "$.b.d"), key, val;
  std::vector<std::string> vals;
  // Each call returns the offset to pass to the next one, and 0 ends the walk. Array elements have
  // no key, so key.buf is null.
  for (size_t ofs = 0; (ofs = mg_json_next(arr, ofs, &key, &val)) > 0;) {
    EXPECT_EQ(key.buf, nullptr);
    vals.push_back(S(val));
  }
  EXPECT_EQ(vals, (std::vector<std::string>{"1", "2", R"({"e":true})"}));
  std::vector<std::string> keys;
  struct mg_str obj = mg_json_get_tok(j, "$.b");
  // Keys are raw tokens too and keep their quotes.
  for (size_t ofs = 0; (ofs = mg_json_next(obj, ofs, &key, &val)) > 0;) keys.push_back(S(key));
  EXPECT_EQ(keys, (std::vector<std::string>{"\"c\"", "\"d\""}));
  EXPECT_EQ(mg_json_next(mg_str("[]"), 0, &key, &val), 0u);
}

TEST(MongooseJson, Invalid) {
  for (const char* bad : {"", "ok", "{\"a\":}", "{\"a\" 1}", "[1,]", "\"abc", "{\"a\":1", "-", "tru", "[1 2]"}) {
    int len = 0;
    EXPECT_LT(mg_json_get(mg_str(bad), "$", &len), 0) << bad;
  }
  // Forty nested arrays are well formed but beyond the parser's depth limit, which has an error
  // code of its own.
  std::string deep(40, '[');
  deep += std::string(40, ']');
  int len = 0;
  EXPECT_EQ(mg_json_get(mg_str(deep.c_str()), "$", &len), MG_JSON_TOO_DEEP);
}

TEST(MongooseHttp, GetVar) {
  struct mg_str q = mg_str("a=1&name=hello%20world&plus=a+b&empty=&long=abcdefghij&bad=%zz&nul=/ext/x%00/..&end=a%00");
  struct Row {
    const char* name;
    // Size of the buffer with its terminator: the ten characters of "long" need 11, and with 10
    // the call fails instead of cutting the value.
    size_t size;
    int result;
    const char* value;
  } rows[] = {
      {"name", 32, 11, "hello world"}, {"plus", 32, 3, "a b"}, {"a", 2, 1, "1"},
      {"long", 11, 10, "abcdefghij"},   {"long", 10, -1, ""},   {"empty", 8, 0, ""},
      {"missing", 8, -1, ""},           {"bad", 8, -1, ""},     {"nam", 8, -1, ""},
      {"nul", 32, -1, ""},              {"end", 8, -1, ""},  // a NUL would cut the value short
  };
  for (const Row& r : rows) {
    char buf[64];
    // The filler shows up in the comparison if a failing call leaves the buffer without an empty
    // string.
    memset(buf, 'X', sizeof(buf));
    int n = mg_http_get_var(&q, r.name, buf, r.size);
    if (r.result < 0) {
      // Failures may return zero or a negative number; the test does not tell these apart.
      EXPECT_LE(n, 0) << r.name;
    } else {
      EXPECT_EQ(n, r.result) << r.name;
    }
    EXPECT_STREQ(buf, r.value) << r.name;
  }
}

TEST(MongooseFormat, Conversions) {
  char buf[128];
  // %M takes a print function followed by that function's own arguments, here a length and the
  // data.
  EXPECT_EQ(mg_snprintf(buf, sizeof(buf), "%M", mg_print_base64, 5, "hello"), 8u);
  EXPECT_STREQ(buf, "aGVsbG8=");
  // The length is explicit, so the zero byte in the data does not end it.
  mg_snprintf(buf, sizeof(buf), "[%M][%M]", mg_print_base64, 0, "", mg_print_base64, 4, "\xff\x00\x10\x20");
  EXPECT_STREQ(buf, "[][/wAQIA==]");
  // The last conversion is %02lu followed by a plain letter d, so 3 prints as "03d".
  mg_snprintf(buf, sizeof(buf), "%d|%5s|%-3u|%03d|%x|%X|%lu|%zu|%.*s|%%|%c|%ld|%02lud", -42, "ab", 7u, 5, 255u,
              255u, 4000000000UL, sizeof(int), 3, "abcdef", 'z', -7L, 3UL);
  EXPECT_STREQ(buf, "-42|   ab|7  |005|ff|FF|4000000000|4|abc|%|z|-7|03d");
  mg_snprintf(buf, sizeof(buf), "%g %.2f %s", 1.5, 2.0, static_cast<const char*>(nullptr));
  EXPECT_STREQ(buf, "1.5 2.00 (null)");
  // As with snprintf, the result is the full length of 6, though only three characters and the
  // terminator fit.
  EXPECT_EQ(mg_snprintf(buf, 4, "abcdef"), 6u);
  EXPECT_STREQ(buf, "abc");
}

TEST(MongooseHttp, ParseRequests) {
  struct Row {
    // A std::string carries its length, so a row can hold a NUL byte.
    std::string text;
    int result;  // > 0: the head length is the whole text
  } rows[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      {"GET / HTTP/1.1\nA: b\n\n", 1},
      {"GET / HTTP/1.1\r\nHost: x\r\n", mg::kHttpIncomplete},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", mg::kHttpBad},
      {"GET / HTTP/1.1\r\n: empty\r\n\r\n", mg::kHttpBad},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", mg::kHttpBad},
      {"GET  / HTTP/1.1\r\n\r\n", mg::kHttpBad},
      {"GET / FTP/1.0\r\n\r\n", mg::kHttpBad},
      {"GET /\r\n\r\n", mg::kHttpBad},
      {std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 25), mg::kHttpBad},
      {"GET / HTTP/1.1\r\nA: " + std::string(MG_MAX_HTTP_HEAD, 'a') + "\r\n\r\n", mg::kHttpTooLarge},
      {"GET / HTTP/1.1\r\nA: " + std::string(MG_MAX_HTTP_HEAD, 'a'), mg::kHttpTooLarge},
  };
  for (const Row& r : rows) {
    struct mg_http_message hm;
    int n = mg::http_parse(r.text.data(), r.text.size(), &hm);
    if (r.result > 0) {
      EXPECT_EQ(n, static_cast<int>(r.text.size())) << r.text;
    } else {
      EXPECT_EQ(n, r.result) << r.text;
    }
  }
  std::string many = "GET / HTTP/1.1\r\n";
  // The bound is inclusive, which makes one header more than the limit.
  for (int i = 0; i <= MG_MAX_HTTP_HEADERS; i++) many += "H" + std::to_string(i) + ": v\r\n";
  struct mg_http_message hm;
  // The closing blank line is not there yet, so the head is reported as incomplete before its
  // headers are counted against the limit.
  EXPECT_EQ(mg::http_parse(many.data(), many.size() + 0, &hm), mg::kHttpIncomplete);
  many += "\r\n";
  EXPECT_EQ(mg::http_parse(many.data(), many.size(), &hm), mg::kHttpTooManyHeaders);

  const char* ok = "POST /up/x?name=a%2Fb HTTP/1.1\r\ncontent-length: 12\r\nX-API-Token:  abc \r\n\r\n";
  ASSERT_GT(mg_http_parse(ok, strlen(ok), &hm), 0);
  EXPECT_EQ(S(hm.method), "POST");
  EXPECT_EQ(S(hm.uri), "/up/x");
  // The query stays percent-encoded; decoding is left to mg_http_get_var.
  EXPECT_EQ(S(hm.query), "name=a%2Fb");
  // Names are matched without regard to case, and the blanks around the value are dropped.
  EXPECT_EQ(S(*mg_http_get_header(&hm, "x-api-token")), "abc");
  EXPECT_EQ(mg_http_get_header(&hm, "X-API-Sem-Ver"), nullptr);
  EXPECT_EQ(mg::http_content_length(&hm), 12);

  // Trailing text, a sign, no digits, a number too large and two numbers each make the length
  // invalid. The head itself still parses, so the caller has to check for -1.
  for (const char* cl : {"1x", "-5", "", "99999999999999999999", " 1 2"}) {
    std::string req = std::string("GET / HTTP/1.1\r\nContent-Length: ") + cl + "\r\n\r\n";
    ASSERT_GT(mg_http_parse(req.data(), req.size(), &hm), 0);
    EXPECT_EQ(mg::http_content_length(&hm), -1) << cl;
  }
  // Two lengths that disagree leave the end of the body unclear, so neither is used.
  std::string twice = "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n";
  ASSERT_GT(mg_http_parse(twice.data(), twice.size(), &hm), 0);
  EXPECT_EQ(mg::http_content_length(&hm), -1);
}

TEST(MongooseWs, FrameHeaders) {
  // The second byte holds the mask bit and a 7-bit length: 0x85 is masked with length 5, so the
  // header is 2 + 4 key bytes = 6. Length 126 means two more length bytes, 2 + 2 + 4 = 8, and 127
  // means eight more, 2 + 8 + 4 = 14.
  struct Row {
    std::vector<uint8_t> bytes;
    size_t header_len;
    uint64_t payload_len;
    bool masked;
  } rows[] = {
      {{0x81, 0x85, 1, 2, 3, 4}, 6, 5, true},
      {{0x82, 0xfe, 0x01, 0x00, 1, 2, 3, 4}, 8, 256, true},
      {{0x82, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4}, 14, 0x7fffffffffffffffULL, true},
      {{0x89, 0x00}, 2, 0, false},
      {{0x81}, 0, 0, false},
      {{0x81, 0xfe, 0x01}, 0, 0, false},
      {{0x81, 0x85, 1, 2}, 0, 0, false},
  };
  for (const Row& r : rows) {
    mg::WsFrame f{};
    size_t hl = mg::ws_parse_header(r.bytes.data(), r.bytes.size(), &f);
    EXPECT_EQ(hl, r.header_len);
    // Zero means that more bytes are needed, so the frame fields are not checked.
    if (hl == 0) continue;
    EXPECT_EQ(f.payload_len, r.payload_len);
    EXPECT_EQ(f.masked, r.masked);
    EXPECT_EQ(f.flags, r.bytes[0]);
  }
}

int g_fired[3];
// The pointer argument carries a small index, not an address, and picks the counter to raise.
void timer_fn(void* arg) { g_fired[reinterpret_cast<intptr_t>(arg)]++; }

TEST(MongooseTimer, RepeatOnceAndExpireWrites) {
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  memset(g_fired, 0, sizeof(g_fired));
  // Must not be 0, which would select the real clock. From here the repeating timer is due at 1100
  // and the one-shot at 1050.
  test_clock_ms = 1000;
  struct mg_timer* rep = mg_timer_add(&mgr, 100, MG_TIMER_REPEAT, timer_fn, reinterpret_cast<void*>(0));
  mg_timer_add(&mgr, 50, MG_TIMER_ONCE, timer_fn, reinterpret_cast<void*>(1));
  struct mg_timer* now = mg_timer_add(&mgr, 1000, MG_TIMER_REPEAT | MG_TIMER_RUN_NOW, timer_fn, reinterpret_cast<void*>(2));
  mg_mgr_poll(&mgr, 0);
  EXPECT_EQ(g_fired[2], 1);  // run now
  EXPECT_EQ(g_fired[0] + g_fired[1], 0);
  test_clock_ms = 1050;
  mg_mgr_poll(&mgr, 0);
  EXPECT_EQ(g_fired[1], 1);  // the one-shot ran and freed itself
  test_clock_ms = 1100;
  mg_mgr_poll(&mgr, 0);
  // A second poll at the same time must not run the timer again.
  mg_mgr_poll(&mgr, 0);
  EXPECT_EQ(g_fired[0], 1);
  // After the run at 1100 the timer would be due at 1200; moving expire has to hold it back at
  // 1500 and let it run at 1600.
  rep->expire = 1600;  // pushed back by its owner
  test_clock_ms = 1500;
  mg_mgr_poll(&mgr, 0);
  EXPECT_EQ(g_fired[0], 1);
  test_clock_ms = 1600;
  mg_mgr_poll(&mgr, 0);
  EXPECT_EQ(g_fired[0], 2);
  test_clock_ms = 1650;
  mg_mgr_poll(&mgr, 0);
  EXPECT_EQ(g_fired[1], 1);
  int timers = 0;
  for (struct mg_timer* t = mgr.timers; t != nullptr; t = t->next) timers++;
  // The two repeating timers remain, as the one-shot has left the list.
  EXPECT_EQ(timers, 2);
  // This only unlinks the timer; its memory is released separately.
  mg_timer_free(&mgr.timers, rep);
  free(rep);
  mg_timer_free(&mgr.timers, now);
  free(now);
  EXPECT_EQ(mgr.timers, nullptr);
  // Gives later tests the real clock again.
  test_clock_ms = 0;
  mg_mgr_free(&mgr);
}

struct WakeCounts {
  std::atomic<int> wakeups{0}, closes{0};
  // Needs no lock, because the handler runs inside mg_mgr_poll on the test's own thread.
  std::string last;
};

void wake_fn(struct mg_connection* c, int ev, void* ev_data) {
  auto* w = static_cast<WakeCounts*>(c->fn_data);
  if (ev == MG_EV_WAKEUP) {
    auto* data = static_cast<struct mg_str*>(ev_data);
    // The payload is copied out here, so it can be compared after the handler has returned.
    w->last = S(*data);
    w->wakeups++;
    if (w->last == "close") mg_close_conn(c);  // allowed inside the wake-up handler
  } else if (ev == MG_EV_CLOSE) {
    w->closes++;
  }
}

TEST(MongooseWakeup, FromThreadsAndCloseInside) {
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  ASSERT_TRUE(mg_wakeup_init(&mgr));
  WakeCounts w;
  struct mg_connection* c = mg_http_listen(&mgr, "http://127.0.0.1:0", wake_fn, &w);
  ASSERT_NE(c, nullptr);
  // Threads address the connection by id and never touch its pointer, which belongs to the polling
  // thread.
  unsigned long id = c->id;
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      // A wake-up may be refused, so only accepted ones are counted, and the test compares with
      // that number instead of 200.
      for (int i = 0; i < 50; i++) sent += mg_wakeup(&mgr, id, "Tick", 4) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  // All threads have been joined, so sent is final; the loop is bounded so that a lost wake-up
  // fails the test instead of hanging it.
  for (int i = 0; i < 50 && w.wakeups < sent; i++) mg_mgr_poll(&mgr, 10);
  EXPECT_EQ(w.wakeups.load(), sent.load());
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(w.last, "Tick");
  // One byte more than a wake-up may carry.
  char big[MG_MAX_WAKEUP_DATA + 1] = {};
  EXPECT_FALSE(mg_wakeup(&mgr, id, big, sizeof(big)));
  ASSERT_TRUE(mg_wakeup(&mgr, id, "close", 5));
  // Both messages are queued before the next poll. Handling the first closes the connection, so
  // last must still read "close".
  ASSERT_TRUE(mg_wakeup(&mgr, id, "after", 5));  // for a connection that is gone: dropped
  for (int i = 0; i < 5; i++) mg_mgr_poll(&mgr, 10);
  EXPECT_EQ(w.closes.load(), 1);
  EXPECT_EQ(w.last, "close");
  EXPECT_EQ(mgr.conns, nullptr);
  mg_mgr_free(&mgr);
}


// ---- event order, seen by a handler shaped like the firmware's ----
struct Trace {
  // One label for each event, with the body length or the number of buffered bytes where that
  // matters.
  std::vector<std::string> events;
  std::string body;
};

void trace_fn(struct mg_connection* c, int ev, void* ev_data) {
  auto* t = static_cast<Trace*>(c->fn_data);
  // The listener shares this handler, and its own events would mix with those of the client's
  // connection. Returning here also comes before t is used, which the IPv6 test relies on when it
  // passes null.
  if (c->is_listening) return;
  // Meaningful only for the HTTP events, so the other cases must not read it.
  auto* hm = static_cast<struct mg_http_message*>(ev_data);
  switch (ev) {
    case MG_EV_HTTP_HDRS:
      t->events.push_back("HDRS " + std::to_string(hm->body.len));
      if (mg_strcmp(hm->uri, mg_str("/take")) == 0) {  // take the connection over
        // Drops the head, so the bytes left in recv are the start of the body.
        mg_iobuf_del(&c->recv, 0, hm->head.len);
        c->pfn = nullptr;
      }
      break;
    case MG_EV_HTTP_MSG:
      t->events.push_back("MSG");
      mg_http_reply(c, 200, "", "ok");
      break;
    case MG_EV_READ:
      t->events.push_back("READ " + std::to_string(c->recv.len));
      if (c->pfn == nullptr) {
        t->body.append(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
        mg_iobuf_del(&c->recv, 0, c->recv.len);
        // The full body has arrived, so the connection stops taking input.
        if (t->body == "abcdef") c->is_draining = 1;
      }
      break;
    case MG_EV_CLOSE: t->events.push_back("CLOSE"); break;
    default: break;
  }
}

int client_to(struct mg_connection* lsn) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is copied without conversion, as loc.port is already in network byte order. It is the
  // port that the system chose for the listener.
  sa.sin_port = lsn->loc.port;
  memcpy(&sa.sin_addr, lsn->loc.ip, 4);
  // The kernel completes the connection from the listen queue, so this returns before the server
  // has polled.
  EXPECT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
  return s;
}

// Polls until the trace has the wanted number of events, or gives up after 100 rounds so that the
// caller's comparison fails instead of hanging.
void poll_for(struct mg_mgr* mgr, const Trace& t, size_t events) {
  for (int i = 0; i < 100 && t.events.size() < events; i++) mg_mgr_poll(mgr, 5);
}

TEST(MongooseEvents, ProtocolHandlerFirstThenRead) {
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  Trace t;
  struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", trace_fn, &t);
  ASSERT_NE(lsn, nullptr);

  int s = client_to(lsn);
  const char req[] = "GET /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
  // The array size includes the terminating zero, which must not be sent.
  ASSERT_EQ(send(s, req, sizeof(req) - 1, 0), static_cast<ssize_t>(sizeof(req) - 1));
  poll_for(&mgr, t, 3);
  // READ shows 0 bytes because the HTTP layer runs first and has already consumed the whole
  // request.
  EXPECT_EQ(t.events, (std::vector<std::string>{"HDRS 2", "MSG", "READ 0"}));
  close(s);
  poll_for(&mgr, t, 4);
  EXPECT_EQ(t.events.back(), "CLOSE");

  // Taken over at header time: no MSG, READ in the same pass with the body left to the route,
  // later bytes as plain READs; once draining, further input is dropped unseen.
  t = Trace{};
  s = client_to(lsn);
  const char up[] = "POST /take HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc";
  ASSERT_EQ(send(s, up, sizeof(up) - 1, 0), static_cast<ssize_t>(sizeof(up) - 1));
  poll_for(&mgr, t, 2);
  // HDRS reports the declared length of 6, while READ reports the 3 body bytes that have arrived.
  EXPECT_EQ(t.events, (std::vector<std::string>{"HDRS 6", "READ 3"}));
  // Completes "abcdef", which makes the handler start draining.
  ASSERT_EQ(send(s, "def", 3, 0), 3);
  poll_for(&mgr, t, 3);
  ASSERT_EQ(send(s, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  // No new event is expected, so a fixed number of polls stands in for waiting on one.
  for (int i = 0; i < 10; i++) mg_mgr_poll(&mgr, 5);
  EXPECT_EQ(t.events, (std::vector<std::string>{"HDRS 6", "READ 3", "READ 3"}));
  EXPECT_EQ(t.body, "abcdef");
  close(s);
  poll_for(&mgr, t, 4);
  EXPECT_EQ(t.events.back(), "CLOSE");
  mg_mgr_free(&mgr);
}

void flood_fn(struct mg_connection* c, int ev, void* ev_data) {
  auto* t = static_cast<Trace*>(c->fn_data);
  (void) ev_data;
  if (ev == MG_EV_HTTP_MSG) {  // a reader that never reads cannot pin more than the cap
    static char chunk[1024];
    size_t queued = 0;
    while (queued < 2 * MG_MAX_SEND_SIZE && mg_send(c, chunk, sizeof(chunk))) queued += sizeof(chunk);
    // The loop ends when mg_send refuses a chunk or at twice the cap, so a missing limit gives
    // "unbounded" instead of an endless loop.
    t->events.push_back(queued <= MG_MAX_SEND_SIZE ? "capped" : "unbounded");
  } else if (ev == MG_EV_CLOSE && !c->is_listening) {
    t->events.push_back("CLOSE");
  }
}

TEST(MongooseConn, SendBufferIsCapped) {
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  Trace t;
  struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", flood_fn, &t);
  ASSERT_NE(lsn, nullptr);
  int s = client_to(lsn);
  ASSERT_EQ(send(s, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  poll_for(&mgr, t, 2);
  // The client has neither read nor closed, so the CLOSE comes from the server's side after the
  // refused send.
  EXPECT_EQ(t.events, (std::vector<std::string>{"capped", "CLOSE"}));
  close(s);
  mg_mgr_free(&mgr);
}

// Replies to many pipelined requests, far more than the host's socket buffers hold.
constexpr size_t kBigReply = 128 * 1024;
// 200 replies of 128 KiB come to 25 MiB of output.
constexpr int kPipelined = 200;

void big_reply_fn(struct mg_connection* c, int ev, void*) {
  auto* t = static_cast<Trace*>(c->fn_data);
  if (ev == MG_EV_HTTP_MSG) {
    static char body[kBigReply];
    mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Length: %lu\r\n\r\n", static_cast<unsigned long>(sizeof(body)));
    // "FULL" would mean that a reply was refused, which the final comparison does not allow.
    t->events.push_back(mg_send(c, body, sizeof(body)) ? "MSG" : "FULL");
  } else if (ev == MG_EV_CLOSE && !c->is_listening) {
    t->events.push_back("CLOSE");
  }
}

// A client that sends its requests but does not read: the server stops taking them while its
// output waits, and serves every one once the client reads.
TEST(MongooseConn, PipelinedRequestsWaitWhileTheOutputIsFull) {
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  Trace t;
  struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", big_reply_fn, &t);
  ASSERT_NE(lsn, nullptr);
  int s = client_to(lsn);
  std::string requests;
  for (int i = 0; i < kPipelined; i++) requests += "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(s, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
  // The client reads nothing here, so the replies fill the socket buffers and then the server's
  // own.
  for (int i = 0; i < 50; i++) mg_mgr_poll(&mgr, 2);
  EXPECT_LT(t.events.size(), static_cast<size_t>(kPipelined / 2));
  // Bounds the memory in use while the output waits: room for two replies and some I/O blocks,
  // however many requests are pending.
  EXPECT_LE(mg_mem_buffered(), 2 * kBigReply + 16 * MG_IO_SIZE);
  std::string got;
  char buf[65536];
  // The head is 43 bytes long, so the target falls 600 bytes short of the full stream. The last
  // status line comes long before that, and the count below is still complete.
  for (int i = 0; i < 200000 && got.size() < kPipelined * (kBigReply + 40); i++) {
    mg_mgr_poll(&mgr, 0);
    // Client and server share this thread, so a blocking read would keep the server from ever
    // sending more.
    ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  size_t replies = 0;
  // The bodies are all zero bytes, so this text occurs only at the start of a reply.
  for (size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos; at = got.find("HTTP/1.1 200 OK", at + 1)) replies++;
  EXPECT_EQ(replies, static_cast<size_t>(kPipelined));
  EXPECT_EQ(t.events, std::vector<std::string>(kPipelined, "MSG"));
  close(s);
  mg_mgr_free(&mgr);
}

// A buffer that grows holds its old block until the copy is done: both are charged.
TEST(MongooseIobuf, GrowthIsChargedInFullBeforeTheCopy) {
  mg_mem_config config{};
  config.budget = 10 * MG_IO_SIZE;
  mg_mem_configure(&config);
  struct mg_iobuf io{};
  io.align = MG_IO_SIZE;
  EXPECT_TRUE(mg_iobuf_resize(&io, 4 * MG_IO_SIZE));
  EXPECT_TRUE(mg_iobuf_resize(&io, 6 * MG_IO_SIZE));   // 4 + 6 within the budget
  EXPECT_FALSE(mg_iobuf_resize(&io, 7 * MG_IO_SIZE));  // 6 + 7 beyond it
  // A refused resize leaves the old block and its charge as they were.
  EXPECT_EQ(io.size, 6u * MG_IO_SIZE);
  EXPECT_EQ(mg_mem_buffered(), 6u * MG_IO_SIZE);
  mg_iobuf_free(&io);
  EXPECT_EQ(mg_mem_buffered(), 0u);
  // The budget is not tied to this buffer, so it is lifted before other tests run.
  mg_mem_configure(nullptr);
}

TEST(MongooseConn, ListensOnIpv6Loopback) {
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  struct mg_connection* c = mg_http_listen(&mgr, "http://[::1]:0", trace_fn, nullptr);
  // Some hosts have no IPv6, which is no fault of the code under test.
  if (c == nullptr) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(c->loc.is_ip6);
  // Port 0 was asked for, so loc must hold the port actually bound.
  EXPECT_NE(c->loc.port, 0);
  EXPECT_EQ(c->loc.ip[15], 1);
  // A missing bracket and an address of three parts must both fail without creating a listener.
  EXPECT_EQ(mg_http_listen(&mgr, "http://[::1:0", trace_fn, nullptr), nullptr);
  EXPECT_EQ(mg_http_listen(&mgr, "http://1.2.3:80", trace_fn, nullptr), nullptr);
  mg_mgr_free(&mgr);
}

}  // namespace
