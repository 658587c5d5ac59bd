// JSON getters over a text buffer: paths "$" and "$.member.member...".
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mg_internal.h"

namespace {

// Reads JSON in place with a recursive-descent scanner that builds no tree. Each scan takes an
// offset and returns the one just past the piece, or a negative code that its callers pass up.
// mg_json_get follows a path by member lookups and then scans the value it reaches; the typed
// getters work on that token, while mg_json_next steps through one container. Only the text a
// lookup passes over is checked, so a broken tail behind the found value goes unnoticed. Tokens
// point into the caller's buffer, but mg_json_get_str returns a heap block that the caller must
// free.
struct Json {
  const char* s;
  // Bounds the scan, so the text needs no terminating NUL.
  size_t n;

  size_t ws(size_t i) const {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    return i;
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // End of the value at i, or a negative MG_JSON_* code.
  long value(size_t i, int depth) const {
    // container() passes depth + 1 for what it holds, so this test bounds the recursion and with
    // it the stack that nested input can use.
    if (depth > MG_JSON_MAX_DEPTH) return MG_JSON_TOO_DEEP;
    if (i >= n) return MG_JSON_INVALID;
    char c = s[i];
    if (c == '{' || c == '[') return container(i, depth);
    if (c == '"') return string(i);
    if (c == '-' || is_digit(c)) return number(i);
    for (const char* word : {"true", "false", "null"}) {
      size_t len = strlen(word);
      // i < n holds here, so n - i cannot wrap. What follows the word is left to the caller: in
      // [truex] container() meets x where it wants a comma or bracket.
      if (n - i >= len && memcmp(s + i, word, len) == 0) return static_cast<long>(i + len);
    }
    return MG_JSON_INVALID;
  }

  // Expects i on the opening quote and returns the offset past the closing one: "ab" at 0 gives 4.
  // Escapes are fully checked here, which lets mg_json_get_str decode them without checking again.
  long string(size_t i) const {
    for (i++; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') return static_cast<long>(i + 1);
      if (c < 0x20) return MG_JSON_INVALID;
      if (c == '\\') {
        if (++i >= n) return MG_JSON_INVALID;
        if (s[i] == 'u') {
          for (int k = 0; k < 4; k++) {
            if (++i >= n || !isxdigit(static_cast<unsigned char>(s[i]))) return MG_JSON_INVALID;
          }
        } else if (strchr("\"\\/bfnrt", s[i]) == nullptr || s[i] == '\0') {
          // strchr also matches its own terminator, so a NUL byte after the backslash needs the
          // separate test.
          return MG_JSON_INVALID;
        }
      }
    }
    return MG_JSON_INVALID;
  }

  long number(size_t i) const {
    if (s[i] == '-') i++;
    if (i >= n || !is_digit(s[i])) return MG_JSON_INVALID;
    // A leading zero stands alone: in [01] the scan stops at the 1, and container() rejects it for
    // want of a comma.
    if (s[i] == '0') i++;
    else while (i < n && is_digit(s[i])) i++;
    if (i < n && s[i] == '.') {
      if (++i >= n || !is_digit(s[i])) return MG_JSON_INVALID;
      while (i < n && is_digit(s[i])) i++;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      if (++i < n && (s[i] == '+' || s[i] == '-')) i++;
      if (i >= n || !is_digit(s[i])) return MG_JSON_INVALID;
      while (i < n && is_digit(s[i])) i++;
    }
    return static_cast<long>(i);
  }

  long container(size_t i, int depth) const {
    char close = s[i] == '{' ? '}' : ']';
    i = ws(i + 1);
    // The one place where an empty container is accepted. After a comma the loop demands another
    // element, so [1,] fails.
    if (i < n && s[i] == close) return static_cast<long>(i + 1);
    for (;;) {
      if (close == '}') {
        if (i >= n || s[i] != '"') return MG_JSON_INVALID;
        long k = string(i);
        if (k < 0) return k;
        i = ws(static_cast<size_t>(k));
        if (i >= n || s[i] != ':') return MG_JSON_INVALID;
        i = ws(i + 1);
      }
      long v = value(i, depth + 1);
      if (v < 0) return v;
      i = ws(static_cast<size_t>(v));
      if (i >= n) return MG_JSON_INVALID;
      if (s[i] == close) return static_cast<long>(i + 1);
      if (s[i] != ',') return MG_JSON_INVALID;
      i = ws(i + 1);
    }
  }

  // Start of the member `key` of the object at i, or a negative code.
  long member(size_t i, struct mg_str key, int depth) const {
    // A path that leads into a number, string or array counts as not found, not as malformed.
    if (i >= n || s[i] != '{') return MG_JSON_NOT_FOUND;
    i = ws(i + 1);
    if (i < n && s[i] == '}') return MG_JSON_NOT_FOUND;
    for (;;) {
      if (i >= n || s[i] != '"') return MG_JSON_INVALID;
      long k = string(i);
      if (k < 0) return k;
      // k - i - 2 leaves out both quotes: for "ab" at 5, k is 9 and the length 2. Keys are
      // compared as written, so an escaped key does not match its decoded form.
      bool hit = static_cast<size_t>(k) - i - 2 == key.len && memcmp(s + i + 1, key.buf, key.len) == 0;
      i = ws(static_cast<size_t>(k));
      if (i >= n || s[i] != ':') return MG_JSON_INVALID;
      i = ws(i + 1);
      // The first of duplicate keys wins. The value itself is not scanned yet, and i may even
      // equal n; value() or the next member() call catches that.
      if (hit) return static_cast<long>(i);
      long v = value(i, depth + 1);
      if (v < 0) return v;
      i = ws(static_cast<size_t>(v));
      if (i >= n) return MG_JSON_INVALID;
      if (s[i] == '}') return MG_JSON_NOT_FOUND;
      if (s[i] != ',') return MG_JSON_INVALID;
      i = ws(i + 1);
    }
  }
};

// Relies on string() having checked the digits, hence no error path; the constant true lets it sit
// in a condition. Setting bit 0x20 folds case: 00E9 and 00e9 both give 233.
bool hex4(const char* p, unsigned* out) {
  unsigned v = 0;
  for (int k = 0; k < 4; k++) {
    char c = p[k];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  *out = v;
  return true;
}

// Writes 1 to 4 bytes and returns the count, without a NUL. For example 0xE9 becomes C3 A9, and
// 0x20AC becomes E2 82 AC.
size_t put_utf8(char* d, unsigned cp) {
  if (cp < 0x80) return d[0] = static_cast<char>(cp), 1;
  if (cp < 0x800) {
    d[0] = static_cast<char>(0xC0 | cp >> 6), d[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    d[0] = static_cast<char>(0xE0 | cp >> 12), d[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    d[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  d[0] = static_cast<char>(0xF0 | cp >> 18), d[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  d[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), d[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

extern "C" {

// Returns the offset of the value and puts its length in toklen: for {"a": {"b": 12}} and "$.a.b"
// that is 12 and 2. On failure the result is negative and toklen stays 0.
int mg_json_get(struct mg_str json, const char* path, int* toklen) {
  if (toklen != nullptr) *toklen = 0;
  if (json.buf == nullptr || path == nullptr || path[0] != '$') return MG_JSON_INVALID;
  Json j{json.buf, json.len};
  size_t pos = j.ws(0);
  const char* p = path + 1;
  int depth = 0;
  while (*p == '.') {
    const char* end = p + 1;
    while (*end != '\0' && *end != '.') end++;
    // depth grows with each step, so the nesting limit counts from the document's root and not
    // from the value reached.
    long at = j.member(pos, mg_str_n(p + 1, static_cast<size_t>(end - p - 1)), depth++);
    if (at < 0) return static_cast<int>(at);
    pos = static_cast<size_t>(at);
    p = end;
  }
  if (*p != '\0') return MG_JSON_INVALID;
  long end = j.value(pos, depth);
  if (end < 0) return static_cast<int>(end);
  if (json.len > static_cast<size_t>(INT32_MAX)) return MG_JSON_INVALID;
  if (toklen != nullptr) *toklen = static_cast<int>(static_cast<size_t>(end) - pos);
  return static_cast<int>(pos);
}

struct mg_str mg_json_get_tok(struct mg_str json, const char* path) {
  int len = 0;
  int ofs = mg_json_get(json, path, &len);
  return ofs < 0 ? mg_str_n(nullptr, 0) : mg_str_n(json.buf + ofs, static_cast<size_t>(len));
}

bool mg_json_get_num(struct mg_str json, const char* path, double* v) {
  struct mg_str tok = mg_json_get_tok(json, path);
  // The token has already passed value(), so its first character is enough to tell a number.
  if (tok.buf == nullptr || !(tok.buf[0] == '-' || (tok.buf[0] >= '0' && tok.buf[0] <= '9'))) return false;
  char buf[64];
  // strtod needs a terminated copy; a number of 64 characters or more is refused, not cut.
  if (tok.len >= sizeof(buf)) return false;
  memcpy(buf, tok.buf, tok.len);
  buf[tok.len] = '\0';
  if (v != nullptr) *v = strtod(buf, nullptr);
  return true;
}

long mg_json_get_long(struct mg_str json, const char* path, long dflt) {
  double d = 0;
  if (!mg_json_get_num(json, path, &d) || std::isnan(d)) return dflt;
  // Out-of-range values saturate instead of overflowing the conversion.
  if (d >= 9.2233720368547758e18) return LONG_MAX;
  if (d <= -9.2233720368547758e18) return LONG_MIN;
  return static_cast<long>(d);
}

char* mg_json_get_str(struct mg_str json, const char* path) {
  struct mg_str tok = mg_json_get_tok(json, path);
  if (tok.buf == nullptr || tok.buf[0] != '"') return nullptr;
  char* out = static_cast<char*>(mg::mem_alloc(tok.len));  // unescaped text is never longer
  if (out == nullptr) return nullptr;
  size_t o = 0;
  // Skips both quotes. Dropping them also leaves room for the final NUL: "ab" takes 4 bytes and
  // needs 3.
  for (size_t i = 1; i + 1 < tok.len; i++) {
    char c = tok.buf[i];
    if (c != '\\') {
      out[o++] = c;
      continue;
    }
    c = tok.buf[++i];
    switch (c) {
      case 'b': out[o++] = '\b'; break;
      case 'f': out[o++] = '\f'; break;
      case 'n': out[o++] = '\n'; break;
      case 'r': out[o++] = '\r'; break;
      case 't': out[o++] = '\t'; break;
      case 'u': {
        unsigned cp = 0, lo = 0;
        hex4(tok.buf + i + 1, &cp);
        i += 4;
        // i now rests on the last hex digit, so a second escape would fill i + 1 to i + 6. A high
        // and a low half join into one code point: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < tok.len && tok.buf[i + 1] == '\\' &&
            tok.buf[i + 2] == 'u' && hex4(tok.buf + i + 3, &lo) && lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        o += put_utf8(out + o, cp);  // at most 4 bytes from 6 or 12 escaped ones
        break;
      }
      default: out[o++] = c; break;  // \" \\ \/
    }
  }
  out[o] = '\0';
  return out;
}

// An iterator whose state is the returned offset: start with 0 and pass each result back until it
// is 0. For [5,6] the calls return 3, then 4 (the closing bracket), then 0. Malformed text also
// ends the walk with 0. Keys keep their quotes, and arrays yield a null key.
size_t mg_json_next(struct mg_str obj, size_t ofs, struct mg_str* key, struct mg_str* val) {
  if (obj.buf == nullptr || obj.len < 2 || (obj.buf[0] != '{' && obj.buf[0] != '[')) return 0;
  Json j{obj.buf, obj.len};
  bool is_obj = obj.buf[0] == '{';
  char close = is_obj ? '}' : ']';
  size_t i = j.ws(ofs == 0 ? 1 : ofs);
  if (i >= j.n || obj.buf[i] == close) return 0;
  struct mg_str k = mg_str_n(nullptr, 0);
  if (is_obj) {
    long e = obj.buf[i] == '"' ? j.string(i) : static_cast<long>(MG_JSON_INVALID);
    if (e < 0) return 0;
    k = mg_str_n(obj.buf + i, static_cast<size_t>(e) - i);
    i = j.ws(static_cast<size_t>(e));
    if (i >= j.n || obj.buf[i] != ':') return 0;
    i = j.ws(i + 1);
  }
  long e = j.value(i, 1);
  if (e < 0) return 0;
  if (key != nullptr) *key = k;
  if (val != nullptr) *val = mg_str_n(obj.buf + i, static_cast<size_t>(e) - i);
  i = j.ws(static_cast<size_t>(e));
  if (i < j.n && obj.buf[i] == ',') return i + 1;
  return i < j.n && obj.buf[i] == close ? i : 0;
}

}  // extern "C"
