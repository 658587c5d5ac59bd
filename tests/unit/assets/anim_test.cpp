// .anim files written by the writer and by animgen read back through a decoder that applies the
// checks the firmware's player makes.
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "anim_file.h"
#include "lvgl_image_writer.h"
#include "tool_test.h"

namespace fs = std::filesystem;

namespace {

// The header fields plus the pixel data cut into one byte vector per frame, kept in file order, so
// tests can compare a single frame or pixel by index.
struct Decoded {
    AnimInfo info;
    std::vector<std::vector<uint8_t>> frames;
};

// Reads four bytes, lowest first. There is no bounds check, so the caller has to know that at + 3
// lies inside the buffer.
uint32_t get_u32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// Magic, version, fps, pixel size, then the file size must be exactly header + frames.
std::optional<Decoded> decode(const std::vector<uint8_t>& file) {
    // Has to come before the get_u32 calls: the header is seven 4-byte fields, and the last read
    // covers bytes 24 to 27.
    if(file.size() < 28) return std::nullopt;
    if(get_u32(file, 0) != 105 || get_u32(file, 4) != 0) return std::nullopt;
    // Filled by position, so the offsets must follow the member order of AnimInfo: fps, bytes per
    // pixel, width, height, frame count.
    Decoded d{{get_u32(file, 8), get_u32(file, 12), get_u32(file, 16), get_u32(file, 20), get_u32(file, 24)}, {}};
    if(d.info.fps > 100 || (d.info.bytes_per_pixel != 1 && d.info.bytes_per_pixel != 3)) return std::nullopt;
    // The cast widens before multiplying; in 32 bits a 65536x65536 picture would come out as 0.
    uint64_t frame = (uint64_t)d.info.width * d.info.height * d.info.bytes_per_pixel;
    // A zero frame size means a zero width or height. Sizes must match exactly, with neither
    // missing nor trailing bytes: two 2x2 frames at 3 bytes a pixel need 28 + 12 * 2 = 52.
    if(frame == 0 || d.info.frame_count == 0 || file.size() != 28 + frame * d.info.frame_count) return std::nullopt;
    for(uint32_t f = 0; f < d.info.frame_count; f++) {
        // The size check above keeps each of these ranges inside the file.
        auto at = file.begin() + 28 + (long)(f * frame);
        d.frames.emplace_back(at, at + (long)frame);
    }
    return d;
}

TEST(AnimFile, RoundTripsEdgeSizes) {
    const AnimInfo cases[] = {
        {0, 1, 1, 1, 1},      // one grey pixel, still
        {100, 3, 71, 1, 40},  // a one-row progress bar at the highest rate
        {10, 3, 72, 16, 3},   // the front display
        {25, 1, 160, 80, 2},  // the back display in grey
        {1, 3, 1, 300, 1},    // one tall column
    };
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for(const AnimInfo& info : cases) {
        std::vector<uint8_t> frames((size_t)info.width * info.height * info.bytes_per_pixel * info.frame_count);
        for(uint8_t& b : frames) b = (uint8_t)rng();
        std::vector<uint8_t> file;
        std::string why;
        ASSERT_TRUE(anim_file_encode(info, frames, file, &why)) << why;
        EXPECT_EQ(file.size(), 28 + frames.size());
        std::optional<Decoded> d = decode(file);
        ASSERT_TRUE(d.has_value()) << info.width << "x" << info.height;
        EXPECT_EQ(d->info.fps, info.fps);
        EXPECT_EQ(d->info.bytes_per_pixel, info.bytes_per_pixel);
        EXPECT_EQ(d->info.width, info.width);
        EXPECT_EQ(d->info.height, info.height);
        // Stops the test here on a wrong count, because the loop below indexes d->frames by
        // info.frame_count.
        ASSERT_EQ(d->frames.size(), info.frame_count);
        size_t frame = frames.size() / info.frame_count;
        for(uint32_t f = 0; f < info.frame_count; f++)
            EXPECT_TRUE(std::equal(d->frames[f].begin(), d->frames[f].end(), frames.begin() + (long)(f * frame))) << f;
    }
}

TEST(AnimFile, RefusesWhatThePlayerRefuses) {
    // In the last case 2^31 * 2^31 * 3 still fits in 64 bits, but times 3 frames it wraps to 2^62,
    // a plausible nonzero size. The multiplication by the frame count therefore needs its own
    // overflow check.
    const AnimInfo cases[] = {
        {10, 3, 0, 16, 1},                    // no width
        {10, 3, 72, 0, 1},                    // no height
        {10, 3, 72, 16, 0},                   // no frames
        {101, 3, 72, 16, 1},                  // too fast
        {10, 2, 72, 16, 1},                   // RGB565 is not a format of the file
        {10, 3, 65536, 65536, 1},             // 12 GiB
        {10, 3, 0x80000000u, 0x80000000u, 3}, // would wrap 64 bits
    };
    for(const AnimInfo& info : cases) {
        std::string why;
        // A size of 0 is the refusal value, and the reason must be filled in with it.
        EXPECT_EQ(anim_file_frames_size(info, &why), 0u) << info.width << "x" << info.height;
        EXPECT_FALSE(why.empty());
    }
    std::vector<uint8_t> file;
    // The header is valid and needs 3456 bytes of pixels; only the buffer, at 3455, is wrong.
    std::vector<uint8_t> short_frames(72 * 16 * 3 - 1);
    EXPECT_FALSE(anim_file_encode({10, 3, 72, 16, 1}, short_frames, file, nullptr));
}

class Animgen : public ToolTest {
protected:
    int run(const std::string& args) { return run_tool(std::string(ANIMGEN) + " " + args).status; }

