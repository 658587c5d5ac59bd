// The core tests boot the runtime through tavo_fixture.hpp; some also reach the firmware's C
// library directly.
#pragma once

#include <cstdio>

#include "tavo_fixture.hpp"

// The firmware's C library entry points as host code reaches them in the firmware object.
extern "C" {
void* __firmware_malloc(size_t size);
void* __firmware_calloc(size_t count, size_t size);
void* __firmware_realloc(void* pointer, size_t size);
void __firmware_free(void* pointer);
char* __firmware_strdup(const char* text);
int __firmware_printf(const char* format, ...);
int __firmware_snprintf(char* buffer, size_t size, const char* format, ...);
int __firmware_puts(const char* text);
int __firmware_getchar(void);
int __firmware_fflush(FILE* stream);
void __firmware_abort(void);
void __firmware___assert_fail(const char* expression, const char* file, unsigned int line,
                              const char* function);
}
