// The platform hooks the HTTP layer calls: time, randomness and its log.
#include <cstdarg>
#include <cstdio>

#include "mongoose.h"
#include "tavo_hal_random.h"
#include "tavo_kernel.h"
#include "tavo_log.h"

namespace {

// Gives Mongoose its clock and random bytes from the system and sends its log to the system's
// output. A log line is built in pieces, first the prefix, then the message and the line end;
// prefix and message are each cut to the buffer's size.
constexpr size_t kLineMax = 256;

struct LevelStyle {
    const char* colour;
    const char* letter;
};

LevelStyle style_of(int level) {
    switch(level) {
    case MG_LL_ERROR: return {"\033[0;31m", "E"};
    case MG_LL_INFO: return {"\033[0;32m", "I"};
    case MG_LL_DEBUG: return {"\033[0;34m", "D"};
    case MG_LL_VERBOSE: return {"\033[0;35m", "T"};
    default: return {"\033[0m", " "};
    }
}

}  // namespace

extern "C" {

uint64_t mg_millis(void) {
    // Widened before the multiplication: tick 5,000,000 times 1000 is 5,000,000,000, more than 32
    // bits hold.
    return static_cast<uint64_t>(tavo_get_tick()) * 1000u / tavo_kernel_get_tick_frequency();
}

// Salts and WebSocket keys need real randomness: the microcontroller's generator.
bool mg_random(void* buf, size_t len) {
    return tavo_hal_random_fill(buf, len);
}

void mg_log_prefix(int level, const char*, int line, const char* fname) {
    char text[kLineMax];
    LevelStyle style = style_of(level);
    snprintf(text, sizeof(text), "%lu %s[%s][%s] \033[0m%s:%u ", static_cast<unsigned long>(tavo_get_tick()), style.colour,
        style.letter, "Mongoose", fname, static_cast<unsigned>(line));
    tavo_log_puts(text);
}

void mg_log(const char* fmt, ...) {
    char text[kLineMax];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    tavo_log_puts(text);
    // Sent apart from the buffer, so a message cut at 255 characters still ends its line.
    tavo_log_puts("\r\n");
}

}  // extern "C"
