// Mongoose's own printf: the standard conversions the firmware uses, plus %M, which hands the
// argument list to a printer function (mg_print_base64).
#include <cstdio>
#include <cstring>

#include "mg_internal.h"

namespace {

// One parsed % specification. prec stays -1 when none was written, which is not the same as an
// explicit 0: "%.0d" prints nothing for the value 0, "%d" prints "0".
struct Conversion {
  bool left = false, zero = false, plus = false, space = false;
  int width = 0, prec = -1;
  int longs = 0;  // 1 = l, 2 = ll, 3 = z, -1 = h, -2 = hh
};

// Counts each character handed to fn, so the total is the full length of the text even when the
// receiver drops characters.
struct Out {
  mg_pfn_t fn;
  void* param;
  size_t n = 0;
  void put(char c) { fn(c, param), n++; }
  void pad(int count, char c) {
    for (int i = 0; i < count; i++) put(c);
  }
  // len includes the sign_len characters at the front of s. They go before a zero fill but after a
  // blank fill: "%05d" of -42 has len 3 and fill 2 and gives "-0042", "%5d" gives "  -42".
  void field(const char* s, size_t len, const Conversion& sp, size_t sign_len = 0) {
    int fill = sp.width > static_cast<int>(len) ? sp.width - static_cast<int>(len) : 0;
    if (!sp.left && !sp.zero) pad(fill, ' ');
    for (size_t i = 0; i < sign_len; i++) put(s[i]);
    if (!sp.left && sp.zero) pad(fill, '0');
    for (size_t i = sign_len; i < len; i++) put(s[i]);
    if (sp.left) pad(fill, ' ');
  }
};

// Collects the digits from the lowest up in tmp, then copies them reversed; no NUL is added. prec
// is a minimum digit count that stops at the 32 characters of tmp, so a caller's buffer needs 32
// plus its own prefix.
size_t format_uint(char* buf, unsigned long long v, unsigned base, bool upper, int prec) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[32];
  size_t n = 0;
  // The test comes last so that the value 0 still yields one digit.
  do {
    tmp[n++] = digits[v % base];
    v /= base;
  } while (v != 0);
  while (prec > static_cast<int>(n) && n < sizeof(tmp)) tmp[n++] = '0';
  if (prec == 0 && n == 1 && tmp[0] == '0') n = 0;
  for (size_t i = 0; i < n; i++) buf[i] = tmp[n - 1 - i];
  return n;
}

// short and signed char arrive promoted to int, so they are fetched as int and then narrowed:
// "%hhd" of 200 prints -56.
long long signed_arg(va_list* ap, int longs) {
  switch (longs) {
    case 1: return va_arg(*ap, long);
    case 2: return va_arg(*ap, long long);
    case 3: return static_cast<long long>(va_arg(*ap, ptrdiff_t));
    case -1: return static_cast<short>(va_arg(*ap, int));
    case -2: return static_cast<signed char>(va_arg(*ap, int));
    default: return va_arg(*ap, int);
  }
}

unsigned long long unsigned_arg(va_list* ap, int longs) {
  switch (longs) {
    case 1: return va_arg(*ap, unsigned long);
    case 2: return va_arg(*ap, unsigned long long);
    case 3: return va_arg(*ap, size_t);
    case -1: return static_cast<unsigned short>(va_arg(*ap, unsigned));
    case -2: return static_cast<unsigned char>(va_arg(*ap, unsigned));
    default: return va_arg(*ap, unsigned);
  }
}

