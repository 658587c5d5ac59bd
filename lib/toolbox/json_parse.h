#pragma once

#include <stdbool.h>
#include <stddef.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* JSON from outside (card files, request bodies) nests at most this deep: parsers recurse once
 * per level of arrays and objects, and a thread's stack holds only so many levels. */
#define JSON_NESTING_MAX 16

/* Whether the text (size bytes, or up to a NUL before them) nests arrays and objects no deeper
 * than JSON_NESTING_MAX. Brackets inside strings do not count; the text need not be valid. */
bool json_nesting_within(const char* text, size_t size);

/* cJSON's parse of outside text, NULL (and one log line) when it nests deeper than
 * JSON_NESTING_MAX; cJSON never sees such text. */
cJSON* json_parse_bounded(const char* text, size_t size);

#ifdef __cplusplus
}
#endif
