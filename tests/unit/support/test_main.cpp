#include <gtest/gtest.h>

// Death tests re-run the binary for the one case, so no kernel runs in the forking process.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
