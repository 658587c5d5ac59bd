// LVGL binary images and PNG files through the file-system driver; bounded decoding.
#include "lvgl_image_writer.h"
#include "lvgl_test.h"

using lvtest::Display;
namespace li = lvgl_image;

namespace {

class Image : public lvtest::Lvgl {
protected:
    Display d{16, 4, LV_COLOR_FORMAT_RGB888};
    void TearDown() override {
        lv_obj_clean(d.screen());
        Lvgl::TearDown();
    }
    // RGB888 pixels lie in memory as B, G, R. The bytes are put together as 0xRRGGBB, so a red
    // pixel stored as 00 00 FF reads as 0xFF0000.
    uint32_t rgb_at(int x, int y) const {
        const uint8_t* p = d.px(x, y);
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    }
};

TEST_F(Image, WriterProducesTheDocumentedHeader) {
    const li::Rgba clear{0, 0, 0, 0}, magenta{255, 0, 255, 255};
    // Nine pixels is the smallest width whose one-bit rows need a second byte, which makes the
    // stride of 2 visible in the header.
    std::vector<li::Rgba> px(9 * 9, clear);
    px[0] = magenta;
    std::vector<li::Rgba> palette{clear, magenta};
    std::vector<uint8_t> bin = li::encode(li::Format::I1, 9, 9, px, palette);
    // magic, colour format I1, flags, width 9, height 9, stride 2, reserved; all little-endian.
    const std::vector<uint8_t> header{0x19, 0x07, 0x00, 0x00, 0x09, 0x00, 0x09, 0x00, 0x02, 0x00, 0x00, 0x00};
    // 12 bytes of header, two palette entries of 4 bytes, then nine rows of 2 bytes: 38 in total.
    ASSERT_EQ(bin.size(), 12u + 8u + 9u * 2u);
    EXPECT_EQ(std::vector<uint8_t>(bin.begin(), bin.begin() + 12), header);
    // The palette: two entries of B, G, R, A.
    EXPECT_EQ(std::vector<uint8_t>(bin.begin() + 12, bin.begin() + 20),
              (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0x00, 0xFF, 0xFF}));
    // The leftmost pixel is the highest bit. Pixel 0 has palette index 1 and the next seven have
    // index 0, giving 1000 0000.
    EXPECT_EQ(bin[20], 0x80);
    std::vector<uint8_t> rgb = li::encode(li::Format::RGB888, 3, 2, std::vector<li::Rgba>(6, magenta));
    EXPECT_EQ(std::vector<uint8_t>(rgb.begin(), rgb.begin() + 12),
              (std::vector<uint8_t>{0x19, 0x0F, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x09, 0x00, 0x00, 0x00}));
    // An image without area gives an empty result, not a header on its own.
    EXPECT_TRUE(li::encode(li::Format::L8, 0, 2, {}).empty());
}

