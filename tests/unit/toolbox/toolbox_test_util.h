#pragma once

#include <tavo_string.h>

#include <memory>
#include <string>

// A TavoString owned by a test.
struct TavoStringDeleter {
    void operator()(TavoString* string) const { tavo_string_free(string); }
};
using TestString = std::unique_ptr<TavoString, TavoStringDeleter>;

inline TestString test_string(const char* text = "") {
    return TestString(tavo_string_alloc_set_str(text));
}

inline std::string test_text(const TestString& string) {
    return tavo_string_get_cstr(string.get());
}

// A failed tavo_check or tavo_assert halts the device: exit status 3.
#define EXPECT_TAVO_CRASH(statement) EXPECT_EXIT(statement, testing::ExitedWithCode(3), "")
