// fontgen refuses malformed font sources, naming the file and line at fault.
#include <filesystem>
#include <fstream>
#include <string>

#include "tool_test.h"

namespace fs = std::filesystem;

namespace {

// Runs the font generator as a separate process on sources written into the test's own directory,
// and judges it by exit status, printed text and the file it produces. A test first writes
// small.font and the small.glyphs that its art line names, then calls run(), which asks for the
// generated source as out.cpp in the same directory. One test checks that good sources produce the
// expected definitions, the other that a refused source leaves no output behind.
class Fontgen : public ToolTest {
protected:
    ToolResult run(const std::string& font) {
        return run_tool(std::string(FONTGEN) + " -I " + MISC_FONTS + " -o " + (dir / "out.cpp").string() + " " +
                        (dir / font).string());
    }
};

// Line height 3 and base line 1: rows 0 and 1 above the base line, row 2 below.
const std::string small_font = "line_height 3\nbase_line 1\nchars A B\nart small.glyphs\n";

TEST_F(Fontgen, WellFormedSourcesBuild) {
    write("small.font", small_font);
    // Covers both header forms, a literal character and a U+ code point, along with a comment,
    // blank lines and glyphs of different widths (3 and 2). Each glyph has three rows to match
    // line_height 3.
    write("small.glyphs", "# two glyphs\n[A]\n.#.\n#.#\n...\n\n[U+0042]\n##\n##\n#.\n");
    ToolResult r = run("small.font");
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(dir / "out.cpp");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The symbol is named after small, not after the output file out.cpp.
    EXPECT_NE(text.find("const lv_font_t lv_font_small = {"), std::string::npos);
    EXPECT_NE(text.find(".line_height = 3,"), std::string::npos);
    EXPECT_NE(text.find(".base_line = 1,"), std::string::npos);
    EXPECT_NE(text.find("LV_FONT_FMT_TXT_CMAP_SPARSE_TINY"), std::string::npos);
}

TEST_F(Fontgen, MalformedSourcesFailAtTheirLine) {
    struct Case {
        const char* what;
        std::string font, glyphs, error;
    };
    const Case cases[] = {
        {"row too wide", small_font, "[A]\n.#.\n#.##\n...\n", "small.glyphs:3: error: row is 4 wide"},
        {"too few rows", small_font, "[A]\n.#.\n#.#\n[B]\n##\n##\n#.\n", "small.glyphs:1: error: glyph U+0041 has 2 rows"},
        {"too many rows", small_font, "[A]\n.#.\n#.#\n...\n###\n", "small.glyphs:5: error: glyph U+0041 has more than 3"},
        {"bad pixel", small_font, "[A]\n.#.\n#o#\n...\n", "small.glyphs:3: error: bad pixel 'o'"},
        {"unknown character", small_font, "[A]\n.#.\n#.#\n...\n[C]\n", "small.glyphs:5: error: glyph U+0043 is not in"},
        {"bad header", small_font, "[AB]\n", "small.glyphs:1: error: bad glyph header"},
        {"glyph twice", small_font, "[A]\n.#.\n#.#\n...\n[A]\n", "small.glyphs:5: error: glyph U+0041 is given twice"},
        {"missing glyph", small_font, "[A]\n.#.\n#.#\n...\n", "small.font:3: error: no source gives glyph U+0042"},
        {"unknown directive", "line_height 3\nbase_line 1\nsize 3\n", "", "small.font:3: error: unknown directive 'size'"},
        {"bad number", "line_height three\n", "", "small.font:1: error: bad number 'three'"},
        {"no base line", "line_height 3\nchars A\n", "", "small.font:0: error: base_line missing"},
        {"missing font file", small_font + "bitmap nosuch.pcf.gz\n", "", "small.font:5: error: font file 'nosuch.pcf.gz' not found"},
        {"strike outside the line box", "line_height 3\nbase_line 1\nchars A\nbitmap 5x7.pcf.gz\n", "",
         "small.font:4: error: glyph U+0041 spans rows 0 .. 5"},
        {"bad kerning", small_font + "kern A B 9\n", "", "small.font:5: error: kerning must be"},
    };
    for(const Case& k : cases) {
        // Both files are rewritten for each case, so an empty glyphs string also clears what the
        // previous case left.
        write("small.font", k.font);
        write("small.glyphs", k.glyphs);
        ToolResult r = run("small.font");
        EXPECT_EQ(r.status, 1) << k.what;
        EXPECT_NE(r.output.find(k.error), std::string::npos) << k.what << ": " << r.output;
        // The cases share one directory, so a file left by one of them would fail this check in
        // the later ones too.
        EXPECT_FALSE(fs::exists(dir / "out.cpp")) << k.what;
    }
}

}  // namespace