// snprintf makes the digits; the sign, width and fill are handled here so that they follow the
// same rules as the integers.
void format_double(Out& out, const Conversion& sp, char conv, double v) {
  char buf[64];
  size_t n = 0;
  if (!(v < 0) && (sp.plus || sp.space)) buf[n++] = sp.plus ? '+' : ' ';
  int prec = sp.prec < 0 ? 6 : (sp.prec > 30 ? 30 : sp.prec);
  int r = 0;
  switch (conv) {
    case 'e': r = snprintf(buf + n, sizeof(buf) - n, "%.*e", prec, v); break;
    case 'E': r = snprintf(buf + n, sizeof(buf) - n, "%.*E", prec, v); break;
    case 'g': r = snprintf(buf + n, sizeof(buf) - n, "%.*g", prec, v); break;
    case 'G': r = snprintf(buf + n, sizeof(buf) - n, "%.*G", prec, v); break;
    default: r = snprintf(buf + n, sizeof(buf) - n, "%.*f", prec, v); break;
  }
  // snprintf returns the length it wanted, not what it stored, so n is clamped to the buffer: "%f"
  // of 1e70 asks for 78 characters and n becomes 63. Without this, field() would read past buf.
  n += r < 0 ? 0 : (static_cast<size_t>(r) < sizeof(buf) - n ? static_cast<size_t>(r) : sizeof(buf) - n - 1);
  out.field(buf, n, sp, (n > 0 && (buf[0] == '-' || buf[0] == '+' || buf[0] == ' ')) ? 1 : 0);
}

// Returns the position of the conversion letter, or of the final NUL if the format stops early. A
// '*' takes its int from ap here, width before precision and both before the value, so the order
// of calls on ap matters. '#' is accepted and has no effect.
const char* parse_conversion(const char* f, Conversion& sp, va_list* ap) {
  for (;; f++) {
    if (*f == '-') sp.left = true;
    else if (*f == '0') sp.zero = true;
    else if (*f == '+') sp.plus = true;
    else if (*f == ' ') sp.space = true;
    else if (*f != '#') break;
  }
  if (*f == '*') {
    sp.width = va_arg(*ap, int), f++;
    // A negative width argument means left-aligned: -6 fills up to 6 characters on the right.
    if (sp.width < 0) sp.left = true, sp.width = -sp.width;
  } else {
    while (*f >= '0' && *f <= '9') sp.width = sp.width * 10 + (*f++ - '0');
  }
  if (*f == '.') {
    f++, sp.prec = 0;
    if (*f == '*') {
      // A negative argument is kept and acts as if no precision had been given.
      sp.prec = va_arg(*ap, int), f++;
    } else {
      while (*f >= '0' && *f <= '9') sp.prec = sp.prec * 10 + (*f++ - '0');
    }
  }
  for (;; f++) {
    // A repeated letter moves to the next size: "ll" goes from 1 to 2, "hh" from -1 to -2.
    if (*f == 'l') sp.longs = sp.longs == 1 ? 2 : 1;
    else if (*f == 'z' || *f == 't' || *f == 'j') sp.longs = *f == 'j' ? 2 : 3;
    else if (*f == 'h') sp.longs = sp.longs == -1 ? -2 : -1;
    else break;
  }
  // Zeros filled in on the right would change the number, so '-' overrides '0'.
  if (sp.left) sp.zero = false;
  return f;
}

}  // namespace

extern "C" {

// ap is passed by pointer down to the helpers and %M printers, so whatever they consume is gone
// for the next conversion too. The result counts characters produced, not characters stored.
size_t mg_vxprintf(mg_pfn_t fn, void* param, const char* fmt, va_list* ap) {
  Out out{fn, param};
  for (const char* f = fmt; *f != '\0'; f++) {
    if (*f != '%') {
      out.put(*f);
      continue;
    }
    Conversion sp;
    f = parse_conversion(f + 1, sp, ap);
    char buf[48];
    char conv = *f;
    // Leaves before the loop's f++ would step over the terminating NUL.
    if (conv == '\0') break;
    if (conv == 'd' || conv == 'i') {
      long long v = signed_arg(ap, sp.longs);
      size_t n = 0;
      if (v < 0) buf[n++] = '-';
      else if (sp.plus) buf[n++] = '+';
      else if (sp.space) buf[n++] = ' ';
      // Negated as unsigned because the magnitude of the smallest long long, 9223372036854775808,
      // does not fit the signed type.
      unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
      // An explicit precision already sets the number of digits, so the rest is blanks: "%08.3d"
      // of 5 gives five blanks and "005".
      if (sp.prec >= 0) sp.zero = false;
      n += format_uint(buf + n, mag, 10, false, sp.prec);
      out.field(buf, n, sp, (n > 0 && (buf[0] == '-' || buf[0] == '+' || buf[0] == ' ')) ? 1 : 0);
    } else if (conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o') {
      unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
      if (sp.prec >= 0) sp.zero = false;
      out.field(buf, format_uint(buf, unsigned_arg(ap, sp.longs), base, conv == 'X', sp.prec), sp);
    } else if (conv == 'p') {
      buf[0] = '0', buf[1] = 'x';
      auto v = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
      out.field(buf, 2 + format_uint(buf + 2, v, 16, false, -1), sp);
    } else if (conv == 'c') {
      buf[0] = static_cast<char>(va_arg(*ap, int));
      out.field(buf, 1, sp);
    } else if (conv == 's') {
      const char* s = va_arg(*ap, const char*);
      if (s == nullptr) s = "(null)";
      // With a precision, at most that many bytes are looked at, so "%.*s" can print slices that
      // have no NUL, as mg_str values are.
      size_t n = sp.prec >= 0 ? strnlen(s, static_cast<size_t>(sp.prec)) : strlen(s);
      out.field(s, n, sp);
    } else if (conv == 'f' || conv == 'g' || conv == 'e' || conv == 'G' || conv == 'E') {
      format_double(out, sp, conv, va_arg(*ap, double));
    } else if (conv == 'M') {
      mg_pm_t printer = va_arg(*ap, mg_pm_t);
      // The printer writes straight to fn, past Out, so its count is added by hand; width and
      // precision are not applied to it.
      out.n += printer(fn, param, ap);
    } else {
      out.put(conv);  // "%%" and unknown conversions print the character
    }
  }
  return out.n;
}

size_t mg_xprintf(mg_pfn_t fn, void* param, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = mg_vxprintf(fn, param, fmt, &ap);
  va_end(ap);
  return n;
}

}  // extern "C"

