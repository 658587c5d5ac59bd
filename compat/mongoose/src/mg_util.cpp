// Strings, patterns, numbers, addresses and I/O buffers.
#include <cctype>
#include <cstring>

#include "mg_internal.h"

namespace {

// ASCII only and locale-free. Other values pass through unchanged, so callers cast to unsigned
// char first to keep bytes above 127 from turning negative.
int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Returns -1 for a non-digit. Decimal and binary parsing use it too and refuse digits at or above
// their base themselves.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive glob: '?' one byte, '*' any run without '/', '#' any run. Patterns are short
// constants of the route tables; each wildcard fills one capture.
bool match_at(const struct mg_str& s, size_t si, const struct mg_str& p, size_t pi, struct mg_str* caps) {
  // `caps` moves on one slot per wildcard, and a null `caps` turns capturing off at each level.
  while (pi < p.len) {
    char pc = p.buf[pi];
    if (pc == '*' || pc == '#') {
      // Tries the shortest run first and grows it until the rest of the pattern fits. `end` is
      // exclusive, so '*' still gets a try at stopping right before a '/', and only then gives up.
      for (size_t end = si;; end++) {
        if (match_at(s, end, p, pi + 1, caps == nullptr ? nullptr : caps + 1)) {
          // Written once the rest has matched, while the recursion fills the later slots.
          if (caps != nullptr) *caps = mg_str_n(s.buf + si, end - si);
          return true;
        }
        if (end >= s.len || (pc == '*' && s.buf[end] == '/')) return false;
      }
    }
    if (si >= s.len) return false;
    if (pc == '?') {
      if (caps != nullptr) *caps++ = mg_str_n(s.buf + si, 1);
    } else if (pc != s.buf[si]) {
      return false;
    }
    si++, pi++;
  }
  if (si != s.len) return false;
  if (caps != nullptr) *caps = mg_str_n(nullptr, 0);
  return true;
}

}  // namespace

