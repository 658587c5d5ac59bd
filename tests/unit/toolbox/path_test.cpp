/*
 * Runs tables of paths through the functions that join and split them, and compares the text that
 * comes out. Output strings start with old content, so a function that appends to its output or
 * skips it does not pass by chance. The two ways to drop an extension have separate tables because
 * they differ on names that begin with a dot.
 */
#include <toolbox/path.h>

#include <gtest/gtest.h>

#include "toolbox_test_util.h"

namespace {

struct JoinCase {
    const char* path;
    const char* suffix;
    const char* expected;
};

TEST(Path, AppendAndConcat) {
    // Blanks and slashes are trimmed where the parts meet and at the end, then one slash joins
    // them; the slash inside "b/c" stays. An empty path acts like the root, so "" and "a" give
    // "/a".
    const JoinCase cases[] = {
        {"/ext/a/", "/b/", "/ext/a/b"},
        {"/ext", "b.txt", "/ext/b.txt"},
        {" /ext// \t", " \r\n//b/c// ", "/ext/b/c"},
        {"/", "a", "/a"},
        {"", "a", "/a"},
    };
    for(const auto& c : cases) {
        TestString path = test_string(c.path);
        // Appending changes the path in place, while concatenating writes to a separate string;
        // both must agree on every row.
        path_append(path.get(), c.suffix);
        EXPECT_EQ(test_text(path), c.expected) << c.path << " + " << c.suffix;

        TestString out = test_string("stale");
        path_concat(c.path, c.suffix, out.get());
        EXPECT_EQ(test_text(out), c.expected) << c.path << " + " << c.suffix;
    }
}

TEST(Path, Dirname) {
    // A trailing slash is dropped before the split: "/ext/" becomes "/ext", and nothing stands
    // before its only slash. A name without a slash comes back whole, not empty.
    const std::pair<const char*, const char*> cases[] = {
        {"/ext/a/b.txt", "/ext/a"},
        {"/ext/", ""},
        {"/ext/a/ \n", "/ext"},
        {"name", "name"},
    };
    for(const auto& [path, expected] : cases) {
        TestString dirname = test_string("stale");
        path_extract_dirname(path, dirname.get());
        EXPECT_EQ(test_text(dirname), expected) << path;
    }
}

struct FilenameCase {
    const char* path;
    bool trim_ext;
    const char* expected;
};

TEST(Path, Filename) {
    // Trimming removes the last extension only, and a leading dot does not start one, so ".hidden"
    // stays whole.
    const FilenameCase cases[] = {
        {"/ext/a/b.txt", false, "b.txt"},
        {"/ext/a/b.txt", true, "b"},
        {"/a.txt", false, "a.txt"},
        {"/a.txt", true, "a"},
        {".hidden", true, ".hidden"},
        {"/ext/.hidden", true, ".hidden"},
        {"/ext/a.tar.ths", true, "a.tar"},
        {"plain", false, "plain"},
        {"/ext/dir/", false, ""},
    };
    for(const auto& c : cases) {
        TestString path = test_string(c.path);
        TestString name = test_string("stale");
        path_extract_filename(path.get(), name.get(), c.trim_ext);
        EXPECT_EQ(test_text(name), c.expected) << c.path << " trim " << c.trim_ext;
    }
}

TEST(Path, FilenameNoExt) {
    // Here a leading dot does count as the start of an extension: "/ext/.rc" leaves an empty name.
    // A dot in a folder name, as in "/ext/a.b/c", is ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"/ext/a/b.txt", "b"},
        {"/ext/a/b", "b"},
        {"/ext/a.b/c", "c"},
        {"b.tar.ths", "b.tar"},
        {"/ext/.rc", ""},
    };
    for(const auto& [path, expected] : cases) {
        TestString name = test_string("stale");
        path_extract_filename_no_ext(path, name.get());
        EXPECT_EQ(test_text(name), expected) << path;
    }
}

struct ExtensionCase {
    const char* path;
    // Counts the terminating zero: a limit of 4 cuts ".longext" to ".lo", and a limit of 1 leaves
    // an empty string.
    size_t ext_len_max;
    const char* expected; // "untouched" when ext must keep its old content
};

TEST(Path, Extension) {
    // Only a dot after the last slash counts, and a path with no slash at all, such as "b.txt",
    // yields nothing.
    const ExtensionCase cases[] = {
        {"/ext/a/b.tar.ths", 8, ".ths"},
        {"/ext/a.ths", 8, ".ths"},
        {"/ext/a.b/c", 8, "untouched"},
        {"b.txt", 8, "untouched"},
        {"/ext/a.longext", 4, ".lo"},
        {"/ext/a.txt", 1, ""},
    };
    for(const auto& c : cases) {
        TestString path = test_string(c.path);
        char ext[16] = "untouched";
        path_extract_extension(path.get(), ext, c.ext_len_max);
        EXPECT_STREQ(ext, c.expected) << c.path;
    }
}

TEST(PathDeath, ExtensionWithoutRoomIsFatal) {
    TestString path = test_string("/a.txt");
    char ext[4];
    // A limit of 0 has no room even for the terminating zero.
    EXPECT_TAVO_CRASH(path_extract_extension(path.get(), ext, 0));
}

} // namespace
