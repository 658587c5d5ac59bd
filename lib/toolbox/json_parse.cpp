/*
 * Counts the open brackets of JSON text in one loop, without recursion, and hands the text to
 * cJSON only when that count stays within the bound.
 */
#include "json_parse.h"

#include <tavo_log.h>

#define TAG "Json"

bool json_nesting_within(const char* text, size_t size) {
    size_t depth = 0;
    bool in_string = false;
    for(size_t i = 0; i < size && text[i] != '\0'; i++) {
        const char c = text[i];
        if(in_string) {
            // Skips the escaped character: in "a\"[" the inner quote does not end the string, so
            // the bracket stays uncounted.
            if(c == '\\' && i + 1 < size && text[i + 1] != '\0') {
                i++;
            } else if(c == '"') {
                in_string = false;
            }
        } else if(c == '"') {
            in_string = true;
        } else if(c == '[' || c == '{') {
            if(++depth > JSON_NESTING_MAX) return false;
        } else if((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return true;
}

cJSON* json_parse_bounded(const char* text, size_t size) {
    if(!json_nesting_within(text, size)) {
        TAVO_LOG_W(TAG, "Nested deeper than %d, refused", JSON_NESTING_MAX);
        return nullptr;
    }
    return cJSON_ParseWithLength(text, size);
}
