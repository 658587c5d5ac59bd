// Sounds made by soundgen read back as the audio service reads them: raw signed 16-bit
// little-endian mono samples at 44100 Hz.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_test.h"

namespace fs = std::filesystem;

namespace {

class Soundgen : public ToolTest {
protected:
    // Each run overwrites the same recipe and names the same output, so samples() returns the
    // result of the latest run. The recipe's fixed name is what the expected error texts begin
    // with.
    ToolResult run(const std::string& recipe) {
        write("r.sound", recipe);
        return run_tool(std::string(SOUNDGEN) + " -x " + SOX + " -o " + (dir / "out.pcm").string() + " " +
                        (dir / "r.sound").string());
    }

    std::vector<int16_t> samples() {
        std::ifstream in(dir / "out.pcm", std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
        std::vector<int16_t> s(b.size() / 2);
        // Low byte first: FF 7F gives 32767, and 00 80 gives 0x8000, which the cast turns into
        // -32768. An odd last byte is left out by the division above and reported by the check
        // below.
        for(size_t i = 0; i < s.size(); i++) s[i] = (int16_t)(b[2 * i] | b[2 * i + 1] << 8);
        EXPECT_EQ(b.size() % 2, 0u);
        return s;
    }
};

int peak(const std::vector<int16_t>& s, size_t from, size_t to) {
    int p = 0;
    // The range excludes `to`. Widening to int lets -32768 count as 32768, which an int16_t cannot
    // hold.
    for(size_t i = from; i < to; i++) p = std::max(p, std::abs((int)s[i]));
    return p;
}

// Sign changes from negative to non-negative: one a period.
int cycles(const std::vector<int16_t>& s, size_t from, size_t to) {
    int n = 0;
    // Starts one after `from`, as each sample is compared with the one before it. A period that
    // begins right at `from` is therefore not counted, which is why the callers allow a difference
    // of 1.
    for(size_t i = from + 1; i < to; i++) n += s[i - 1] < 0 && s[i] >= 0;
    return n;
}

TEST_F(Soundgen, SegmentsReadBackAtTheirLengthPitchAndLevel) {
    // At 44100 Hz the segments take 4410, 2205 and 8820 samples. The sine has 1000 * 0.1 = 100
    // periods and the square 441 * 0.2 = 88.2. A gain of -6 dB puts the sine's peak near 16422;
    // the square has no gain given and must come close to full scale.
    ToolResult r = run("# a test\ntone sine 1000 0.1 -6\nrest 0.05\ntone square 441 0.2\n");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<int16_t> s = samples();
    ASSERT_EQ(s.size(), 4410u + 2205u + 8820u);
    EXPECT_NEAR(cycles(s, 0, 4410), 100, 1);
    EXPECT_NEAR(peak(s, 0, 4410), 32767 * std::pow(10.0, -6 / 20.0), 200);
    EXPECT_EQ(peak(s, 4410, 6615), 0);
    EXPECT_NEAR(cycles(s, 6615, s.size()), 88, 1);
    EXPECT_GT(peak(s, 6615, s.size()), 32000);
    // The fades start and end each tone at silence.
    EXPECT_LT(std::abs((int)s[0]), 100);
    EXPECT_LT(std::abs((int)s[4409]), 100);
    EXPECT_LT(std::abs((int)s.back()), 100);
}

TEST_F(Soundgen, ShortestToneKeepsItsLength) {
    // 0.001 s is 44.1 samples, so 44 are expected: the fades must fit inside the tone and not
    // lengthen it.
    ASSERT_EQ(run("tone triangle 20000 0.001\n").status, 0);
    EXPECT_EQ(samples().size(), 44u);
}

TEST_F(Soundgen, BadRecipesFailAtTheirLine) {
    struct Case {
        std::string recipe, error;
    };
    const Case cases[] = {
        {"tone sine 440 0.1\nbeep 3\n", "r.sound:2: error: unknown segment 'beep'"},
        {"\n# x\ntone noise 440 0.1\n", "r.sound:3: error: unknown wave 'noise'"},
        {"tone sine 10 0.1\n", "r.sound:1: error: frequency must be"},
        {"tone sine 440 0\n", "r.sound:1: error: duration must be"},
        {"tone sine 440 0.1 6\n", "r.sound:1: error: gain must be"},
        {"tone sine 440\n", "r.sound:1: error: tone takes"},
        {"rest 0.1s\n", "r.sound:1: error: duration must be"},
        {"# nothing\n", "r.sound:1: error: the recipe has no segments"},
    };
    for(const Case& k : cases) {
        ToolResult r = run(k.recipe);
        EXPECT_EQ(r.status, 1) << k.recipe;
        EXPECT_NE(r.output.find(k.error), std::string::npos) << k.recipe << ": " << r.output;
        // No case here succeeds, so a file at this path could only come from a failing run.
        EXPECT_FALSE(fs::exists(dir / "out.pcm")) << k.recipe;
    }
}

}  // namespace