TEST_F(Image, BinFilesOfEachFormatDecode) {
    // The expected colours follow from drawing on a black screen: blue at alpha 128 comes out as
    // 0x7F, about half of 255, and the transparent pixel stays black. In L8, red turns into its
    // luminance, 0.299 * 255 = 76 or 0x4C, repeated in the three channels.
    const li::Rgba red{255, 0, 0, 255}, half_blue{0, 0, 255, 128}, white{255, 255, 255, 255}, clear{0, 0, 0, 0};
    struct Case {
        li::Format format;
        std::vector<li::Rgba> px;
        std::vector<li::Rgba> palette;
        uint32_t expect[2];
    };
    const Case cases[] = {
        {li::Format::RGB888, {red, white}, {}, {0xFF0000, 0xFFFFFF}},
        {li::Format::ARGB8888, {half_blue, clear}, {}, {0x00007F, 0x000000}},
        {li::Format::L8, {white, red}, {}, {0xFFFFFF, 0x4C4C4C}},
        {li::Format::I1, {red, clear}, {clear, red}, {0xFF0000, 0x000000}},
    };
    for(const Case& c : cases) {
        // The file map is keyed by the path without a drive letter. Each case overwrites the same
        // entry, so a result kept from an earlier case would show up as a wrong format or colour.
        lv_host_fs_files()["/img/a.bin"] = li::encode(c.format, 2, 1, c.px, c.palette);
        lv_image_header_t h;
        ASSERT_EQ(lv_image_decoder_get_info("C:/img/a.bin", &h), LV_RESULT_OK);
        EXPECT_EQ(h.magic, 0x19u);
        EXPECT_EQ(h.cf, uint32_t(c.format));
        EXPECT_EQ(h.w, 2u);
        EXPECT_EQ(h.h, 1u);
        EXPECT_EQ(h.stride, li::stride_of(c.format, 2));
        lv_obj_t* img = lv_image_create(d.screen());
        lv_image_set_src(img, "/img/a.bin");  // the default drive
        ASSERT_NE(lv_image_get_src(img), nullptr);
        d.refresh();
        EXPECT_EQ(rgb_at(0, 0), c.expect[0]) << "format " << int(c.format);
        EXPECT_EQ(rgb_at(1, 0), c.expect[1]) << "format " << int(c.format);
        // Removing the image and refreshing clears its pixels, so the next case cannot pass on
        // what this one drew.
        lv_obj_delete(img);
        d.refresh();
    }
}

TEST_F(Image, PngDecodes) {
    // The third pixel is blue with alpha 0; it must read as black, which shows that alpha survives
    // decoding.
    const std::vector<uint8_t> rgba{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 0};
    lv_host_fs_files()["/img/p.png"] = li::png_from_rgba(3, 1, rgba);
    lv_image_header_t h;
    ASSERT_EQ(lv_image_decoder_get_info("/img/p.png", &h), LV_RESULT_OK);
    EXPECT_EQ(h.cf, uint32_t(LV_COLOR_FORMAT_ARGB8888));
    EXPECT_EQ(h.w, 3u);
    lv_obj_t* img = lv_image_create(d.screen());
    lv_image_set_src(img, "/img/p.png");
    d.refresh();
    EXPECT_EQ(rgb_at(0, 0), 0xFF0000u);
    EXPECT_EQ(rgb_at(1, 0), 0x00FF00u);
    EXPECT_EQ(rgb_at(2, 0), 0x000000u);  // fully transparent
}