namespace {
struct Sink {
  char* buf;
  size_t size, len;
};
void sink_put(char c, void* p) {
  auto* s = static_cast<Sink*>(p);
  // Keeps one byte for the NUL: size 4 stores three characters. Written as len + 1 < size because
  // size - 1 would wrap around for size 0.
  if (s->len + 1 < s->size) s->buf[s->len] = c;
  s->len++;
}
}  // namespace

extern "C" {

// Returns the length of the whole text without the NUL, so a result of len or more means it was
// cut: "hello" into 4 bytes stores "hel" and returns 5. With len 0 nothing is written.
size_t mg_vsnprintf(char* buf, size_t len, const char* fmt, va_list* ap) {
  Sink s{buf, len, 0};
  size_t n = mg_vxprintf(sink_put, &s, fmt, ap);
  if (len > 0) buf[n < len ? n : len - 1] = '\0';
  return n;
}

size_t mg_snprintf(char* buf, size_t len, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = mg_vsnprintf(buf, len, fmt, &ap);
  va_end(ap);
  return n;
}

// Grows by MG_IO_SIZE beyond the need, so that a long text does not resize for each character. If
// growing fails the character is dropped, and the count returned by mg_vxprintf does not show it.
void mg_pfn_iobuf(char ch, void* param) {
  auto* io = static_cast<mg_iobuf*>(param);
  if (io->len + 1 > io->size && !mg_iobuf_resize(io, io->len + 1 + MG_IO_SIZE)) return;
  io->buf[io->len++] = static_cast<unsigned char>(ch);
}

// Takes the int length first, then the pointer. Three bytes form a 24-bit group that is cut into
// four 6-bit indexes; '=' stands for missing bytes, so the single byte "M" becomes "TQ==".
size_t mg_print_base64(mg_pfn_t out, void* param, va_list* ap) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t len = static_cast<size_t>(va_arg(*ap, int));
  const auto* p = static_cast<const uint8_t*>(va_arg(*ap, const void*));
  size_t n = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < len) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < len) v |= p[i + 2];
    out(kAlphabet[(v >> 18) & 63], param);
    out(kAlphabet[(v >> 12) & 63], param);
    out(i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=', param);
    out(i + 2 < len ? kAlphabet[v & 63] : '=', param);
    n += 4;
  }
  return n;
}

}  // extern "C"

namespace mg {

// Returns the encoded length even when dst is too small. 20 bytes need 28 characters, so dst_len
// must be at least 29.
size_t base64_encode(const uint8_t* src, size_t n, char* dst, size_t dst_len) {
  return mg_snprintf(dst, dst_len, "%M", mg_print_base64, static_cast<int>(n), src);
}

}  // namespace mg
