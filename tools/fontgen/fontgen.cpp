// fontgen [-I FONT_DIR]... [-d DEPFILE] -o OUT.cpp FONT.font
//
// Builds one 1-bpp LVGL bitmap font (LVGL 9's "fmt_txt" format) as C++ source, from a font
// description: its metrics, its character set, ASCII-art glyph files and the bitmap strikes of
// installed fonts, read with FreeType. The font's symbol is "lv_font_" followed by the file's
// stem. Every glyph must lie inside the line box given by the line height and the base line.
//
// Description lines (# starts a comment):
//   line_height N               base_line N (may be negative)
//   chars RANGE...              RANGE is a character, U+XXXX or U+XXXX-U+YYYY
//   art FILE.glyphs             ASCII-art glyphs, relative to the description; they win over strikes
//   bitmap FILE [size N] [shift N]  the strike N pixels high of FILE (a name or pattern searched
//                               in the -I folders), moved up N rows
//   kern LEFT RIGHT PIXELS      one kerning pair
//   fallback SYMBOL             font asked for characters this one lacks
//
// A glyph file holds glyphs as a header line "[c]" (one character or U+XXXX) followed by
// line-height rows of '#' (ink) and '.' (none), all as wide as the glyph's advance; "# " starts a
// comment line.
// Any error names its file and line and fails with status 1.

#include <fnmatch.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Where {
    std::string file;
    int line = 0;
};