// A decoder may seek past the end of a truncated file; the drive then reads nothing.
TEST_F(Image, DriveReadsNothingPastTheEnd) {
    lv_host_fs_files()["/f.bin"] = {1, 2, 3, 4};
    lv_fs_file_t f;
    ASSERT_EQ(lv_fs_open(&f, "C:/f.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
    uint8_t buf[8];
    uint32_t br = 0;
    // Position 10 lies beyond the 4-byte file. The relative seek adds another 10 to wherever the
    // first pass stopped, so it ends past the end as well. Seek and read both report OK, and the
    // byte count alone tells that nothing was read.
    for(lv_fs_whence_t whence : {LV_FS_SEEK_SET, LV_FS_SEEK_CUR}) {
        ASSERT_EQ(lv_fs_seek(&f, 10, whence), LV_FS_RES_OK);
        EXPECT_EQ(lv_fs_read(&f, buf, sizeof buf, &br), LV_FS_RES_OK);
        EXPECT_EQ(br, 0u) << whence;
    }
    // From the end, the offset counts backwards: 4 - 1 = 3 is the last byte. The read asks for 8
    // bytes and gets 1.
    ASSERT_EQ(lv_fs_seek(&f, 1, LV_FS_SEEK_END), LV_FS_RES_OK);
    EXPECT_EQ(lv_fs_read(&f, buf, sizeof buf, &br), LV_FS_RES_OK);
    EXPECT_EQ(br, 1u);
    EXPECT_EQ(buf[0], 4);
    lv_fs_close(&f);
}

TEST_F(Image, BadOrOversizedImagesFailCleanly) {
    const li::Rgba white{255, 255, 255, 255};
    // Builds a valid white image, which the lines below then damage one field at a time.
    auto bin = [&](li::Format f, uint32_t w, uint32_t h) {
        return li::encode(f, w, h, std::vector<li::Rgba>(size_t(w) * h, white));
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        size_t largest_free;
        bool accepted;
    };
    std::vector<uint8_t> truncated = bin(li::Format::RGB888, 4, 4);
    // Keeps the 12-byte header and 18 of the 48 pixel bytes, one and a half rows. The header still
    // looks right, so the fault shows only once the pixels are read.
    truncated.resize(30);
    std::vector<uint8_t> compressed = bin(li::Format::L8, 2, 2);
    // Byte 2 is the low byte of the flags; this bit marks the pixel data as compressed.
    compressed[2] = 0x08;
    std::vector<uint8_t> zero_wide = bin(li::Format::L8, 2, 2);
    // The low byte of the width. The high byte is already 0 for a width of 2, so the width becomes
    // 0.
    zero_wide[4] = 0;
    std::vector<uint8_t> bad_stride = bin(li::Format::RGB888, 4, 1);
    // The low byte of the stride: four RGB888 pixels need 12 bytes per row, and 2 cannot hold
    // them.
    bad_stride[8] = 2;
    std::vector<uint8_t> bad_png = li::png_from_rgba(2, 2, std::vector<uint8_t>(16, 255));
    bad_png.resize(bad_png.size() / 2);
    // The same 10 x 10 RGB888 image appears twice. It needs 300 bytes of pixels, so it is accepted
    // with a large free block and refused when the largest block is 299. The 200 x 100 images need
    // 80000 bytes in ARGB8888 and are refused although the free block would hold them.
    const Case cases[] = {
        {"fits", bin(li::Format::RGB888, 10, 10), 1u << 20, true},
        {"larger than the cap", bin(li::Format::ARGB8888, 200, 100), 1u << 20, false},
        {"larger than the largest free block", bin(li::Format::RGB888, 10, 10), 299, false},
        {"a compressed image", compressed, 1u << 20, false},
        {"zero width", zero_wide, 1u << 20, false},
        {"stride too small", bad_stride, 1u << 20, false},
        {"a PNG larger than the cap", li::png_from_rgba(200, 100, std::vector<uint8_t>(200 * 100 * 4, 7)), 1u << 20, false},
        {"not an image", std::vector<uint8_t>(40, 'x'), 1u << 20, false},
    };
    for(const Case& c : cases) {
        lv_host_fs_files()["/img/x.bin"] = c.file;
        lv_host_set_largest_free(c.largest_free);
        lv_obj_t* img = lv_image_create(d.screen());
        lv_image_set_src(img, "/img/x.bin");
        // A refused source leaves the widget with a null source, so the failure is visible before
        // anything is drawn.
        EXPECT_EQ(lv_image_get_src(img) != nullptr, c.accepted) << c.what;
        // Refused images are refreshed too, so drawing a widget without a source is exercised as
        // well.
        d.refresh();
        lv_obj_delete(img);
    }
    // Undoes the limit set by the cases, so that the files below fail because of their contents
    // and not for lack of memory.
    lv_host_set_largest_free(1u << 20);
    // Faults found only while decoding draw nothing instead of failing.
    for(const auto& file : {truncated, bad_png}) {
        lv_host_fs_files()["/img/y.bin"] = file;
        lv_obj_t* img = lv_image_create(d.screen());
        lv_image_set_src(img, "/img/y.bin");
        // The source is accepted because the header can still be read. The damaged PNG is stored
        // under a .bin name, so its type has to come from the contents.
        EXPECT_NE(lv_image_get_src(img), nullptr);
        d.refresh();
        // The files hold white pixels, so black here means that not even the rows before the cut
        // were drawn.
        EXPECT_EQ(rgb_at(0, 0), 0u);
        lv_obj_delete(img);
    }
    lv_obj_t* img = lv_image_create(d.screen());
    // A path with no entry in the file map is refused at once, like an unreadable header.
    lv_image_set_src(img, "/img/missing.bin");
    EXPECT_EQ(lv_image_get_src(img), nullptr);
}

}  // namespace
