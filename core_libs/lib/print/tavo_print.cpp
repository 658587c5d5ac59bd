/* The C library's console functions for firmware code: they reach the calling thread's
 * standard output and input. In the firmware object each of these names is renamed (see
 * cmake/firmware_symbols.txt), so host code keeps the host's. */

#include "tavo_print.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavo_crash.h"
#include "tavo_thread.h"

extern "C" {
// The host's vsnprintf is the formatting engine.
int __host_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
}

namespace {

constexpr size_t tavo_print_stack_buffer = 128;

void tavo_print_bytes(const char* text, size_t length) {
    for(size_t i = 0; i < length; i++) {
        _putchar(text[i]);
    }
}

} // namespace

void _putchar(char character) {
    tavo_thread_stdout_write(&character, 1);
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list args) noexcept {
    return __host_vsnprintf(buffer, size, format, args);
}

int snprintf(char* buffer, size_t size, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

int vprintf(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    char text[tavo_print_stack_buffer];
    const int length = vsnprintf(text, sizeof(text), format, args);
    if(length < 0) {
        va_end(again);
        return length;
    }
    if(static_cast<size_t>(length) < sizeof(text)) {
        tavo_print_bytes(text, static_cast<size_t>(length));
    } else {
        auto* long_text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        vsnprintf(long_text, static_cast<size_t>(length) + 1, format, again);
        tavo_print_bytes(long_text, static_cast<size_t>(length));
        free(long_text);
    }
    va_end(again);
    return length;
}

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vprintf(format, args);
    va_end(args);
    return length;
}

int puts(const char* text) {
    const size_t written = tavo_thread_stdout_write(text, strlen(text));
    return static_cast<int>(written + tavo_thread_stdout_write("\n", 1));
}

int putchar(int character) {
    _putchar(static_cast<char>(character));
    return static_cast<unsigned char>(character);
}

int putc(int character, FILE*) {
    return putchar(character);
}

int fflush(FILE* stream) {
    if(stream == stdout) tavo_thread_stdout_flush();
    return 0;
}

int fgetc(FILE* stream) {
    if(stream != stdin) return EOF;
    char character;
    if(tavo_thread_stdin_read(&character, 1, TavoWaitForever) != 1) return EOF;
    return static_cast<unsigned char>(character);
}

int getchar(void) {
    return fgetc(stdin);
}

// The C library's failed-assertion hook: the expression is the crash message.
void __assert_fail(const char* expression, const char*, unsigned int, const char*) noexcept {
    tavo_crash(expression);
}
