// imagegen -o OUT.bin SOURCE.art
//
// Writes an LVGL 9 binary image from ASCII art. The source's name ends in _WIDTHxHEIGHT
// (ble_6x8.art), which is the size the art must have: HEIGHT rows of WIDTH pixels, '.' for
// transparent, '#' for white ink, 'o' for black ink; blank lines and lines starting with "# "
// are skipped (pixel rows hold no spaces). The image is I1: one bit a pixel and a two-entry
// palette whose entry 0 is fully transparent, so an icon lays only its ink over whatever is
// under it (the back panel's black, a bar's fill). I1 has one ink colour, so one image uses
// '#' or 'o', not both; a line "ink RRGGBB" before the rows gives '#' that colour instead of
// white, for the front matrix's coloured icons. Any error names the source's file and line and
// fails with status 1.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lvgl_image_writer.h"

namespace {

namespace li = lvgl_image;

[[noreturn]] __attribute__((format(printf, 3, 4))) void fail(const std::string& file, int line, const char* fmt,
                                                              ...) {
    std::fprintf(stderr, "%s:%d: error: ", file.c_str(), line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(1);
}

constexpr li::Rgba kClear{0, 0, 0, 0};
constexpr li::Rgba kWhite{255, 255, 255, 255};
constexpr li::Rgba kBlack{0, 0, 0, 255};

struct Art {
    uint32_t width = 0, height = 0;
    std::vector<bool> ink;  // row by row
    li::Rgba ink_colour = kWhite;
};

// The size the name gives, from "NAME_WxH.art".
void size_from_name(const std::string& path, Art& art) {
    static const std::regex sized(R"(.*_([0-9]{1,4})x([0-9]{1,4}))");
    std::smatch m;
    const std::string stem = std::filesystem::path(path).stem().string();
    if(!std::regex_match(stem, m, sized)) fail(path, 1, "the name must end in _WIDTHxHEIGHT");
    art.width = uint32_t(std::stoul(m[1]));
    art.height = uint32_t(std::stoul(m[2]));
    if(art.width == 0 || art.height == 0) fail(path, 1, "the size in the name must not be 0");
}

li::Rgba ink_from_hex(const std::string& path, int line, const std::string& hex) {
    static const std::regex rgb("[0-9A-Fa-f]{6}");
    if(!std::regex_match(hex, rgb)) fail(path, line, "the ink colour is six hex digits, RRGGBB");
    const unsigned long v = std::stoul(hex, nullptr, 16);
    return li::Rgba{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255};
}

Art read_art(const std::string& path) {
    Art art;
    size_from_name(path, art);
    std::ifstream in(path);
    if(!in) fail(path, 1, "cannot read the source");
    char ink_char = 0;
    std::string raw;
    int line = 0;
    uint32_t rows = 0;
    bool coloured = false;
    while(std::getline(in, raw)) {
        line++;
        if(!raw.empty() && raw.back() == '\r') raw.pop_back();
        if(raw.empty() || raw.rfind("# ", 0) == 0) continue;
        if(raw.rfind("ink ", 0) == 0) {
            if(rows != 0 || coloured) fail(path, line, "one ink line, before the rows");
            art.ink_colour = ink_from_hex(path, line, raw.substr(4));
            coloured = true;
            continue;
        }
        if(++rows > art.height) fail(path, line, "more than the %u rows the name gives", art.height);
        if(raw.size() != art.width) {
            fail(path, line, "row of %zu pixels, the name gives %u", raw.size(), art.width);
        }
        for(size_t x = 0; x < raw.size(); x++) {
            const char c = raw[x];
            if(c != '.' && c != '#' && c != 'o') {
                fail(path, line, "unknown pixel '%c' in column %zu (use '.', '#' or 'o')", c, x + 1);
            }
            if(c != '.' && ink_char != 0 && c != ink_char) {
                fail(path, line, "both '#' and 'o' in one image (it has one ink colour)");
            }
            if(c != '.') ink_char = c;
            art.ink.push_back(c != '.');
        }
    }
    if(rows < art.height) fail(path, line + 1, "%u rows, the name gives %u", rows, art.height);
    if(ink_char == 'o' && coloured) fail(path, line, "an ink colour is for '#' pixels");
    if(ink_char == 'o') art.ink_colour = kBlack;
    return art;
}

}  // namespace

int main(int argc, char** argv) {
    if(argc != 4 || std::string(argv[1]) != "-o") {
        std::fprintf(stderr, "usage: imagegen -o OUT.bin SOURCE.art\n");
        return 2;
    }
    const std::string out = argv[2], source = argv[3];
    const Art art = read_art(source);
    std::vector<li::Rgba> pixels;
    pixels.reserve(art.ink.size());
    for(bool on : art.ink) pixels.push_back(on ? art.ink_colour : kClear);
    const li::Rgba palette[2] = {kClear, art.ink_colour};
    const std::vector<uint8_t> bin = li::encode(li::Format::I1, art.width, art.height, pixels, palette);
    if(bin.empty()) fail(source, 1, "%ux%u does not fit an image", art.width, art.height);
    if(!li::write_file(out, bin)) {
        std::fprintf(stderr, "imagegen: %s: cannot write\n", out.c_str());
        return 1;
    }
    return 0;
}
