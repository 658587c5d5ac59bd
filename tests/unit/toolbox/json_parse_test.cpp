#include <toolbox/json_parse.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(int depth, const std::string& inner = "") {
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

TEST(JsonNesting, DeeperThanTheLimitIsRefused) {
    const struct {
        std::string text;
        bool within;
    } cases[] = {
        {"", true},
        {"5", true},
        {nested(16), true},
        {nested(17), false},
        {nested(1000), false},
        {"{\"a\":" + nested(15) + "}", true},
        {"{\"a\":" + nested(16) + "}", false},
        {"{\"a\":{\"b\":" + nested(14) + "}}", true},
        {nested(8) + nested(16), true},                     // siblings do not add up
        {nested(16, "\"[[[{{{\""), true},                   // brackets in strings
        {nested(16, "\"\\\"[[[\""), true},                  // after an escaped quote, still a string
        {nested(15, "\"\\\\\"" + nested(2)), false},        // an escaped backslash ends the string
        {"]]]]" + nested(16), true},                        // stray closers do not make room
        {"\"" + nested(40), true},                          // an open string to the end
    };
    for(const auto& c : cases) {
        EXPECT_EQ(json_nesting_within(c.text.c_str(), c.text.size()), c.within) << c.text;
    }
}

TEST(JsonNesting, StopsAtTheSizeOrAtANul) {
    const std::string open(17, '[');
    EXPECT_TRUE(json_nesting_within(open.c_str(), 16));
    EXPECT_FALSE(json_nesting_within(open.c_str(), 17));
    const std::string cut = std::string(16, '[') + std::string(1, '\0') + "[";
    EXPECT_TRUE(json_nesting_within(cut.c_str(), cut.size()));
}

}  // namespace
