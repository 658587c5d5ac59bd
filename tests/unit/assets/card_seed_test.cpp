// The staged card seed holds the firmware's card files at their card paths, and cardtool puts
// them onto a fresh card where ls and get find them unchanged.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "card_assets.h"
#include "tool_test.h"

namespace fs = std::filesystem;

namespace {

// A path that cannot be opened gives an empty vector, not an error, so a wrong path shows up only
// in the comparison that uses the bytes.
std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every card path of the firmware's own files that the build makes now.
std::vector<std::string> expected_card_files() {
    // The two fixed files come first, then one ".bin" for each icon of the table, so an icon added
    // to kStatusBarIcons is covered by both tests below. For example ble_6x8 gives
    // /ext/apps_assets/status_bar/images/ble_6x8.bin.
    std::vector<std::string> files{"/ext/audio/test.snd", "/ext/apps_assets/lottie_player/wave.json"};
    for(const IconName& icon : kStatusBarIcons) {
        files.push_back(std::string("/ext/") + kStatusBarImages + "/" + icon.name + ".bin");
    }
    return files;
}

TEST(CardSeed, StagesEachFileAtItsCardPath) {
    std::set<std::string> staged;
    for(const auto& entry : fs::recursive_directory_iterator(CARD_SEED_DIR)) {
        // The path relative to the seed folder plus a leading slash is the card path:
        // ext/audio/test.snd becomes /ext/audio/test.snd. Folders are left out, so an empty one
        // goes unnoticed.
        if(entry.is_regular_file()) staged.insert("/" + fs::relative(entry.path(), CARD_SEED_DIR).string());
    }
    for(const std::string& file : expected_card_files()) {
        EXPECT_TRUE(staged.count(file)) << file;
        // substr(1) takes off the leading slash, because joining an absolute path with / would
        // replace CARD_SEED_DIR instead of extending it.
        EXPECT_GT(fs::file_size(fs::path(CARD_SEED_DIR) / file.substr(1)), 0u) << file;
    }
    // Nothing but the card's volumes at the top.
    for(const std::string& file : staged) EXPECT_TRUE(file.rfind("/ext/", 0) == 0 || file.rfind("/bkp/", 0) == 0) << file;
}

class CardSeedOnCard : public ToolTest {};

// Makes a card image, seeds it, then reads it back with ls and get. The status checks are ASSERTs
// because each step works on the image the earlier ones left.
TEST_F(CardSeedOnCard, CardtoolSeedsAFreshCardWithTheStagedTree) {
    const std::string card = (dir / "card.img").string(), tool = CARDTOOL;
    ToolResult r = run_tool(tool + " mkimage " + card + " 300");
    ASSERT_EQ(r.status, 0) << r.output;
    r = run_tool(tool + " seed " + card + " " + CARD_SEED_DIR + "/ext /ext");
    ASSERT_EQ(r.status, 0) << r.output;

    r = run_tool(tool + " ls " + card + " /ext/" + kStatusBarImages);
    ASSERT_EQ(r.status, 0) << r.output;
    for(const IconName& icon : kStatusBarIcons) {
        const std::string name = std::string(icon.name) + ".bin";
        const auto size = fs::file_size(fs::path(CARD_SEED_DIR) / "ext" / kStatusBarImages / name);
        // The closing newline pins the whole size: with ble_6x8.bin at 12 + 8 + 8 = 28 bytes, a
        // listing of 280 would not match.
        EXPECT_NE(r.output.find("[F] " + name + " " + std::to_string(size) + "\n"), std::string::npos) << r.output;
    }

    for(const std::string& file : expected_card_files()) {
        // One host path takes every download in turn, so get has to replace the previous file
        // completely for the bytes to match.
        const fs::path got = dir / "got";
        r = run_tool(tool + " get " + card + " " + file + " " + got.string());
        ASSERT_EQ(r.status, 0) << file << ": " << r.output;
        EXPECT_EQ(read_bytes(got), read_bytes(fs::path(CARD_SEED_DIR) / file.substr(1))) << file;
    }
}

TEST_F(CardSeedOnCard, CardtoolHelpAndMkdirAsMkdirP) {
    const std::string card = (dir / "card.img").string(), tool = CARDTOOL;
    for(const char* help : {" --help", " -h"}) {
        ToolResult r = run_tool(tool + help);
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_EQ(r.output.rfind("usage: cardtool", 0), 0u) << r.output;
    }
    EXPECT_EQ(run_tool(tool + " --bogus").status, 2);
    ASSERT_EQ(run_tool(tool + " mkimage " + card + " 300").status, 0);
    // The first round has to create the missing parent /ext/a as well; the second finds both
    // folders there and must still succeed.
    for(int round = 0; round < 2; round++) {
        ToolResult r = run_tool(tool + " mkdir " + card + " /ext/a/b");
        EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.output;
    }
    EXPECT_NE(run_tool(tool + " ls " + card + " /ext/a").output.find("[D] b\n"), std::string::npos);
    const fs::path file = dir / "file";
    // The unnamed stream closes at the end of this statement, so the byte is on disk before put
    // reads the file.
    std::ofstream(file) << "x";
    ASSERT_EQ(run_tool(tool + " put " + card + " " + file.string() + " /ext/f").status, 0);
    // Success on an existing path holds for folders only; a file of that name must make mkdir
    // fail.
    EXPECT_NE(run_tool(tool + " mkdir " + card + " /ext/f").status, 0);
}

}  // namespace
