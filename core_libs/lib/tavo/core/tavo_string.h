/*
 * The interface of an opaque growable string that callers hold by pointer. The alloc functions
 * hand over an object that is given back through tavo_string_free or consumed as the source of
 * tavo_string_move. Sizes and indexes count bytes, except in tavo_string_utf8_length, and searches
 * report a miss as TAVO_STRING_FAILURE.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The index a search returns when it finds nothing. */
#define TAVO_STRING_FAILURE ((size_t)0xFFFFFFFFU)

typedef struct TavoString TavoString;

TavoString* tavo_string_alloc(void);
TavoString* tavo_string_alloc_set(const TavoString* source);
TavoString* tavo_string_alloc_set_str(const char* text);
TavoString* tavo_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
TavoString* tavo_string_alloc_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void tavo_string_free(TavoString* string);

void tavo_string_reserve(TavoString* string, size_t alloc);
void tavo_string_reset(TavoString* string);
/* Destination and source must be two different strings; the source pointer is dead after the call. */
void tavo_string_move(TavoString* destination, TavoString* source);
size_t tavo_string_hash(const TavoString* string);

/* The index must lie below the size; even the position of the NUL crashes. */
char tavo_string_get_char(const TavoString* string, size_t index);
/* Points into the string's own storage, so a later change may move or overwrite the text and
   freeing the string ends it. */
const char* tavo_string_get_cstr(const TavoString* string);

void tavo_string_set(TavoString* string, const TavoString* source);
void tavo_string_set_str(TavoString* string, const char* text);
/* An offset beyond the source's size crashes, one equal to it gives an empty string, and too great
   a length is cut. */
void tavo_string_set_n(TavoString* string, const TavoString* source, size_t offset, size_t length);

/* Ordered as strcmp does, by bytes up to the first NUL. */
int tavo_string_cmp(const TavoString* string, const TavoString* other);
int tavo_string_cmp_str(const TavoString* string, const char* text);
bool tavo_string_equal(const TavoString* string, const TavoString* other);
bool tavo_string_equal_str(const TavoString* string, const char* text);

bool tavo_string_empty(const TavoString* string);
size_t tavo_string_size(const TavoString* string);
size_t tavo_string_utf8_length(const TavoString* string);

void tavo_string_push_back(TavoString* string, char character);
void tavo_string_cat(TavoString* string, const TavoString* other);
void tavo_string_cat_str(TavoString* string, const char* text);

/* Replaces the whole text and returns its length, or the negative vsnprintf result when formatting
   fails. */
int tavo_string_printf(TavoString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tavo_string_vprintf(TavoString* string, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int tavo_string_cat_printf(TavoString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tavo_string_cat_vprintf(TavoString* string, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

size_t tavo_string_search_str(const TavoString* string, const char* needle, size_t start);
size_t tavo_string_search_char(const TavoString* string, char character, size_t start);
/* Finds the last match, but none before start. */
size_t tavo_string_search_rchar(const TavoString* string, char character, size_t start);
/* Replaces just the first match at or after start and returns its index, so a caller replacing
   further ones repeats the call with a later start. */
size_t tavo_string_replace_str(TavoString* string, const char* old_text, const char* new_text, size_t start);
void tavo_string_replace_at(TavoString* string, size_t position, size_t length, const char* text);

bool tavo_string_start_with(const TavoString* string, const TavoString* prefix);
bool tavo_string_start_with_str(const TavoString* string, const char* prefix);
bool tavo_string_end_with_str(const TavoString* string, const char* suffix);

/* Keeps the first index characters; an index at or past the end changes nothing. */
void tavo_string_left(TavoString* string, size_t index);
/* Drops the first index characters and keeps the rest. */
void tavo_string_right(TavoString* string, size_t index);
void tavo_string_mid(TavoString* string, size_t index, size_t size);
void tavo_string_trim(TavoString* string, const char* characters);

#ifdef __cplusplus
}
#endif
