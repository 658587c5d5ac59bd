// animgen run on drawing commands: the commands paint each frame in the order given, and a
// command it cannot draw leaves no file behind.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_test.h"

namespace fs = std::filesystem;

namespace {

class AnimgenDraw : public ToolTest {
protected:
    int run(const std::string& args) { return run_tool(std::string(ANIMGEN) + " " + args).status; }

    std::vector<uint8_t> read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
    }
};

TEST_F(AnimgenDraw, CommandsPaintEachFrameInOrder) {
    // A red field, a green column moving right over it, in grey where it sits.
    const std::string out = (dir / "d.anim").string();
    ASSERT_EQ(run("-o " + out + " --fps 20 --size 3x1 --frames 3 --draw 'fill color=ff0000'"
                  " --draw 'rect x=0..2 y=0 w=1 h=1 color=00ff00' --format rgb888"),
              0);
    const std::vector<uint8_t> file = read("d.anim");
    ASSERT_EQ(file.size(), 28u + 3 * 3 * 3);
    EXPECT_EQ(file[8], 20);   // fps
    EXPECT_EQ(file[12], 3);   // bytes per pixel
    EXPECT_EQ(file[24], 3);   // frames
    const std::vector<uint8_t> frames(file.begin() + 28, file.end());
    const std::vector<uint8_t> want = {
        0, 255, 0, 0, 0, 255, 0, 0, 255,  // B, G, R: the column at 0
        0, 0, 255, 0, 255, 0, 0, 0, 255,
        0, 0, 255, 0, 0, 255, 0, 255, 0,
    };
    EXPECT_EQ(frames, want);

    ASSERT_EQ(run("-o " + out + " --format l8 --size 2x1 --frames 1 --draw 'fill color=ffffff'"), 0);
    EXPECT_EQ(read("d.anim").size(), 28u + 2);
}

TEST_F(AnimgenDraw, RefusesCommandsItCannotDraw) {
    const std::string out = " -o " + (dir / "x.anim").string() + " --size 4x4 --frames 2 ";
    EXPECT_EQ(run(out + "--draw 'rect x=0 y=0 w=1 h=1 color=ffffff frames=0..2'"), 1);  // no frame 2
    EXPECT_EQ(run(out + "--draw 'fill color=ffffff' --draw 'spiral'"), 1);              // the second one
    EXPECT_EQ(run(out + "--draw \"text text='ab' font=none x=0 y=0 color=ffffff\""), 1);
    EXPECT_EQ(run(" -o " + (dir / "x.anim").string() + " --size 0x4 --frames 2 --draw 'fill color=ffffff'"), 1);
    EXPECT_EQ(run(out + "--pattern sweep --draw 'fill color=ffffff'"), 2);  // one source of frames
    EXPECT_FALSE(fs::exists(dir / "x.anim"));
}

}  // namespace