    // A file that cannot be opened gives an empty vector, which decode then rejects as too short.
    std::vector<uint8_t> read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
    }

    // An RGBA PNG of w x h pixels.
    void write_png(const std::string& name, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
        // A failed ASSERT leaves only this helper; the calling test carries on.
        std::vector<uint8_t> png = lvgl_image::png_from_rgba(w, h, rgba);
        ASSERT_FALSE(png.empty());
        ASSERT_TRUE(lvgl_image::write_file(dir / name, png));
    }
};

TEST_F(Animgen, PngFramesInBothFormats) {
    // Red, green, blue, and white at half opacity (drawn over black).
    write_png("a.png", 2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128});
    write_png("b.png", 2, 2, std::vector<uint8_t>(16, 255));
    std::string frames = (dir / "a.png").string() + " " + (dir / "b.png").string();

    ASSERT_EQ(run("-o " + (dir / "c.anim").string() + " --fps 12 --format rgb888 " + frames), 0);
    std::optional<Decoded> c = decode(read("c.anim"));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->info.fps, 12u);
    EXPECT_EQ(c->info.width, 2u);
    ASSERT_EQ(c->frames.size(), 2u);
    // Pixels are stored B, G, R, so red becomes 0, 0, 255. White at alpha 128 over black gives 255
    // * 128 / 255 = 128.
    EXPECT_EQ(c->frames[0], (std::vector<uint8_t>{0, 0, 255, 0, 255, 0, 255, 0, 0, 128, 128, 128}));
    EXPECT_EQ(c->frames[1], std::vector<uint8_t>(12, 255));

    ASSERT_EQ(run("-o " + (dir / "g.anim").string() + " --format l8 " + frames), 0);
    std::optional<Decoded> g = decode(read("g.anim"));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->info.bytes_per_pixel, 1u);
    // The greys are rounded down: weights of 77, 150 and 29 over 256 give 76.7, 149.4 and 28.9 for
    // full red, green and blue, hence 76, 149 and 28.
    EXPECT_EQ(g->frames[0], (std::vector<uint8_t>{76, 149, 28, 128}));
    EXPECT_EQ(g->frames[1], std::vector<uint8_t>(4, 255));
}

TEST_F(Animgen, SweepMovesOneColumnAFrame) {
    // Six frames over five columns, so the last frame shows the sweep wrapping round.
    ASSERT_EQ(run("-o " + (dir / "s.anim").string() + " --format l8 --pattern sweep --size 5x2 --frames 6"), 0);
    std::optional<Decoded> s = decode(read("s.anim"));
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->frames.size(), 6u);
    for(uint32_t f = 0; f < 6; f++)
        for(uint32_t x = 0; x < 5; x++) {
            // Frame 5 has its bright column at 5 % 5 = 0 again; the other columns stay at 32.
            uint8_t want = x == f % 5 ? 255 : 32;
            EXPECT_EQ(s->frames[f][x], want) << f << "," << x;
            // With one byte a pixel, the second row starts at index 5.
            EXPECT_EQ(s->frames[f][5 + x], want) << f << "," << x;
        }
}

TEST_F(Animgen, RefusesBadInput) {
    write_png("a.png", 2, 2, std::vector<uint8_t>(16, 255));
    write_png("b.png", 3, 2, std::vector<uint8_t>(24, 255));
    write("bad.png", "not a png");
    // Every run below shares this output path, so the single check at the end covers them all.
    std::string out = " -o " + (dir / "x.anim").string() + " ";
    EXPECT_EQ(run(out + (dir / "a.png").string() + " " + (dir / "b.png").string()), 1);  // sizes differ
    EXPECT_EQ(run(out + (dir / "bad.png").string()), 1);
    // The picture is valid here, leaving the frame rate as the only reason to refuse.
    EXPECT_EQ(run(out + "--fps 101 " + (dir / "a.png").string()), 1);
    EXPECT_EQ(run(out + "--pattern sweep --size 0x16 --frames 3"), 1);
    EXPECT_EQ(run(out + "--pattern sweep --size 72x16 --frames 0"), 1);
    EXPECT_EQ(run(out + "--pattern spiral --size 72x16 --frames 3"), 1);
    EXPECT_FALSE(fs::exists(dir / "x.anim"));
}

}  // namespace