[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(const Where& at, const char* fmt, ...) {
    std::fprintf(stderr, "%s:%d: error: ", at.file.c_str(), at.line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(1);
}

// One glyph, cropped to its ink. x grows right, y grows up from the base line.
struct Glyph {
    int adv = 0;
    int box_w = 0, box_h = 0;
    int ofs_x = 0, ofs_y = 0;  // left and bottom edge of the box
    std::vector<bool> bits;    // box_w * box_h, rows top to bottom
};

struct BitmapSource {
    Where at;
    fs::path file;
    int size = 0;  // strike height; 0 takes the only strike
    int shift = 0;
};

struct KernPair {
    Where at;
    uint32_t left, right;
    int pixels;
};

struct Font {
    std::string symbol;
    Where source;
    std::optional<int> line_height, base_line;
    std::set<uint32_t> chars;
    Where chars_at;
    std::vector<std::pair<Where, fs::path>> art_files;
    std::vector<BitmapSource> bitmaps;
    std::vector<KernPair> kerning;
    std::string fallback;
    std::map<uint32_t, Glyph> glyphs;
    std::vector<fs::path> inputs;  // for the depfile
};

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for(std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string strip_comment(const std::string& line) {
    std::string s = line.substr(0, line.find('#'));
    while(!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

bool parse_int(const std::string& s, int& out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if(s.empty() || *end != '\0' || v < -1000 || v > 1000) return false;
    out = (int)v;
    return true;
}

// One UTF-8 character; returns false unless `s` is exactly one well-formed character.
bool decode_utf8(std::string_view s, uint32_t& cp) {
    if(s.empty()) return false;
    auto b = (uint8_t)s[0];
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if(n == 0 || s.size() != n) return false;
    cp = n == 1 ? b : b & (0x7F >> n);
    for(size_t i = 1; i < n; i++) {
        auto c = (uint8_t)s[i];
        if((c >> 6) != 2) return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    return cp <= 0x10FFFF;
}

// A character written as itself or as U+XXXX.
bool parse_char(const std::string& s, uint32_t& cp) {
    if(s.size() > 2 && (s[0] == 'U' || s[0] == 'u') && s[1] == '+') {
        char* end = nullptr;
        unsigned long v = std::strtoul(s.c_str() + 2, &end, 16);
        if(*end != '\0' || v > 0x10FFFF || s.size() > 8) return false;
        cp = (uint32_t)v;
        return true;
    }
    return decode_utf8(s, cp);
}

std::string char_name(uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", (unsigned)cp);
    return buf;
}

void add_range(Font& font, const Where& at, const std::string& word) {
    uint32_t first, last;
    size_t dash = word.find('-', 1);
    if(dash != std::string::npos && word.compare(0, 2, "U+") == 0) {
        if(!parse_char(word.substr(0, dash), first) || !parse_char(word.substr(dash + 1), last) || last < first)
            fail(at, "bad character range '%s'", word.c_str());
    } else if(parse_char(word, first)) {
        last = first;
    } else {
        fail(at, "bad character '%s'", word.c_str());
    }
    for(uint32_t c = first; c <= last; c++) font.chars.insert(c);
}

// The name may hold '*' (a packaged font's version number): the last match in name order wins.
fs::path find_font_file(const Where& at, const std::string& name, const std::vector<fs::path>& dirs) {
    for(const fs::path& dir : dirs) {
        std::error_code ec;
        std::vector<fs::path> matches;
        for(const fs::directory_entry& e : fs::directory_iterator(dir, ec))
            if(fnmatch(name.c_str(), e.path().filename().c_str(), 0) == 0) matches.push_back(e.path());
        if(!matches.empty()) return *std::max_element(matches.begin(), matches.end());
    }
    fail(at, "font file '%s' not found in the font folders", name.c_str());
}

void parse_description(Font& font, const fs::path& path, const std::vector<fs::path>& font_dirs) {
    std::ifstream in(path);
    Where at{path.string(), 0};
    if(!in) fail(at, "cannot read the font description");
    font.inputs.push_back(path);
    for(std::string raw; std::getline(in, raw);) {
        at.line++;
        std::vector<std::string> w = split_words(strip_comment(raw));
        if(w.empty()) continue;
        const std::string& key = w[0];
        auto want = [&](size_t lo, size_t hi) {
            if(w.size() - 1 < lo || w.size() - 1 > hi) fail(at, "wrong number of arguments to '%s'", key.c_str());
        };
        if(key == "line_height" || key == "base_line") {
            want(1, 1);
            int v;
            if(!parse_int(w[1], v)) fail(at, "bad number '%s'", w[1].c_str());
            (key == "line_height" ? font.line_height : font.base_line) = v;
        } else if(key == "chars") {
            want(1, 1000);
            font.chars_at = at;
            for(size_t i = 1; i < w.size(); i++) add_range(font, at, w[i]);
        } else if(key == "art") {
            want(1, 1);
            font.art_files.emplace_back(at, path.parent_path() / w[1]);
        } else if(key == "bitmap") {
            want(1, 5);
            BitmapSource src{at, find_font_file(at, w[1], font_dirs)};
            for(size_t i = 2; i < w.size(); i += 2) {
                int v;
                if(i + 1 >= w.size() || !parse_int(w[i + 1], v)) fail(at, "'%s' needs a number", w[i].c_str());
                if(w[i] == "size")
                    src.size = v;
                else if(w[i] == "shift")
                    src.shift = v;
                else
                    fail(at, "unknown bitmap option '%s'", w[i].c_str());
            }
            font.bitmaps.push_back(src);
        } else if(key == "kern") {
            want(3, 3);
            KernPair k{at, 0, 0, 0};
            if(!parse_char(w[1], k.left) || !parse_char(w[2], k.right)) fail(at, "bad kerning characters");
            if(!parse_int(w[3], k.pixels) || k.pixels == 0 || k.pixels < -7 || k.pixels > 7)
                fail(at, "kerning must be -7 .. 7 pixels and not 0");
            font.kerning.push_back(k);
        } else if(key == "fallback") {
            want(1, 1);
            font.fallback = w[1];
        } else {
            fail(at, "unknown directive '%s'", key.c_str());
        }
    }
    at.line = 0;
    if(!font.line_height || *font.line_height < 1) fail(at, "line_height missing or not positive");
    if(!font.base_line || *font.base_line >= *font.line_height) fail(at, "base_line missing or not below line_height");
    if(font.chars.empty()) fail(at, "no chars");
}

// Crops an ink grid (rows top to bottom, `top` = height of row 0's top edge above the base line).
Glyph crop(const std::vector<std::vector<bool>>& rows, int left, int top, int adv) {
    Glyph g;
    g.adv = adv;
    int x0 = 1 << 20, x1 = -1, y0 = 1 << 20, y1 = -1;
    for(int y = 0; y < (int)rows.size(); y++)
        for(int x = 0; x < (int)rows[y].size(); x++)
            if(rows[y][x]) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    if(x1 < 0) return g;
    g.box_w = x1 - x0 + 1;
    g.box_h = y1 - y0 + 1;
    g.ofs_x = left + x0;
    g.ofs_y = top - y1 - 1;
    for(int y = y0; y <= y1; y++)
        for(int x = x0; x <= x1; x++) g.bits.push_back(rows[y][x]);
    return g;
}

void check_fits(const Font& font, const Where& at, uint32_t cp, const Glyph& g) {
    int lo = -*font.base_line, hi = *font.line_height - *font.base_line;
    if(g.box_h > 0 && (g.ofs_y < lo || g.ofs_y + g.box_h > hi))
        fail(at, "glyph %s spans rows %d .. %d about the base line, outside the line box %d .. %d", char_name(cp).c_str(),
             g.ofs_y, g.ofs_y + g.box_h - 1, lo, hi - 1);
    if(g.adv < 0 || g.adv > 255 || g.box_w > 255 || g.ofs_x < -128 || g.ofs_x > 127)
        fail(at, "glyph %s is too large", char_name(cp).c_str());
}

void read_art(Font& font, const Where& directive, const fs::path& path) {
    std::ifstream in(path);
    Where at{path.string(), 0};
    if(!in) fail(directive, "cannot read glyph file '%s'", path.string().c_str());
    font.inputs.push_back(path);
    const int lh = *font.line_height;
    std::optional<uint32_t> cur;
    Where cur_at;
    std::vector<std::vector<bool>> rows;
    auto finish = [&] {
        if(!cur) return;
        if((int)rows.size() != lh)
            fail(cur_at, "glyph %s has %zu rows; the line height is %d", char_name(*cur).c_str(), rows.size(), lh);
        Glyph g = crop(rows, 0, lh - *font.base_line, (int)rows[0].size());
        check_fits(font, cur_at, *cur, g);
        font.glyphs[*cur] = g;
        cur.reset();
        rows.clear();
    };
    for(std::string raw; std::getline(in, raw);) {
        at.line++;
        if(!raw.empty() && raw.back() == '\r') raw.pop_back();
        // Pixel rows hold no spaces, so "# " starts a comment.
        if(raw.empty() || raw.rfind("# ", 0) == 0) continue;
        if(raw[0] == '[') {
            finish();
            uint32_t cp;
            if(raw.size() < 3 || raw.back() != ']' || !parse_char(raw.substr(1, raw.size() - 2), cp))
                fail(at, "bad glyph header '%s'", raw.c_str());
            if(!font.chars.count(cp)) fail(at, "glyph %s is not in the font's character set", char_name(cp).c_str());
            if(font.glyphs.count(cp)) fail(at, "glyph %s is given twice", char_name(cp).c_str());
            cur = cp;
            cur_at = at;
            continue;
        }
        if(!cur) fail(at, "pixel row before any glyph header");
        std::vector<bool> row;
        for(char c : raw) {
            if(c != '#' && c != '.') fail(at, "bad pixel '%c' (use '#' or '.')", c);
            row.push_back(c == '#');
        }
        if(!rows.empty() && row.size() != rows[0].size())
            fail(at, "row is %zu wide; the glyph's rows above are %zu", row.size(), rows[0].size());
        if((int)rows.size() == lh) fail(at, "glyph %s has more than %d rows", char_name(*cur).c_str(), lh);
        rows.push_back(row);
    }
    finish();
}

void read_bitmap(Font& font, FT_Library lib, const BitmapSource& src) {
    FT_Face face;
    if(FT_New_Face(lib, src.file.c_str(), 0, &face)) fail(src.at, "FreeType cannot open '%s'", src.file.c_str());
    font.inputs.push_back(src.file);
    int strike = -1;
    for(int i = 0; i < face->num_fixed_sizes; i++)
        if(src.size == 0 ? face->num_fixed_sizes == 1 : face->available_sizes[i].height == src.size) strike = i;
    if(strike < 0 || FT_Select_Size(face, strike)) fail(src.at, "'%s' has no such bitmap strike", src.file.c_str());
    for(uint32_t cp : font.chars) {
        if(font.glyphs.count(cp)) continue;
        FT_UInt index = FT_Get_Char_Index(face, cp);
        if(index == 0) continue;
        if(FT_Load_Glyph(face, index, FT_LOAD_MONOCHROME | FT_LOAD_TARGET_MONO) ||
           face->glyph->format != FT_GLYPH_FORMAT_BITMAP || face->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_MONO)
            fail(src.at, "glyph %s of '%s' is not a 1-bit bitmap", char_name(cp).c_str(), src.file.c_str());
        const FT_Bitmap& bm = face->glyph->bitmap;
        std::vector<std::vector<bool>> rows(bm.rows, std::vector<bool>(bm.width));
        for(unsigned y = 0; y < bm.rows; y++)
            for(unsigned x = 0; x < bm.width; x++)
                rows[y][x] = (bm.buffer[y * bm.pitch + x / 8] >> (7 - x % 8)) & 1;
        Glyph g = crop(rows, face->glyph->bitmap_left, face->glyph->bitmap_top + src.shift,
                       (int)(face->glyph->advance.x >> 6));
        check_fits(font, src.at, cp, g);
        font.glyphs[cp] = g;
    }
    FT_Done_Face(face);
}

// ---- output ----

struct Cmap {
    uint32_t start;
    uint32_t length;
    uint32_t glyph_id_start;
    std::vector<uint32_t> list;  // offsets from start; empty for a contiguous range
};

// Contiguous runs of four or more become FORMAT0_TINY; the characters between them are grouped
// into SPARSE_TINY maps spanning at most 65535 code points.
std::vector<Cmap> make_cmaps(const std::vector<uint32_t>& cps) {
    std::vector<Cmap> maps;
    uint32_t gid = 1;
    std::vector<uint32_t> loose;
    auto flush_loose = [&] {
        for(size_t i = 0; i < loose.size();) {
            Cmap m{loose[i], 0, gid, {}};
            for(; i < loose.size() && loose[i] - m.start <= 0xFFFF; i++) m.list.push_back(loose[i] - m.start);
            m.length = m.list.back() + 1;
            gid += (uint32_t)m.list.size();
            maps.push_back(m);
        }
        loose.clear();
    };
    for(size_t i = 0; i < cps.size();) {
        size_t j = i + 1;
        while(j < cps.size() && cps[j] == cps[j - 1] + 1) j++;
        if(j - i >= 4) {
            flush_loose();
            maps.push_back(Cmap{cps[i], (uint32_t)(j - i), gid, {}});
            gid += (uint32_t)(j - i);
        } else {
            loose.insert(loose.end(), cps.begin() + (long)i, cps.begin() + (long)j);
        }
        i = j;
    }
    flush_loose();
    return maps;
}

std::string comment_for(uint32_t cp) {
    std::string s = char_name(cp);
    if(cp > 0x20 && cp < 0x7F && cp != '\\') s += std::string(" '") + (char)cp + "'";
    return s;
}

using GlyphIds = std::map<uint32_t, uint32_t>;

GlyphIds glyph_ids(const std::vector<Cmap>& cmaps) {
    GlyphIds ids;
    for(const Cmap& m : cmaps) {
        if(m.list.empty())
            for(uint32_t k = 0; k < m.length; k++) ids[m.start + k] = m.glyph_id_start + k;
        else
            for(size_t k = 0; k < m.list.size(); k++) ids[m.start + m.list[k]] = m.glyph_id_start + (uint32_t)k;
    }
    return ids;
}

// Each glyph's bits, row after row with no padding, from a byte boundary; returns the offsets.
std::vector<uint32_t> write_bitmaps(std::ostream& o, const Font& font, const std::vector<uint32_t>& cps) {
    o << "constexpr uint8_t glyph_bitmap[] = {\n";
    std::vector<uint32_t> index;
    uint32_t at = 0;
    for(uint32_t cp : cps) {
        const Glyph& g = font.glyphs.at(cp);
        index.push_back(at);
        std::vector<uint8_t> bytes((g.bits.size() + 7) / 8);
        for(size_t b = 0; b < g.bits.size(); b++)
            if(g.bits[b]) bytes[b / 8] |= (uint8_t)(0x80 >> (b % 8));
        o << "    /* " << comment_for(cp) << " */";
        for(uint8_t b : bytes) {
            char hex[8];
            std::snprintf(hex, sizeof hex, " 0x%02x,", b);
            o << hex;
        }
        o << "\n";
        at += (uint32_t)bytes.size();
    }
    if(at == 0) o << "    0,\n";
    if(at >= (1u << 20)) fail(font.source, "the glyph bitmaps exceed 1 MiB");
    o << "};\n\n";
    return index;
}

void write_glyph_dsc(std::ostream& o, const Font& font, const std::vector<uint32_t>& cps,
                     const std::vector<uint32_t>& index) {
    o << "constexpr lv_font_fmt_txt_glyph_dsc_t glyph_dsc[] = {\n"
      << "    {.bitmap_index = 0, .adv_w = 0, .box_w = 0, .box_h = 0, .ofs_x = 0, .ofs_y = 0},  // id 0: none\n";
    for(size_t i = 0; i < cps.size(); i++) {
        const Glyph& g = font.glyphs.at(cps[i]);
        o << "    {.bitmap_index = " << index[i] << ", .adv_w = " << g.adv * 16 << ", .box_w = " << g.box_w
          << ", .box_h = " << g.box_h << ", .ofs_x = " << g.ofs_x << ", .ofs_y = " << g.ofs_y << "},  // "
          << comment_for(cps[i]) << "\n";
    }
    o << "};\n\n";
}

void write_cmaps(std::ostream& o, const std::vector<Cmap>& cmaps) {
    for(size_t i = 0; i < cmaps.size(); i++) {
        if(cmaps[i].list.empty()) continue;
        o << "constexpr uint16_t unicode_list_" << i << "[] = {";
        for(uint32_t v : cmaps[i].list) o << " 0x" << std::hex << v << std::dec << ",";
        o << " };\n";
    }
    o << "constexpr lv_font_fmt_txt_cmap_t cmaps[] = {\n";
    for(size_t i = 0; i < cmaps.size(); i++) {
        const Cmap& m = cmaps[i];
        bool sparse = !m.list.empty();
        o << "    {.range_start = 0x" << std::hex << m.start << std::dec << ", .range_length = " << m.length
          << ", .glyph_id_start = " << m.glyph_id_start << ", .unicode_list = "
          << (sparse ? "unicode_list_" + std::to_string(i) : std::string("nullptr"))
          << ", .glyph_id_ofs_list = nullptr, .list_length = " << m.list.size()
          << ", .type = " << (sparse ? "LV_FONT_FMT_TXT_CMAP_SPARSE_TINY" : "LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY")
          << "},\n";
    }
    o << "};\n\n";
}

// Kerning as glyph-id pairs, sorted by left then right id: LVGL looks them up by binary search.
// Values are in 1/16 pixel (kern_scale 16). Returns whether the font has any.
bool write_kerning(std::ostream& o, const Font& font, const GlyphIds& ids, size_t glyph_count) {
    std::map<std::pair<uint32_t, uint32_t>, int> pairs;
    for(const KernPair& k : font.kerning) {
        if(!ids.count(k.left) || !ids.count(k.right)) fail(k.at, "kerning pair outside the character set");
        if(!pairs.emplace(std::make_pair(ids.at(k.left), ids.at(k.right)), k.pixels).second)
            fail(k.at, "kerning pair given twice");
    }
    if(pairs.empty()) return false;
    bool wide = glyph_count > 255;
    o << "constexpr " << (wide ? "uint16_t" : "uint8_t") << " kern_pair_glyph_ids[] = {\n";
    for(const auto& [p, v] : pairs) o << "    " << p.first << ", " << p.second << ",\n";
    o << "};\nconstexpr int8_t kern_pair_values[] = {";
    for(const auto& [p, v] : pairs) o << " " << v * 16 << ",";
    o << " };\n"
      << "constexpr lv_font_fmt_txt_kern_pair_t kern_pairs = {.glyph_ids = kern_pair_glyph_ids, "
      << ".values = kern_pair_values, .pair_cnt = " << pairs.size() << ", .glyph_ids_size = " << (wide ? 1 : 0)
      << "};\n\n";
    return true;
}

void write_font(std::ostream& o, const Font& font, size_t cmap_count, bool kerning) {
    o << "constexpr lv_font_fmt_txt_dsc_t font_dsc = {\n"
      << "    .glyph_bitmap = glyph_bitmap,\n"
      << "    .glyph_dsc = glyph_dsc,\n"
      << "    .cmaps = cmaps,\n"
      << "    .kern_dsc = " << (kerning ? "&kern_pairs" : "nullptr") << ",\n"
      << "    .kern_scale = " << (kerning ? 16 : 0) << ",\n"
      << "    .cmap_num = " << cmap_count << ",\n"
      << "    .bpp = 1,\n"
      << "    .kern_classes = 0,\n"
      << "    .bitmap_format = LV_FONT_FMT_TXT_PLAIN,\n"
      << "};\n\n}  // namespace\n\n";
    o << "const lv_font_t " << font.symbol << " = {\n"
      << "    .get_glyph_dsc = lv_font_get_glyph_dsc_fmt_txt,\n"
      << "    .get_glyph_bitmap = lv_font_get_bitmap_fmt_txt,\n"
      << "    .release_glyph = nullptr,\n"
      << "    .line_height = " << *font.line_height << ",\n"
      << "    .base_line = " << *font.base_line << ",\n"
      << "    .subpx = LV_FONT_SUBPX_NONE,\n"
      << "    .kerning = " << (kerning ? "LV_FONT_KERNING_NORMAL" : "LV_FONT_KERNING_NONE") << ",\n"
      << "    .underline_position = -1,\n"
      << "    .underline_thickness = 1,\n"
      << "    .dsc = &font_dsc,\n"
      << "    .fallback = " << (font.fallback.empty() ? "nullptr" : "&" + font.fallback) << ",\n"
      << "    .user_data = nullptr,\n"
      << "};\n";
}

std::string generate(const Font& font, const fs::path& description) {
    std::vector<uint32_t> cps(font.chars.begin(), font.chars.end());
    std::vector<Cmap> cmaps = make_cmaps(cps);
    GlyphIds ids = glyph_ids(cmaps);
    std::ostringstream o;
    o << "// Generated by fontgen from " << description.filename().string() << "; do not edit.\n"
      << "#include \"lvgl_fonts.h\"\n\nnamespace {\n\n";
    std::vector<uint32_t> index = write_bitmaps(o, font, cps);
    write_glyph_dsc(o, font, cps, index);
    write_cmaps(o, cmaps);
    bool kerning = write_kerning(o, font, ids, cps.size());
    write_font(o, font, cmaps.size(), kerning);
    return o.str();
}

std::string depfile_path(const fs::path& p) {
    std::string s;
    for(char c : fs::absolute(p).lexically_normal().string()) {
        if(c == ' ' || c == '#') s += '\\';
        if(c == '$') s += '$';
        s += c;
    }
    return s;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: fontgen [-I FONT_DIR]... [-d DEPFILE] -o OUT.cpp FONT.font\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> font_dirs;
    std::string out_path, dep_path, desc_path;
    for(int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if((a == "-I" || a == "-o" || a == "-d") && i + 1 < argc) {
            std::string v = argv[++i];
            if(a == "-I")
                font_dirs.emplace_back(v);
            else
                (a == "-o" ? out_path : dep_path) = v;
        } else if(!a.empty() && a[0] != '-' && desc_path.empty()) {
            desc_path = a;
        } else {
            usage();
        }
    }
    if(out_path.empty() || desc_path.empty()) usage();

    Font font;
    font.source = Where{desc_path, 0};
    font.symbol = "lv_font_" + fs::path(desc_path).stem().string();
    parse_description(font, desc_path, font_dirs);
    for(const auto& [at, art] : font.art_files) read_art(font, at, art);
    FT_Library lib;
    if(FT_Init_FreeType(&lib)) fail(font.source, "FreeType does not start");
    for(const BitmapSource& src : font.bitmaps) read_bitmap(font, lib, src);
    FT_Done_FreeType(lib);
    for(uint32_t cp : font.chars)
        if(!font.glyphs.count(cp)) fail(font.chars_at, "no source gives glyph %s", char_name(cp).c_str());

    std::string text = generate(font, desc_path);
    std::string tmp = out_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << text;
        if(!out.flush()) fail(Where{out_path, 0}, "cannot write");
    }
    fs::rename(tmp, out_path);
    if(!dep_path.empty()) {
        std::ofstream dep(dep_path);
        dep << depfile_path(out_path) << ":";
        for(const fs::path& p : font.inputs) dep << " \\\n  " << depfile_path(p);
        dep << "\n";
        if(!dep.flush()) fail(Where{dep_path, 0}, "cannot write");
    }
    return 0;
}
