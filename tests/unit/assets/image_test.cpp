// The status-bar icons as imagegen writes them: the exact LVGL header, and a picture that the
// graphics layer decodes to the named size and draws pixel for pixel as its art; malformed art
// fails at its file and line.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card_assets.h"
#include "lv_host_fs.h"
#include "lvgl.h"
#include "tool_test.h"

namespace fs = std::filesystem;

namespace {

// LVGL's clock. Nothing advances it, so time stands still and no drawing depends on how fast the
// host runs. It sits at namespace scope so that the callback, which has to be a plain function
// pointer, can read it without a capture.
uint32_t tick;

// Sets LVGL up once for the whole test program, before the first test, since its state is global
// and shared by the tests that decode and draw.
class LvglEnv : public testing::Environment {
public:
    void SetUp() override {
        lv_init();
        lv_tick_set_cb([] { return tick; });
        lv_host_fs_register('C');
    }
};
// The variable is there for its initialiser, which registers the environment before main starts
// the tests. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* env = testing::AddGlobalTestEnvironment(new LvglEnv);

// The art's rows, without comments and blank lines.
std::vector<std::string> art_rows(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> rows;
    for(std::string line; std::getline(in, line);) {
        // A comment is '#' followed by a space. The space matters, because '#' is also the ink
        // pixel: a row such as "##" has to stay.
        if(!line.empty() && line.rfind("# ", 0) != 0) rows.push_back(line);
    }
    return rows;
}

// Draws a .bin at the top-left of an L8 screen of mid grey, so that white ink, black ink and
// transparency each give their own level; returns the levels of its w x h pixels.
std::vector<uint8_t> draw_l8(const std::vector<uint8_t>& bin, uint32_t w, uint32_t h) {
    // The screen must hold the largest icon, now 8 x 18. A pixel takes one byte in L8, so the
    // buffer is size * size bytes and pixel (x, y) is at y * size + x; an icon larger than 24
    // either way would need a larger screen.
    constexpr int32_t size = 24;
    std::vector<uint8_t> buf(size * size);
    lv_display_t* disp = lv_display_create(size, size);
    // The picture is already in buf, so there is nothing to send on. The callback only reports the
    // flush as done, which LVGL waits for before it goes on.
    lv_display_set_flush_cb(disp, [](lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); });
    lv_display_set_color_format(disp, LV_COLOR_FORMAT_L8);
    // In direct mode the buffer covers the full screen and each pixel lands at its screen
    // position, which the read-out below relies on.
    lv_display_set_buffers(disp, buf.data(), nullptr, uint32_t(buf.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_obj_t* screen = lv_display_get_screen_active(disp);
    lv_obj_set_style_bg_color(screen, lv_color_hex(0x808080), 0);
    lv_obj_set_style_bg_opa(screen, LV_OPA_COVER, 0);
    // The file has to be in the table before lv_image_set_src, which opens it to learn the image's
    // size.
    lv_host_fs_files()["/icon.bin"] = bin;
    lv_obj_t* img = lv_image_create(screen);
    lv_image_set_src(img, "/icon.bin");
    // Renders at once, without waiting for the refresh timer, which the standing clock would not
    // let run out.
    lv_refr_now(disp);
    std::vector<uint8_t> levels;
    for(uint32_t y = 0; y < h; y++) {
        for(uint32_t x = 0; x < w; x++) levels.push_back(buf[y * size + x]);
    }
    // The display goes while buf still exists, as it holds a pointer to it, and takes its screen
    // and the image along. The table is emptied last. A caller may pass bin from that same table,
    // as the decode test does, so bin must not be read after the clear.
    lv_display_delete(disp);
    lv_host_fs_files().clear();
    return levels;
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StatusBarIcons, HeadersAreGolden) {
    // magic, colour format I1, flags, width, height, stride, reserved (little-endian), then the
    // two palette entries B, G, R, A: transparent and the ink.
    struct Case {
        const char* name;
        std::vector<uint8_t> header;
        // Marks the icon whose palette holds black instead of white ink; the header alone does not
        // tell the two apart.
        bool black_ink;
    };
    const Case cases[] = {
        {"ble_6x8.bin", {0x19, 0x07, 0, 0, 6, 0, 8, 0, 1, 0, 0, 0}, false},
        {"wifi_8x8.bin", {0x19, 0x07, 0, 0, 8, 0, 8, 0, 1, 0, 0, 0}, false},
        {"sound_on_8x8.bin", {0x19, 0x07, 0, 0, 8, 0, 8, 0, 1, 0, 0, 0}, false},
        {"sound_off_8x8.bin", {0x19, 0x07, 0, 0, 8, 0, 8, 0, 1, 0, 0, 0}, false},
        {"usb_8x12.bin", {0x19, 0x07, 0, 0, 8, 0, 12, 0, 1, 0, 0, 0}, false},
        {"battery_8x18.bin", {0x19, 0x07, 0, 0, 8, 0, 18, 0, 1, 0, 0, 0}, false},
        {"battery_charging_4x7.bin", {0x19, 0x07, 0, 0, 4, 0, 7, 0, 1, 0, 0, 0}, true},
        {"battery_error_2x9.bin", {0x19, 0x07, 0, 0, 2, 0, 9, 0, 1, 0, 0, 0}, false},
    };
    for(const Case& c : cases) {
        const std::vector<uint8_t> bin = read_bytes(fs::path(CARD_SEED_DIR) / "ext" / kStatusBarImages / c.name);
        // Header, two palette entries of four bytes, then stride times height bytes of pixels.
        // Elements 6 and 8 are the low bytes of height and stride, which is enough while both stay
        // below 256. For usb_8x12 that is 12 + 8 + 12 * 1 = 32. As an ASSERT it also keeps the
        // iterator ranges below inside the data.
        ASSERT_EQ(bin.size(), 12u + 8u + size_t(c.header[6]) * c.header[8]) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(bin.begin(), bin.begin() + 12), c.header) << c.name;
        const uint8_t ink = c.black_ink ? 0x00 : 0xFF;
        EXPECT_EQ(std::vector<uint8_t>(bin.begin() + 12, bin.begin() + 20),
                  (std::vector<uint8_t>{0, 0, 0, 0, ink, ink, ink, 0xFF}))
            << c.name;
    }
}

// Takes each icon through LVGL twice: first its header through the decoder, then its pixels
// through draw_l8, compared with the source art instead of a stored picture. The size is checked
// against the table, so file name, header and art have to agree.
TEST(StatusBarIcons, DecodeToTheirNamedSizeAndDrawTheirArt) {
    for(const IconName& icon : kStatusBarIcons) {
        const std::string card = std::string("/") + kStatusBarImages + "/" + icon.name + ".bin";
        // The table's key starts with a slash, which has to go before the path is joined to the
        // seed folder, or the join would drop that folder.
        lv_host_fs_files()[card] = read_bytes(fs::path(CARD_SEED_DIR) / "ext" / (card.substr(1)));
        lv_image_header_t h;
        ASSERT_EQ(lv_image_decoder_get_info(card.c_str(), &h), LV_RESULT_OK) << card;
        EXPECT_EQ(h.magic, uint32_t(LV_IMAGE_HEADER_MAGIC));
        EXPECT_EQ(h.cf, uint32_t(LV_COLOR_FORMAT_I1)) << card;
        EXPECT_EQ(h.w, icon.width) << card;
        EXPECT_EQ(h.h, icon.height) << card;

        const std::vector<std::string> rows =
            art_rows(fs::path(ASSETS_DIR) / "images" / kStatusBarImages / (std::string(icon.name) + ".art"));
        // Stops here on a wrong row count, because the loops below index rows by the icon's
        // height.
        ASSERT_EQ(rows.size(), icon.height) << card;
        const std::vector<uint8_t> levels = draw_l8(lv_host_fs_files()[card], icon.width, icon.height);
        for(uint32_t y = 0; y < icon.height; y++) {
            for(uint32_t x = 0; x < icon.width; x++) {
                const char c = rows[y][x];
                // White ink gives 0xFF and black ink 0x00; at any other character the grey
                // background has to show through as 0x80.
                const uint8_t want = c == '#' ? 0xFF : c == 'o' ? 0x00 : 0x80;
                // The casts to int make a failure print numbers; GoogleTest would show uint8_t
                // values as characters.
                EXPECT_EQ(int(levels[y * icon.width + x]), int(want)) << card << " at " << x << "," << y;
            }
        }
    }
}

class Imagegen : public ToolTest {
protected:
    // The name is part of the input, since imagegen takes the picture's size from it. The output
    // goes to out.bin whatever the name, so a second run in one test meets the first one's file.
    ToolResult run(const std::string& name, const std::string& art) {
        write(name, art);
        return run_tool(std::string(IMAGEGEN) + " -o " + (dir / "out.bin").string() + " " + (dir / name).string());
    }
};

TEST_F(Imagegen, WritesTheArtItIsGiven) {
    // The comment and the blank line must not count as rows, or the art would exceed the two rows
    // its name gives.
    ToolResult r = run("dot_9x2.art", "# a comment\n\n.........\n........#\n");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<uint8_t> bin = read_bytes(dir / "out.bin");
    // Stride 2: the ninth pixel is the top bit of each row's second byte.
    EXPECT_EQ(bin, (std::vector<uint8_t>{0x19, 0x07, 0, 0, 9, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0x00, 0x00, 0x00, 0x80}));
}

TEST_F(Imagegen, AnInkLineColoursTheInk) {
    // Three different channel values make a swapped order visible: FF2010 is red FF, green 20,
    // blue 10, stored as 10 20 FF and then the alpha FF. The entry is at bytes 16 to 19, after the
    // 12-byte header and the transparent entry.
    ToolResult r = run("dot_1x1.art", "ink FF2010\n#\n");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<uint8_t> bin = read_bytes(dir / "out.bin");
    // The palette's ink entry as B, G, R, A.
    ASSERT_EQ(bin.size(), 12u + 8u + 1u);
    EXPECT_EQ(std::vector<uint8_t>(bin.begin() + 16, bin.begin() + 20), (std::vector<uint8_t>{0x10, 0x20, 0xFF, 0xFF}));
}

TEST_F(Imagegen, MalformedArtFailsAtItsFileAndLine) {
    struct Case {
        std::string name, art, error;
    };
    const Case cases[] = {
        {"a_2x2.art", "##\n#x\n", "a_2x2.art:2: error: unknown pixel 'x' in column 2"},
        {"a_2x2.art", "# note\n##\n###\n", "a_2x2.art:3: error: row of 3 pixels, the name gives 2"},
        {"a_2x2.art", "##\n#\n", "a_2x2.art:2: error: row of 1 pixels, the name gives 2"},
        {"a_2x2.art", "##\n##\n##\n", "a_2x2.art:3: error: more than the 2 rows the name gives"},
        {"a_2x2.art", "##\n", "a_2x2.art:2: error: 1 rows, the name gives 2"},
        {"a_2x2.art", "#o\n..\n", "a_2x2.art:1: error: both '#' and 'o' in one image"},
        {"a_2x2.art", "## \n..\n", "a_2x2.art:1: error: row of 3 pixels"},
        {"icon.art", "##\n", "icon.art:1: error: the name must end in _WIDTHxHEIGHT"},
        {"a_0x2.art", "\n", "a_0x2.art:1: error: the size in the name must not be 0"},
        {"a_1x1.art", "ink red\n#\n", "a_1x1.art:1: error: the ink colour is six hex digits"},
        {"a_1x1.art", "#\nink FF0000\n", "a_1x1.art:2: error: one ink line, before the rows"},
        {"a_1x1.art", "ink FF0000\no\n", "a_1x1.art:2: error: an ink colour is for '#' pixels"},
    };
    for(const Case& c : cases) {
        // The cases share one folder, so a file left by an earlier case would spoil the check that
        // failing art writes no output. Removing a file that is not there is no error.
        fs::remove(dir / "out.bin");
        ToolResult r = run(c.name, c.art);
        EXPECT_EQ(r.status, 1) << c.art;
        EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(dir / "out.bin")) << c.art;
    }
}

}  // namespace
