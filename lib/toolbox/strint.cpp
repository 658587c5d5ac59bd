/*
 * Parses text into an unsigned 64-bit magnitude plus a sign, then narrows it to the 32-bit type
 * asked for. Both public functions share one routine and differ in the limits they pass and in how
 * they apply the sign. Results travel by value, so the caller's out and end are touched only after
 * the whole parse has succeeded.
 */
#include "strint.h"

#include <tavo_crash.h>

namespace {

bool strint_is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char strint_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of c as a digit, or 36 (a digit of no base) when it is none.
uint8_t strint_digit(char c) {
    if(c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    c = strint_lower(c);
    if(c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 10);
    return 36;
}

struct StrintResult {
    StrintParseError error;
    uint64_t magnitude;
    bool negative;
    const char* end;
};

StrintResult strint_to_uint64_internal(
    const char* str, uint8_t base, uint64_t negative_limit, uint64_t positive_limit) {
    tavo_check(str);
    tavo_check(base == 0 || (base >= 2 && base <= 36));
    StrintResult result = {StrintParseNoError, 0, false, nullptr};

    while(strint_is_space(*str)) str++;

    if(*str == '+' || *str == '-') {
        result.negative = *str == '-';
        str++;
        // A negative_limit of 0 means no minus sign at all, so even "-0" is a sign error for the
        // unsigned parser.
        if(*str == '+' || *str == '-' || (result.negative && negative_limit == 0)) {
            return {StrintParseSignError, 0, false, nullptr};
        }
    }

    // A prefix is skipped only where it belongs to the base: "0x10" in base 10 is 0 followed
    // by 'x', and "0b1" in base 16 is 0xB1.
    uint8_t implied = 10;
    // A leading 0 taken as a prefix is itself a digit. Without this flag "0" would count as
    // absent; "09" in base 0 gives 0 with end at the 9.
    bool lone_zero_prefix = false;
    char second = str[0] == '0' ? strint_lower(str[1]) : '\0';
    if(second == 'x' && (base == 0 || base == 16)) {
        implied = 16;
        str += 2;
    } else if(second == 'b' && (base == 0 || base == 2)) {
        implied = 2;
        str += 2;
    } else if(str[0] == '0') {
        implied = 8;
        lone_zero_prefix = true;
        str++;
    }
    if(base == 0) base = implied;

    uint64_t limit = result.negative ? negative_limit : positive_limit;
    const char* digits = str;
    for(uint8_t digit; (digit = strint_digit(*str)) < base; str++) {
        // Tested before multiplying, so nothing wraps: for 4294967296 in base 10 the magnitude
        // 429496729 passes the first test, then 4294967290 > 4294967295 - 6 reports the overflow.
        if(result.magnitude > limit / base || result.magnitude * base > limit - digit) {
            return {StrintParseOverflowError, 0, false, nullptr};
        }
        result.magnitude = result.magnitude * base + digit;
    }
    if(str == digits && !lone_zero_prefix) {
        return {StrintParseAbsentError, 0, false, nullptr};
    }
    result.end = str;
    return result;
}

} // namespace

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    StrintResult result = strint_to_uint64_internal(str, base, 0, UINT32_MAX);
    if(result.error != StrintParseNoError) return result.error;
    if(out) *out = static_cast<uint32_t>(result.magnitude);
    if(end) *end = const_cast<char*>(result.end);
    return StrintParseNoError;
}

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    StrintResult result = strint_to_uint64_internal(
        str, base, static_cast<uint64_t>(INT32_MAX) + 1, INT32_MAX);
    if(result.error != StrintParseNoError) return result.error;
    // Negated in 64 bits because 2147483648, the magnitude of INT32_MIN, does not fit in int32_t.
    if(out) {
        *out = result.negative ? static_cast<int32_t>(-static_cast<int64_t>(result.magnitude)) :
                                 static_cast<int32_t>(result.magnitude);
    }
    if(end) *end = const_cast<char*>(result.end);
    return StrintParseNoError;
}