extern "C" {

struct mg_str mg_str(const char* s) { return mg_str_n(s, s == nullptr ? 0 : strlen(s)); }

struct mg_str mg_str_n(const char* s, size_t n) {
  struct mg_str r;
  r.buf = s, r.len = n;
  return r;
}

int mg_ncasecmp(const char* s1, const char* s2, size_t len) {
  for (size_t i = 0; i < len; i++) {
    int d = lower(static_cast<unsigned char>(s1[i])) - lower(static_cast<unsigned char>(s2[i]));
    // Equal bytes that are NUL mean both strings ended together. This stop is what lets mg_casecmp
    // pass SIZE_MAX as the length.
    if (d != 0 || s1[i] == '\0') return d;
  }
  return 0;
}

int mg_casecmp(const char* s1, const char* s2) { return mg_ncasecmp(s1, s2, SIZE_MAX); }

int mg_strcmp(const struct mg_str a, const struct mg_str b) {
  size_t n = a.len < b.len ? a.len : b.len;
  // memcmp is skipped for a zero length because an empty mg_str may hold a null pointer.
  int d = n == 0 ? 0 : memcmp(a.buf, b.buf, n);
  if (d != 0) return d;
  return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

int mg_strcasecmp(const struct mg_str a, const struct mg_str b) {
  size_t n = a.len < b.len ? a.len : b.len;
  for (size_t i = 0; i < n; i++) {
    int d = lower(static_cast<unsigned char>(a.buf[i])) - lower(static_cast<unsigned char>(b.buf[i]));
    if (d != 0) return d;
  }
  return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

// The copy is NUL-terminated, though `len` leaves the NUL out, and the caller owns it. Even an
// empty string gets a one-byte block, so a null `buf` in the result means the allocation failed.
struct mg_str mg_strdup(const struct mg_str s) {
  char* p = static_cast<char*>(mg::mem_alloc(s.len + 1));
  if (p == nullptr) return mg_str_n(nullptr, 0);
  if (s.len > 0) memcpy(p, s.buf, s.len);
  p[s.len] = '\0';
  return mg_str_n(p, s.len);
}

bool mg_match(struct mg_str str, struct mg_str pattern, struct mg_str* caps) {
  return match_at(str, 0, pattern, 0, caps);
}

// Splits at the first delimiter: "a,b,c" gives "a" and "b,c". Without a delimiter `b` becomes
// empty, so a loop that feeds `b` back in ends on the next call. `s` is a copy, so `b` may point
// at the caller's own string.
bool mg_span(struct mg_str s, struct mg_str* a, struct mg_str* b, char delim) {
  if (s.buf == nullptr || s.len == 0) return false;
  const void* at = memchr(s.buf, delim, s.len);
  size_t n = at == nullptr ? s.len : static_cast<size_t>(static_cast<const char*>(at) - s.buf);
  if (a != nullptr) *a = mg_str_n(s.buf, n);
  if (b != nullptr) *b = n < s.len ? mg_str_n(s.buf + n + 1, s.len - n - 1) : mg_str_n(s.buf + n, 0);
  return true;
}

bool mg_str_to_num(struct mg_str str, int base, void* val, size_t val_len) {
  size_t i = 0;
  // Base 0 picks the base from a 0x or 0b prefix. With an explicit base the prefix is not skipped,
  // and its letter makes the parse fail.
  if (base == 0) {
    base = 10;
    if (str.len > 2 && str.buf[0] == '0' && (str.buf[1] == 'x' || str.buf[1] == 'X')) base = 16, i = 2;
    else if (str.len > 2 && str.buf[0] == '0' && (str.buf[1] == 'b' || str.buf[1] == 'B')) base = 2, i = 2;
  }
  if ((base != 2 && base != 10 && base != 16) || i >= str.len) return false;
  if (val_len != 1 && val_len != 2 && val_len != 4 && val_len != 8) return false;
  uint64_t max = val_len == 8 ? UINT64_MAX : (uint64_t{1} << (8 * val_len)) - 1;
  uint64_t v = 0;
  for (; i < str.len; i++) {
    int d = hex_value(str.buf[i]);
    if (d < 0 || d >= base) return false;
    // Tests for overflow before multiplying. For one byte max is 255: at "256" v is 25 and (255 -
    // 6) / 10 is 24, so it is refused, while "255" gives 25 and passes.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // `val` is written only here, so a failed parse leaves the caller's value alone.
  switch (val_len) {
    case 1: *static_cast<uint8_t*>(val) = static_cast<uint8_t>(v); break;
    case 2: *static_cast<uint16_t*>(val) = static_cast<uint16_t>(v); break;
    case 4: *static_cast<uint32_t*>(val) = static_cast<uint32_t>(v); break;
    default: *static_cast<uint64_t*>(val) = v; break;
  }
  return true;
}

bool mg_path_is_sane(const struct mg_str path) {
  const char* s = path.buf;
  size_t n = path.len;
  // Only the two dots are looked at, at the start or after a slash of either kind: "..x" is
  // refused too, while "a..b" passes.
  if (n >= 2 && s[0] == '.' && s[1] == '.') return false;
  for (size_t i = 0; i + 2 < n; i++) {
    if ((s[i] == '/' || s[i] == '\\') && s[i + 1] == '.' && s[i + 2] == '.') return false;
  }
  return true;
}

int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int form) {
  size_t j = 0;
  for (size_t i = 0; i < src_len; i++, j++) {
    // Keeps one byte free for the terminator, so `dst_len` must be at least the decoded length
    // plus one.
    if (j + 1 >= dst_len) return -1;
    if (src[i] == '%') {
      if (i + 2 >= src_len) return -1;
      int hi = hex_value(src[i + 1]), lo = hex_value(src[i + 2]);
      if (hi < 0 || lo < 0) return -1;
      dst[j] = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      dst[j] = (form && src[i] == '+') ? ' ' : src[i];
    }
  }
  // Reached with no room only when `dst_len` is 0 and the source is empty, as the loop then never
  // checked.
  if (j >= dst_len) return -1;
  dst[j] = '\0';
  return static_cast<int>(j);
}

}  // extern "C"

// ---- addresses ----
namespace {

bool parse_ip4(struct mg_str s, uint8_t out[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (i >= s.len || s.buf[i] != '.') return false;
      i++;
    }
    unsigned v = 0, digits = 0;
    // A fourth digit is taken on purpose, so that the check below refuses "1234" as a part.
    // Leading zeros are still decimal: "010" is 10.
    while (i < s.len && isdigit(static_cast<unsigned char>(s.buf[i])) && digits < 4) {
      v = v * 10 + static_cast<unsigned>(s.buf[i++] - '0'), digits++;
    }
    if (digits == 0 || digits > 3 || v > 255) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return i == s.len;
}

bool parse_ip6(struct mg_str s, uint8_t out[16]) {
  uint16_t words[8] = {};
  // `n` counts the words read and `gap` is the index where "::" stood, or -1 without one.
  int n = 0, gap = -1;
  size_t i = 0;
  if (s.len >= 2 && s.buf[0] == ':' && s.buf[1] == ':') gap = 0, i = 2;
  while (i < s.len) {
    if (n >= 8) return false;
    size_t start = i;
    unsigned v = 0;
    while (i < s.len && hex_value(s.buf[i]) >= 0 && i - start < 4) v = v * 16 + static_cast<unsigned>(hex_value(s.buf[i++]));
    if (i < s.len && s.buf[i] == '.') {  // dotted IPv4 in the last 32 bits
      uint8_t v4[4];
      // The dotted form fills two words, so at most six may come before it. It is read again from
      // `start`, since its first digits were just taken as hex.
      if (n > 6 || !parse_ip4(mg_str_n(s.buf + start, s.len - start), v4)) return false;
      words[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      words[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      i = s.len;
      break;
    }
    if (i == start) return false;
    words[n++] = static_cast<uint16_t>(v);
    if (i == s.len) break;
    if (s.buf[i] != ':') return false;
    i++;
    if (i < s.len && s.buf[i] == ':') {
      if (gap >= 0) return false;
      gap = n, i++;
    } else if (i == s.len) {
      return false;
    }
  }
  if (gap < 0 && n != 8) return false;
  // "::" has to stand for at least one zero word.
  if (gap >= 0 && n > 7) return false;
  uint16_t full[8] = {};
  int head = gap < 0 ? n : gap;  // words before the "::"
  for (int k = 0; k < head; k++) full[k] = words[k];
  // Words after the gap are moved to the end: "2001:db8::1" has n = 3 and gap = 2, so word 2 lands
  // in full[7] and the words between stay zero.
  for (int k = head; k < n; k++) full[8 - n + k] = words[k];
  for (int k = 0; k < 8; k++) out[2 * k] = static_cast<uint8_t>(full[k] >> 8), out[2 * k + 1] = static_cast<uint8_t>(full[k]);
  return true;
}

}  // namespace

extern "C" bool mg_aton(struct mg_str str, struct mg_addr* addr) {
  mg_addr a{};
  if (str.len >= 2 && str.buf[0] == '[' && str.buf[str.len - 1] == ']') str = mg_str_n(str.buf + 1, str.len - 2);
  if (str.len == 9 && mg_ncasecmp(str.buf, "localhost", 9) == 0) {
    a.ip[0] = 127, a.ip[3] = 1;
  } else if (parse_ip4(str, a.ip)) {
  } else if (parse_ip6(str, a.ip)) {
    a.is_ip6 = true;
  } else {
    return false;
  }
  // The text carries no port, so the caller's is kept. On failure `addr` is not touched.
  a.port = addr->port;
  *addr = a;
  return true;
}

// ---- I/O buffers ----
namespace {
// All zero means calloc, no budget and no check of the largest free block.
mg_mem_config mem_config{};
// Sum of the `size` of the I/O buffers, not of the bytes in use; mg_strdup copies are not counted.
size_t mem_buffered = 0;

size_t round_up(size_t size, size_t align) {
  if (align == 0) return size;
  return (size + align - 1) / align * align;
}
}  // namespace

namespace mg {

// I/O buffers are released with free(), so a configured `try_alloc` must return memory that free()
// accepts.
void* mem_alloc(size_t size) {
  if (size == 0) return nullptr;
  return mem_config.try_alloc != nullptr ? mem_config.try_alloc(size) : calloc(1, size);
}

// Only answers whether growth is allowed and reserves nothing. `more` counts against the budget,
// while `block` plus the reserve must fit the largest free block.
bool mem_grant(size_t more, size_t block) {
  if (mem_config.budget != 0 && mem_buffered + more > mem_config.budget) return false;
  return mem_config.largest_free == nullptr || block + mem_config.reserve <= mem_config.largest_free();
}

}  // namespace mg

extern "C" {

void mg_mem_configure(const struct mg_mem_config* config) { mem_config = config == nullptr ? mg_mem_config{} : *config; }

size_t mg_mem_buffered(void) { return mem_buffered; }

// Always moves to a new block, so pointers into the old one die on success. On failure the buffer
// is unchanged. Shrinking cuts `len` to the new size and skips the grant, though it still needs
// memory for the copy.
bool mg_iobuf_resize(struct mg_iobuf* io, size_t size) {
  size = round_up(size, io->align);
  if (size == io->size) return true;
  if (size == 0) {
    free(io->buf);
    mem_buffered -= io->size;
    io->buf = nullptr, io->size = io->len = 0;
    return true;
  }
  // The old block stays until its bytes are copied: the new one is charged in full.
  if (size > io->size && !mg::mem_grant(size, size)) return false;
  auto* p = static_cast<unsigned char*>(mg::mem_alloc(size));
  if (p == nullptr) return false;
  size_t keep = io->len < size ? io->len : size;
  if (keep > 0) memcpy(p, io->buf, keep);
  free(io->buf);
  mem_buffered = mem_buffered - io->size + size;
  io->buf = p, io->size = size, io->len = keep;
  return true;
}

// Inserts at `ofs`, all or nothing: returns `len`, or 0 when it cannot grow. A null `buf` only
// opens the gap for the caller to fill. `buf` must not point into this buffer, since growing frees
// the old block.
size_t mg_iobuf_add(struct mg_iobuf* io, size_t ofs, const void* buf, size_t len) {
  if (ofs > io->len) ofs = io->len;
  if (len == 0) return 0;
  if (io->len + len > io->size) {
    // Grow with some headroom so that a buffer filled piecemeal is not copied every time.
    size_t headroom = io->len < 8 * MG_IO_SIZE ? io->len : 8 * MG_IO_SIZE;
    // When the headroom is refused, the exact size may still fit.
    if (!mg_iobuf_resize(io, io->len + len + headroom) && !mg_iobuf_resize(io, io->len + len)) return 0;
  }
  if (ofs < io->len) memmove(io->buf + ofs + len, io->buf + ofs, io->len - ofs);
  if (buf != nullptr) memcpy(io->buf + ofs, buf, len);
  io->len += len;
  return len;
}

// Clamps the range to the data and returns the bytes removed. The capacity stays for reuse.
size_t mg_iobuf_del(struct mg_iobuf* io, size_t ofs, size_t len) {
  if (ofs > io->len) ofs = io->len;
  if (len > io->len - ofs) len = io->len - ofs;
  if (len == 0) return 0;
  memmove(io->buf + ofs, io->buf + ofs + len, io->len - ofs - len);
  io->len -= len;
  return len;
}

// Size 0 stays 0 after rounding, so the block is released and its charge dropped; the struct can
// be filled again.
void mg_iobuf_free(struct mg_iobuf* io) { mg_iobuf_resize(io, 0); }

}  // extern "C"
