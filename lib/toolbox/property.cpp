/*
 * Turns a variable argument list into one key and one value held in the caller's strings and
 * passes both to the caller's callback.
 */
#include "property.h"

#include <stdarg.h>

#include <tavo_crash.h>

// fmt's arguments follow the key parts, so the format cannot be checked by the compiler.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned nparts, ...) {
    tavo_check(ctx && ctx->key && ctx->value && ctx->out);
    va_list args;
    va_start(args, nparts);

    tavo_string_reset(ctx->key);
    for(unsigned i = 0; i < nparts; i++) {
        if(i > 0) tavo_string_push_back(ctx->key, ctx->sep);
        tavo_string_cat_str(ctx->key, va_arg(args, const char*));
    }

    // The value's arguments continue the same va_list, so the loop above must have taken exactly
    // nparts strings first.
    if(fmt) {
        tavo_string_vprintf(ctx->value, fmt, args);
    } else {
        tavo_string_set_str(ctx->value, va_arg(args, const char*));
    }
    va_end(args);

    ctx->out(tavo_string_get_cstr(ctx->key), tavo_string_get_cstr(ctx->value), ctx->last,
        ctx->context);
}
