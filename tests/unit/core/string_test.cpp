/*
 * Checks the string type's storage, searching, editing, formatting and UTF-8 counting. StringOwner
 * frees each string at the end of its scope, while the tests pass its raw handle to the string
 * functions. Heap readings show when text moves out of inline storage, and the last test expects a
 * crash for an index equal to the length.
 */
#include <string>

#include "core_fixture.hpp"
#include "memmgr.h"
#include "tavo_string.h"

namespace {

// Owns one string. The destructor frees it, so a copy of the owner would free the same handle
// twice; pass the handle s instead.
struct StringOwner {
    explicit StringOwner(const char* text) : s(tavo_string_alloc_set_str(text)) {}
    ~StringOwner() { tavo_string_free(s); }
    std::string str() const { return tavo_string_get_cstr(s); }
    TavoString* s;
};

TEST(String, SixCharactersStayInline) {
    tavotest::run([] {
        StringOwner text("abcdef");
        // Measured with six characters stored inline. The seventh takes heap memory, and reset
        // returns it, so the reading must come back to this exact value.
        const size_t before = memmgr_get_free_heap();
        tavo_string_push_back(text.s, 'g');
        EXPECT_LT(memmgr_get_free_heap(), before);
        tavo_string_reset(text.s);
        EXPECT_EQ(memmgr_get_free_heap(), before);
        tavo_string_set_str(text.s, "123456");
        EXPECT_EQ(memmgr_get_free_heap(), before);
        EXPECT_EQ(text.str(), "123456");
    });
}

TEST(String, Searches) {
    tavotest::run([] {
        StringOwner path("a/b/c");
        struct Case {
            size_t found;
            size_t expected;
        };
        // Positions count from 0: in "a/b/c" the slashes are at 1 and 3, so a search from 2 finds
        // 3. A start past the match, as for "b/c" from 3, gives the failure value.
        const Case cases[] = {
            {tavo_string_search_char(path.s, '/', 2), 3},
            {tavo_string_search_rchar(path.s, '/', 0), 3},
            {tavo_string_search_char(path.s, 'x', 0), 0xFFFFFFFFu},
            {tavo_string_search_rchar(path.s, 'a', 1), 0xFFFFFFFFu},
            {tavo_string_search_str(path.s, "b/c", 0), 2},
            {tavo_string_search_str(path.s, "b/c", 3), TAVO_STRING_FAILURE},
        };
        for(const Case& c : cases) EXPECT_EQ(c.found, c.expected);
        // Pins the failure value to 32 bits of ones, whatever the width of size_t.
        EXPECT_EQ(TAVO_STRING_FAILURE, 0xFFFFFFFFu);
    });
}

TEST(String, EditingOperations) {
    tavotest::run([] {
        StringOwner text("hello world");
        tavo_string_mid(text.s, 6, 3);
        EXPECT_EQ(text.str(), "wor");

        StringOwner padded("  ok \r\n");
        tavo_string_trim(padded.s, " \r\n");
        EXPECT_EQ(padded.str(), "ok");

        StringOwner replaced("one two one");
        // Searching from 1 skips the "one" at 0 and returns 8, the position of the replaced match.
        EXPECT_EQ(tavo_string_replace_str(replaced.s, "one", "three", 1), 8u);
        EXPECT_EQ(replaced.str(), "one two three");
        EXPECT_EQ(tavo_string_replace_str(replaced.s, "four", "x", 0), TAVO_STRING_FAILURE);
        tavo_string_replace_at(replaced.s, 0, 3, "1");
        EXPECT_EQ(replaced.str(), "1 two three");

        StringOwner cut("abcdef");
        // Asking for more characters than there are leaves the string unchanged.
        tavo_string_left(cut.s, 10);
        EXPECT_EQ(cut.str(), "abcdef");
        // The argument is the number of leading characters to drop, not the number to keep, so 9
        // on a string of four leaves it empty.
        tavo_string_right(cut.s, 2);
        EXPECT_EQ(cut.str(), "cdef");
        tavo_string_right(cut.s, 9);
        EXPECT_TRUE(tavo_string_empty(cut.s));

        StringOwner formatted("x");
        EXPECT_EQ(tavo_string_printf(formatted.s, "%s-%04d", "long text", 42), 14);
        EXPECT_EQ(formatted.str(), "long text-0042");
        // Returns the number of characters appended, not the new total of 15.
        EXPECT_EQ(tavo_string_cat_printf(formatted.s, "%c", '!'), 1);
        EXPECT_TRUE(tavo_string_end_with_str(formatted.s, "42!"));
        EXPECT_TRUE(tavo_string_start_with_str(formatted.s, "long"));
        EXPECT_LT(tavo_string_cmp_str(formatted.s, "m"), 0);

        StringOwner source("abcdef");
        // The requested 10 characters are cut to the four that follow position 2.
        tavo_string_set_n(text.s, source.s, 2, 10);
        EXPECT_EQ(text.str(), "cdef");
        EXPECT_TRUE(tavo_string_equal_str(text.s, "cdef"));
        // The temporary owner lives until the end of the full expression, so its string is still
        // valid while it is hashed.
        EXPECT_EQ(tavo_string_hash(text.s), tavo_string_hash(StringOwner("cdef").s));
    });
}

// An argument may point into the string being formatted, inline or on the heap, whether the
// result fits the buffer or not.
TEST(String, PrintfFromItsOwnContent) {
    struct Case {
        const char* text;
        void (*format)(TavoString* string);
        const char* expected;
    };
    const Case cases[] = {
        {"abc", [](TavoString* s) { tavo_string_printf(s, "<%s>", tavo_string_get_cstr(s)); }, "<abc>"},
        {"hello world!", [](TavoString* s) { tavo_string_printf(s, "<%s>", tavo_string_get_cstr(s)); },
         "<hello world!>"},
        {"hello world!", [](TavoString* s) { tavo_string_printf(s, "%s%s", tavo_string_get_cstr(s), tavo_string_get_cstr(s)); },
         "hello world!hello world!"},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            StringOwner text(c.text);
            c.format(text.s);
            EXPECT_EQ(text.str(), c.expected) << c.text;
        }
    });
}

TEST(String, Utf8LengthCountsCodePoints) {
    tavotest::run([] {
        StringOwner one("\xc3\xa9");
        EXPECT_EQ(tavo_string_size(one.s), 2u);
        EXPECT_EQ(tavo_string_utf8_length(one.s), 1u);
        // Characters of 1, 3, 1 and 4 bytes give a length of 4. The literal is split because the
        // "b" would otherwise be read as another hex digit of \xac.
        StringOwner mixed("a\xe2\x82\xac" "b\xf0\x9f\x98\x80");
        EXPECT_EQ(tavo_string_utf8_length(mixed.s), 4u);
    });
}

TEST(StringDeathTest, CharacterAtTheLengthCrashesWithTheExpression) {
    EXPECT_EXIT(tavotest::run([] {
                    StringOwner text("abc");
                    // Index 3 is where the terminator of "abc" sits, and it is out of range; the
                    // crash message quotes the failed condition.
                    tavo_string_get_char(text.s, 3);
                }),
                ::testing::ExitedWithCode(3), "\\[test\\] index < string->size");
}

}  // namespace
