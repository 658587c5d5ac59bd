// The board folder's lock and board files that cannot be used.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sim/host/board.hpp>

#include "temp_dir.hpp"
#include "text_count.hpp"

namespace {

namespace fs = std::filesystem;
using sim::host::BoardFile;
using simtest::TempDir;

using testtext::count;

// Files may not grow past `bytes` (writes beyond fail with EFBIG instead of a signal). Board files
// in these tests are larger than the limit, what the tests capture of standard error smaller.
constexpr size_t kBoardFileBytes = 8192;
constexpr rlim_t kFileLimit = 4096;

// Ignoring SIGXFSZ matters because its default action kills the process; with it ignored, the
// write itself fails with EFBIG. Only the soft limit is lowered. The hard limit stays at
// RLIM_INFINITY, so a later call can raise the soft limit again.
void limit_file_size(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

TEST(BoardFolderTest, AFolderInUseIsRefusedAndLeftAsItIs) {
    TempDir temp;
    std::ofstream(temp.path + "/bkpsram.bin") << "theirs";
    std::ofstream(temp.path + "/lock");
    const int other = open((temp.path + "/lock").c_str(), O_RDWR);
    // flock belongs to the open file description, not to the process, so this second open of the
    // lock file conflicts with the board's own and one process can play both simulators.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // another simulator runs here

    std::string error;
    // Fresh is requested on purpose: the refusal has to come before anything is wiped or created,
    // so bkpsram.bin must survive and no uid file may appear.
    EXPECT_FALSE(sim::host::board_open(temp.path, true, &error));
    EXPECT_EQ(error, "board folder " + temp.path + " is in use by another simulator");
    EXPECT_TRUE(fs::exists(temp.path + "/bkpsram.bin"));
    EXPECT_FALSE(fs::exists(temp.path + "/uid"));

    // Closing the only descriptor of that description drops the lock, and the same call now goes
    // through and wipes.
    close(other);
    EXPECT_TRUE(sim::host::board_open(temp.path, true, &error)) << error;
    EXPECT_FALSE(fs::exists(temp.path + "/bkpsram.bin"));
    const int again = open((temp.path + "/lock").c_str(), O_RDWR);
    EXPECT_NE(flock(again, LOCK_EX | LOCK_NB), 0);  // now this board holds it
    close(again);
}

TEST(BoardFolderTest, AFileThatCannotBeUsedIsReportedOnceAndFailsTheBoard) {
    const struct {
        const char* name;
        // Runs after board_open has succeeded and before the first BoardFile::open, so the folder
        // is good and only the file is not.
        std::function<void(const std::string& path)> spoil;
        std::string report;
    } rows[] = {
        {"directory", [](const std::string& path) { fs::create_directories(path + "/sub"); },
         "cannot open %s: Is a directory"},
        {"device", [](const std::string& path) { fs::create_symlink("/dev/null", path); },
         "cannot open %s: not a regular file"},
        {"short write", [](const std::string&) { limit_file_size(kFileLimit); }, "cannot write %s: File too large"},
    };
    for(const auto& row : rows) {
        TempDir temp;
        std::string error;
        ASSERT_TRUE(sim::host::board_open(temp.path, false, &error)) << error;
        const std::string path = temp.path + "/bkpsram.bin";
        row.spoil(path);
        testing::internal::CaptureStderr();
        BoardFile f;
        const std::vector<uint8_t> factory(kBoardFileBytes, 0);
        EXPECT_FALSE(f.open("bkpsram.bin", factory)) << row.name;
        // A second attempt must fail again but add no second report; the count of exactly one
        // below depends on it.
        EXPECT_FALSE(f.open("bkpsram.bin", factory)) << row.name;
        EXPECT_FALSE(sim::host::board_ready(&error)) << row.name;
        // The limit is process-wide, so it is lifted before the next row or test writes files.
        limit_file_size(RLIM_INFINITY);
        const std::string out = testing::internal::GetCapturedStderr();
        std::string report = row.report;
        report.replace(report.find("%s"), 2, path);
        EXPECT_EQ(count(out, "board: " + report + "\n"), 1U) << row.name << ": " << out;
        EXPECT_EQ(error, "the board folder " + temp.path + " cannot be used");
    }
}

TEST(BoardFolderDeathTest, AWriteThatFailsWhileTheBoardRunsEndsItWithStatus1) {
    TempDir temp;
    std::string error;
    ASSERT_TRUE(sim::host::board_open(temp.path, false, &error)) << error;
    BoardFile f;
    // The file gets its full 8192 bytes before the limit drops, so creation succeeds and only the
    // later write can fail.
    ASSERT_TRUE(f.open("otp.bin", std::vector<uint8_t>(kBoardFileBytes, 0xFF)));
    ASSERT_TRUE(sim::host::board_ready(&error)) << error;
    const std::vector<uint8_t> data(16, 0);
    // The statement runs in a child process, so neither the lowered limit nor the exit reaches the
    // test runner. The write covers offsets 8176 to 8191, all beyond the 4096-byte limit.
    EXPECT_EXIT(
        {
            limit_file_size(kFileLimit);
            f.write(kBoardFileBytes - data.size(), data);
        },
        testing::ExitedWithCode(1), "board: cannot write " + temp.path + "/otp.bin: File too large");
}

}  // namespace
