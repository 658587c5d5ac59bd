#pragma once

#include <stdbool.h>

#include <tavo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

/* key and value are the caller's strings, rebuilt by each call. */
typedef struct {
    TavoString* key;
    TavoString* value;
    PropertyValueCallback out;
    char sep;
    bool last;
    void* context;
} PropertyValueContext;

/* Builds the key from the first nparts string arguments joined by ctx->sep; the value is fmt
 * printed with the remaining arguments, or, without fmt, the next argument (a string). Then
 * calls ctx->out. */
void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned nparts, ...);

#ifdef __cplusplus
}
#endif
