// The card model on a board folder: the board's card.img, its lock, and the "sd" control
// command that selects the card and injects faults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sim/mcu/sdmmc.hpp>

#include "control_client.hpp"

namespace {

class SdControlTest : public controltest::BoardFixture {
protected:
    // The base fixture gets the card model's start as a callable.
    SdControlTest() : BoardFixture("", [] { sim::mcu::sdmmc_init(); }) {}
};

TEST_F(SdControlTest, TheBoardCardIsLockedAndTheCommandSelectsCardsAndFaults) {
    EXPECT_EQ(sim::mcu::sdmmc_card_bytes(), sim::mcu::kDefaultCardBytes);
    const std::string image = board_ + "/card.img";
    // A second open makes its own file description, so flock treats it as another holder although
    // the model lives in the same process. LOCK_NB makes a refused lock return at once instead of
    // blocking the test.
    const int other = open(image.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);  // as cardtool would find it
    close(other);
    // The tool runs as a child process while the model still holds the image, so a nonzero status
    // is the wanted result.
    EXPECT_NE(system((std::string(CARDTOOL) + " ls " + image + " /ext 2>/dev/null").c_str()), 0);

    controltest::with_client([this] {
        // Rows run in order against one model. The last accepted card choice is "sd card none",
        // and "sd card floppy" comes after it and is refused, so the check behind the client also
        // shows that a refused line leaves the selection alone.
        const struct {
            const char* line;
            const char* answer;
        } rows[] = {
            {"sd card sdhc", "ok"},
            {"sd fail crc 2", "ok"},
            {"sd fail timeout", "ok"},
            {"sd slow 250", "ok"},
            {"sd slow 0", "ok"},
            {"sd card none", "ok"},
            {"sd card floppy", "error: usage: sd card emmc|sdhc|sdsc|none | fail crc|timeout [COUNT [after N]] | slow MS | transfers"},
            {"sd fail smoke", "error: usage: sd card emmc|sdhc|sdsc|none | fail crc|timeout [COUNT [after N]] | slow MS | transfers"},
            {"sd fail crc abc", "error: usage: sd card emmc|sdhc|sdsc|none | fail crc|timeout [COUNT [after N]] | slow MS | transfers"},
            {"sd slow -1", "error: usage: sd card emmc|sdhc|sdsc|none | fail crc|timeout [COUNT [after N]] | slow MS | transfers"},
        };
        for (const auto& row : rows) EXPECT_EQ(controltest::ask(board_, row.line), row.answer) << row.line;
    });
    EXPECT_EQ(sim::mcu::sdmmc_card(), sim::mcu::CardType::None);
}

}  // namespace
