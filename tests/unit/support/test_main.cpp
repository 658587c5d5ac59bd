#include <gtest/gtest.h>

#include <string>
#include <vector>

// The models' diagnostics (sim/mcu/strict.hpp), where a test links the models; weak, so a test
// without them links too.
namespace sim::mcu {
std::vector<std::string> diagnostics() __attribute__((weak));
void clear_diagnostics() __attribute__((weak));
}  // namespace sim::mcu

namespace {

// Fails a test during which a model refused something and the test did not take the
// diagnostic: the code under test drove a peripheral in a way the silicon would not follow.
class NoModelDiagnostics : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::string said;
        for (const std::string& d : sim::mcu::diagnostics()) said += "\n  sim/mcu: " + d;
        if (!said.empty()) ADD_FAILURE() << "the models diagnosed:" << said;
        sim::mcu::clear_diagnostics();
    }
};

}  // namespace

// Death tests re-run the binary for the one case, so no kernel runs in the forking process.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (sim::mcu::diagnostics && sim::mcu::clear_diagnostics) {
        ::testing::UnitTest::GetInstance()->listeners().Append(new NoModelDiagnostics);
    }
    return RUN_ALL_TESTS();
}
