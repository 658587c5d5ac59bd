// The directory walker on a card: order, recursion, filter, and the depth bound that the
// recursive removal and copy share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <toolbox/dir_walk.h>

#include "toolbox_card.hpp"

namespace {

using toolboxtest::card_write;

// Every path the walk returns, then "<last>" or "<error N>".
std::vector<std::string> walk(Storage* storage, const char* path, bool recursive, DirWalkFilterCb filter = nullptr) {
    // Walks small folder trees on a card and compares the paths returned, in order, with the
    // expected list. walk turns one complete walk into a list of strings whose last entry tells
    // how it ended, and make_nested builds a chain of folders of a chosen depth. Together they
    // test the order, the filter and the depth limit, and the last test then holds copy and
    // recursive removal to the same limit.
    std::vector<std::string> out;
    DirWalk* dir_walk = dir_walk_alloc(storage);
    dir_walk_set_recursive(dir_walk, recursive);
    dir_walk_set_filter_cb(dir_walk, filter, nullptr);
    TavoString* entry = tavo_string_alloc();
    // If the folder cannot be opened the list stays empty, without an end marker, which sets this
    // apart from an empty folder that yields only "<last>".
    if (dir_walk_open(dir_walk, path)) {
        // The cap ends the test even if a walk should never finish. The list then has no end
        // marker, so the comparisons fail instead of hanging.
        for (int i = 0; i < 1000; i++) {
            const DirWalkResult result = dir_walk_read(dir_walk, entry, nullptr);
            if (result == DirWalkOK) {
                out.push_back(tavo_string_get_cstr(entry));
                continue;
            }
            out.push_back(result == DirWalkLast ? "<last>"
                                                : "<error " + std::to_string(dir_walk_get_error(dir_walk)) + ">");
            break;
        }
    }
    tavo_string_free(entry);
    dir_walk_free(dir_walk);
    return out;
}

// `levels` folders nested below `top`.
void make_nested(Storage* storage, const std::string& top, unsigned levels) {
    std::string path = top;
    ASSERT_TRUE(storage_simply_mkdir(storage, path.c_str()));
    // The top folder is not counted: with levels = 2 this makes top, top/l1 and top/l1/l2, and the
    // file goes into the deepest one.
    for (unsigned i = 1; i <= levels; i++) {
        path += "/l" + std::to_string(i);
        ASSERT_TRUE(storage_simply_mkdir(storage, path.c_str()));
    }
    ASSERT_TRUE(card_write(storage, (path + "/f.txt").c_str(), "f"));
}

TEST(DirWalk, OrderRecursionAndFilter) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::run(image, [&](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t"));
        ASSERT_TRUE(card_write(storage, "/ext/t/a.txt", "a"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t/d"));
        ASSERT_TRUE(card_write(storage, "/ext/t/d/x.txt", "x"));
        ASSERT_TRUE(card_write(storage, "/ext/t/z.txt", "z"));
        using V = std::vector<std::string>;
        // A folder is reported before its contents, and the walk enters it at once: d/x.txt comes
        // between d and z.txt.
        EXPECT_EQ(walk(storage, "/ext/t", true), (V{"/ext/t/a.txt", "/ext/t/d", "/ext/t/d/x.txt", "/ext/t/z.txt", "<last>"}));
        EXPECT_EQ(walk(storage, "/ext/t", false), (V{"/ext/t/a.txt", "/ext/t/d", "/ext/t/z.txt", "<last>"}));
        // The filter decides what is reported, not where the walk goes. The folder d is dropped
        // from the list, yet d/x.txt inside it is still found.
        const DirWalkFilterCb files_only = [](const char*, FileInfo* info, void*) { return !file_info_is_dir(info); };
        EXPECT_EQ(walk(storage, "/ext/t", true, files_only),
                  (V{"/ext/t/a.txt", "/ext/t/d/x.txt", "/ext/t/z.txt", "<last>"}));
    });
}

// A damaged card can hold folders that contain themselves: walks, removal and copy stop at a
// fixed depth with an error instead of running for ever.
TEST(DirWalk, TreesDeeperThanTheBoundStopWithAnError) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::run(image, [&](Storage* storage) {
        // The two trees sit on either side of the limit: one uses exactly the permitted depth and
        // the other a single level more.
        make_nested(storage, "/ext/ok", STORAGE_MAX_TREE_DEPTH);
        make_nested(storage, "/ext/deep", STORAGE_MAX_TREE_DEPTH + 1);
        const std::vector<std::string> ok = walk(storage, "/ext/ok", true);
        // The levels below the top, the file and the end marker; the top itself is not reported.
        // With a limit of 3 that would be l1, l2, l3, f.txt and "<last>", five entries.
        EXPECT_EQ(ok.size(), STORAGE_MAX_TREE_DEPTH + 2);
        EXPECT_EQ(ok.back(), "<last>");
        const std::vector<std::string> deep = walk(storage, "/ext/deep", true);
        EXPECT_EQ(deep.back(), "<error " + std::to_string(FSE_INTERNAL) + ">");

        // Copy reports the same FSE_INTERNAL as the walk, while removal can only return false.
        EXPECT_EQ(storage_common_copy(storage, "/ext/deep", "/ext/copy"), FSE_INTERNAL);
        EXPECT_FALSE(storage_simply_remove_recursive(storage, "/ext/deep"));
        EXPECT_TRUE(storage_common_exists(storage, "/ext/deep"));
        EXPECT_EQ(storage_common_copy(storage, "/ext/ok", "/ext/copy_ok"), FSE_OK);
        // The tree at the limit must remain fully usable, and it is removed only after the copy
        // that reads from it.
        EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/ok"));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/ok"));
    });
}

}  // namespace
