// The .anim header checks: what is accepted, and each refusal with its log lines.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anim_format.h"
#include "tavo_fixture.hpp"

namespace {

// The defaults form a valid header, so a test changes only the fields it is about. They describe
// three frames of 72 * 16 * 3 = 3456 bytes, which with the 28-byte header makes a file of 10396
// bytes.
struct Header {
    uint32_t magic = 105, version = 0, fps = 10, bpp = 3, width = 72, height = 16, frames = 3;
};

// Writes the seven fields in order, each as four bytes with the lowest first: width 72 becomes
// 0x48, 0, 0, 0. The result is 28 bytes long.
std::vector<uint8_t> bytes_of(const Header& h) {
    std::vector<uint8_t> out;
    for(uint32_t v : {h.magic, h.version, h.fps, h.bpp, h.width, h.height, h.frames})
        for(int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// The log without its colour codes.
std::string plain(const std::string& text) {
    std::string out;
    for(size_t i = 0; i < text.size(); i++) {
        // The inner loop stops on the closing m and the outer step passes over it. A code without
        // an m swallows the rest of the text.
        if(text[i] == '\x1b') {
            while(i < text.size() && text[i] != 'm') i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The width is widened first, so the whole product is computed in 64 bits and cannot wrap as a
// 32-bit one would.
uint64_t exact_size(const Header& h) {
    return 28 + uint64_t(h.width) * h.height * h.bpp * h.frames;
}

TEST(AnimFormat, HeadersItAcceptsAndWhatTheyGive) {
    struct Case {
        Header header;
        size_t frame_size;
        uint32_t period_ms;
    };
    // The rows include the limits that are still accepted, 100 fps and 1024 pixels a side. Periods
    // are whole milliseconds rounded down, so 3 fps gives 1000 / 3 = 333, and 0 fps gives 0
    // instead of a division.
    const Case cases[] = {
        {Header{}, 72 * 16 * 3, 100},
        {Header{.fps = 100, .bpp = 1, .width = 160, .height = 80, .frames = 1}, 12800, 10},
        {Header{.fps = 3, .width = 71, .height = 1}, 213, 333},
        {Header{.fps = 0, .width = 1, .height = 1024, .frames = 2}, 3072, 0},  // a still picture
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            AnimFormatInfo info;
            // A refusal leaves the lambda here, before the checks below read an info that may not
            // have been filled in.
            ASSERT_TRUE(anim_format_parse_header(bytes_of(c.header).data(), exact_size(c.header), &info));
            EXPECT_EQ(info.fps, c.header.fps);
            EXPECT_EQ(info.bytes_per_pixel, c.header.bpp);
            EXPECT_EQ(info.width, c.header.width);
            EXPECT_EQ(info.height, c.header.height);
            EXPECT_EQ(info.frame_count, c.header.frames);
            EXPECT_EQ(info.frame_size, c.frame_size);
            EXPECT_EQ(anim_format_frame_period_ms(&info), c.period_ms);
            EXPECT_EQ(anim_format_frame_offset(&info, 0), 28u);
            // The offset one past the last frame must be the end of the file: 28 + 3 * 3456 =
            // 10396 for the default header.
            EXPECT_EQ(anim_format_frame_offset(&info, c.header.frames), exact_size(c.header));
        }
    });
}

TEST(AnimFormat, RefusalsLogTheirReasonThenCorruptOrInvalidFile) {
    struct Case {
        Header header;
        int64_t size_delta;  // file size beside the exact one
        const char* line;
    };
    // The last three rows keep a valid header and move only the file size one byte off 10396. Two
    // of them share the same input because a row looks for a single line and this refusal logs
    // more than one.
    const Case cases[] = {
        {Header{.magic = 104}, 0, "[E][AnimImage] Invalid magic num: 104"},
        {Header{.magic = 0xFFFFFFFF}, 0, "[E][AnimImage] Invalid magic num: 4294967295"},
        {Header{.version = 1}, 0, "[E][AnimImage] Invalid  format version: 1"},
        {Header{.fps = 101}, 0, "[E][AnimImage] Unsupported fps: 101. Must be less than 100"},
        {Header{.bpp = 2}, 0, "[E][AnimImage] Unsupported bytes per pixel: 2. Must be 3 (RGB888) or 1 (L8)"},
        {Header{.bpp = 4}, 0, "[E][AnimImage] Unsupported bytes per pixel: 4. Must be 3 (RGB888) or 1 (L8)"},
        {Header{.width = 0}, 0, "[E][AnimImage] Unsupported size: 0x16. Must be 1 to 1024 pixels a side"},
        {Header{.height = 0}, 0, "[E][AnimImage] Unsupported size: 72x0. Must be 1 to 1024 pixels a side"},
        {Header{.width = 1025}, 0, "[E][AnimImage] Unsupported size: 1025x16. Must be 1 to 1024 pixels a side"},
        // 65536 * 65536 wraps to 0 in 32 bits: a 28-byte file would pass such a check.
        {Header{.width = 65536, .height = 65536, .frames = 1}, 0,
         "[E][AnimImage] Unsupported size: 65536x65536. Must be 1 to 1024 pixels a side"},
        {Header{.frames = 0}, 0, "[E][AnimImage] No frames"},
        {Header{}, 1, "[E][AnimImage] Frames: 3, BPP: 3, Width: 72, Height: 16"},
        {Header{}, 1, "[E][AnimImage] Incorrect file size: 10397. Expected size: 10396"},
        {Header{}, -1, "[E][AnimImage] Incorrect file size: 10395. Expected size: 10396"},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            // A new capture for each row, so a line logged by an earlier row cannot satisfy this
            // one.
            tavotest::LogCapture log;
            AnimFormatInfo info;
            // The sum is done in signed arithmetic because the delta can be -1.
            const uint64_t size = uint64_t(int64_t(exact_size(c.header)) + c.size_delta);
            EXPECT_FALSE(anim_format_parse_header(bytes_of(c.header).data(), size, &info)) << c.line;
            const std::string text = plain(log.text);
            const size_t reason = text.find(c.line);
            EXPECT_NE(reason, std::string::npos) << text;
            // The search starts at the reason, so the closing line must come after it and not
            // merely be somewhere in the log.
            EXPECT_NE(text.find("[E][AnimImage] Corrupt or invalid file", reason), std::string::npos) << text;
        }
    });
}

TEST(AnimFormat, TheLargestHeaderIsSizedIn64Bits) {
    // A frame is 3145728 bytes, and 4294967295 of them plus the header make 13510798878965788. Cut
    // to 32 bits that is 4291821596, the size refused below.
    const Header h{.width = 1024, .height = 1024, .frames = 0xFFFFFFFF};
    tavotest::run([&] {
        AnimFormatInfo info;
        EXPECT_TRUE(anim_format_parse_header(bytes_of(h).data(), exact_size(h), &info));
        EXPECT_EQ(info.frame_size, 1024u * 1024 * 3);
        EXPECT_EQ(anim_format_frame_offset(&info, 0xFFFFFFFF), exact_size(h));
        // The size modulo 2^32, as 32-bit arithmetic would see it, is refused.
        tavotest::LogCapture log;
        EXPECT_FALSE(anim_format_parse_header(bytes_of(h).data(), exact_size(h) & 0xFFFFFFFF, &info));
        EXPECT_NE(log.text.find("Expected size: 13510798878965788"), std::string::npos) << log.text;
    });
}

}  // namespace
