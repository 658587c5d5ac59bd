/*
 * Checks what a board folder keeps between opens and what a fresh open throws away, then how
 * single board files are created, reused and replaced. The open board is state of the process: a
 * test opens the folder first, and the uid queries and BoardFile::open, which takes a bare file
 * name, then refer to that folder. The last test opens no board and only filters a list of
 * arguments.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sim/host/board.hpp>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using sim::host::BoardFile;
using simtest::TempDir;

// Uses EXPECT because ASSERT needs a function returning void; a failed open is recorded and the
// test goes on.
std::string open_board(const std::string& dir, bool fresh) {
    std::string error;
    EXPECT_TRUE(sim::host::board_open(dir, fresh, &error)) << error;
    return error;
}

TEST(BoardTest, UidStaysUntilFreshWhichKeepsForeignFiles) {
    TempDir temp;
    const std::string dir = temp.path + "/board";
    open_board(dir, false);
    EXPECT_TRUE(sim::host::board_is_new());
    const auto uid = sim::host::board_uid();
    std::ofstream(dir + "/bkpsram.bin") << "old";
    std::ofstream(dir + "/notes.txt") << "mine";
    // A nested folder, so the fresh open has to remove a whole tree and not just plain files.
    fs::create_directories(dir + "/radio/images");

    // Opened again by the same process with no close between; this must not be refused as a folder
    // in use.
    open_board(dir, false);
    EXPECT_FALSE(sim::host::board_is_new());
    EXPECT_EQ(sim::host::board_uid(), uid);
    EXPECT_TRUE(fs::exists(dir + "/bkpsram.bin"));

    open_board(dir, true);
    EXPECT_TRUE(sim::host::board_is_new());
    EXPECT_NE(sim::host::board_uid(), uid);
    EXPECT_FALSE(fs::exists(dir + "/bkpsram.bin"));
    EXPECT_FALSE(fs::exists(dir + "/radio"));
    EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
}

TEST(BoardTest, FilesComeFromFactoryWhenMissingOrOfAnotherSize) {
    TempDir temp;
    open_board(temp.path, false);
    const std::vector<uint8_t> factory(8, 0xFF);
    {
        BoardFile f;
        ASSERT_TRUE(f.open("otp.bin", factory));
        EXPECT_TRUE(f.was_created());
        const uint8_t data[2] = {1, 2};
        EXPECT_TRUE(f.write(6, data));
        // Offset 7 plus 2 bytes ends at 9, beyond the 8-byte file. The refusal must be complete: a
        // partial write would put 1 at offset 7, where the read below expects 2.
        EXPECT_FALSE(f.write(7, data));  // past the end
    }
    {
        BoardFile f;
        ASSERT_TRUE(f.open("otp.bin", factory));
        EXPECT_FALSE(f.was_created());
        std::vector<uint8_t> back(8);
        ASSERT_TRUE(f.read(0, back));
        EXPECT_EQ(back, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}));
    }
    BoardFile f;
    // The file on disk has 8 bytes and the factory content 16, so the old content is replaced as
    // if the file were missing.
    ASSERT_TRUE(f.open("otp.bin", std::vector<uint8_t>(16, 0)));
    EXPECT_TRUE(f.was_created());
    EXPECT_EQ(fs::file_size(temp.path + "/otp.bin"), 16U);
}

TEST(BoardTest, ReexecDropsTheOptionsThatMakeABoard) {
    // Both --fresh and --blank-card must go, while --board keeps its value "b" and the order of
    // the rest stays.
    const std::vector<std::string> args = {"zelkora-sim", "--fresh", "--board", "b", "--blank-card",
                                           "--virtual-time"};
    EXPECT_EQ(sim::host::reexec_arguments(args),
              (std::vector<std::string>{"zelkora-sim", "--board", "b", "--virtual-time"}));
}

}  // namespace
