// The storage client's compound calls: copy, rename, recursive remove, next free name, and the
// replacing move request they leave to the service.
#include <gtest/gtest.h>

#include <string>

#include "storage.h"
#include "toolbox_card.hpp"

namespace {

using toolboxtest::card_read;
using toolboxtest::card_write;

// Runs the storage client's compound calls on a fresh card image per test and checks both the
// returned code and what is left on the card. The lambda given to run does the work through the
// Storage pointer, using card_write to set up files and card_read or storage_common_exists to look
// at the outcome. Steps inside a test build on each other: a file moved by one call is the source
// or target of a later one, so the order of the lines matters.
TEST(StorageCompound, CopyAndRenameRefuseThemselves) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::run(image, [&](Storage* storage) {
        ASSERT_TRUE(card_write(storage, "/ext/a.txt", "abc"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/d"));
        ASSERT_TRUE(card_write(storage, "/ext/d/x.txt", "x"));
        // Each row holds one pair of paths and the codes expected from copy and from rename. The
        // two differ on purpose: a new spelling of a file's own name is a collision for copy but a
        // valid rename.
        const struct {
            const char* from;
            const char* to;
            FS_Error copy;
            FS_Error rename;
        } rows[] = {
            // Another spelling of the same file: at once, without waiting on its own handle.
            {"/ext/a.txt", "/ext/A.TXT", FSE_EXIST, FSE_OK},
            {"/ext/a.txt", "/ext//a.txt", FSE_EXIST, FSE_OK},
            {"/ext/a.txt", "/ext/a.txt.", FSE_EXIST, FSE_OK},
            // A folder into its own subtree.
            {"/ext/d", "/ext/d/sub", FSE_INVALID_NAME, FSE_INVALID_NAME},
            {"/ext/d", "/ext/D/sub/deeper", FSE_INVALID_NAME, FSE_INVALID_NAME},
            {"/ext/d", "/ext/d", FSE_INVALID_NAME, FSE_INVALID_NAME},
            {"/ext/missing", "/ext/m2", FSE_NOT_EXIST, FSE_INVALID_NAME},
        };
        // Copy runs before rename on the same pair, and the card carries over to the next row. The
        // first row renames a.txt to A.TXT, yet the second still names its source /ext/a.txt,
        // which works because names match without regard to case.
        for (const auto& row : rows) {
            EXPECT_EQ(storage_common_copy(storage, row.from, row.to), row.copy) << row.from << " " << row.to;
            EXPECT_EQ(storage_common_rename(storage, row.from, row.to), row.rename) << row.from << " " << row.to;
        }
        // The refused calls must also leave no trace: the file keeps its content after three
        // renames onto itself, and no half-made sub folder appears inside d.
        EXPECT_EQ(card_read(storage, "/ext/a.txt"), "abc");
        EXPECT_FALSE(storage_common_exists(storage, "/ext/d/sub"));
        EXPECT_EQ(card_read(storage, "/ext/d/x.txt"), "x");
    });
}

TEST(StorageCompound, TreesCopyRenameAndRemove) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::run(image, [&](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t/d"));
        ASSERT_TRUE(card_write(storage, "/ext/t/a.txt", "a"));
        // 70000 bytes do not fit a 16-bit length, which would wrap to 4464, so the read of the
        // copy below also shows that long files arrive whole.
        ASSERT_TRUE(card_write(storage, "/ext/t/d/x.txt", std::string(70000, 'x')));
        EXPECT_EQ(storage_common_copy(storage, "/ext/t", "/ext/c"), FSE_OK);
        EXPECT_EQ(card_read(storage, "/ext/c/d/x.txt"), std::string(70000, 'x'));
        // Copy does not merge into an existing folder or overwrite an existing file; both give
        // FSE_EXIST.
        EXPECT_EQ(storage_common_copy(storage, "/ext/t", "/ext/c"), FSE_EXIST);
        EXPECT_EQ(storage_common_copy(storage, "/ext/t/a.txt", "/ext/c/a.txt"), FSE_EXIST);

        EXPECT_EQ(storage_common_rename(storage, "/ext/c", "/ext/r"), FSE_OK);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/c"));
        EXPECT_EQ(card_read(storage, "/ext/r/a.txt"), "a");
        ASSERT_TRUE(card_write(storage, "/ext/b.txt", "old"));
        // Unlike copy, rename takes the place of an existing file: b.txt held "old" and now holds
        // the "a" moved out of r.
        EXPECT_EQ(storage_common_rename(storage, "/ext/r/a.txt", "/ext/b.txt"), FSE_OK);
        EXPECT_EQ(card_read(storage, "/ext/b.txt"), "a");

        // An open file stops the removal; once closed, everything goes.
        File* open = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(open, "/ext/r/d/x.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_FALSE(storage_simply_remove_recursive(storage, "/ext/r"));
        EXPECT_TRUE(storage_common_exists(storage, "/ext/r/d/x.txt"));
        // There is no separate close here, so freeing the handle has to release the file too, or
        // the removal below would fail again.
        storage_file_free(open);
        EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/r"));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/r"));
        // Removing a path that is already gone counts as success, so callers need not test for it
        // first.
        EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/r"));
    });
}

TEST(StorageCompound, NextFreeNameAndReplace) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::run(image, [&](Storage* storage) {
        TavoString* name = tavo_string_alloc();
        // With no a.txt on the card the plain name is free and comes back without a number or
        // extension.
        storage_get_next_filename(storage, "/ext", "a", ".txt", name, 255);
        EXPECT_STREQ(tavo_string_get_cstr(name), "a");
        ASSERT_TRUE(card_write(storage, "/ext/a.txt", "0"));
        ASSERT_TRUE(card_write(storage, "/ext/a1.txt", "1"));
        storage_get_next_filename(storage, "/ext", "a", ".txt", name, 255);
        EXPECT_STREQ(tavo_string_get_cstr(name), "a2");
        // The last argument limits the length of the name. "a2" needs two characters and only one
        // is allowed, so the result is "a" although a.txt exists: a returned name is not proof
        // that it is free.
        storage_get_next_filename(storage, "/ext", "a", ".txt", name, 1);  // no room for a number
        EXPECT_STREQ(tavo_string_get_cstr(name), "a");
        tavo_string_free(name);

        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/dir"));
        EXPECT_EQ(storage_common_replace(storage, "/ext/a1.txt", "/ext/a.txt"), FSE_OK);
        EXPECT_EQ(card_read(storage, "/ext/a.txt"), "1");
        EXPECT_FALSE(storage_common_exists(storage, "/ext/a1.txt"));
        EXPECT_EQ(storage_common_replace(storage, "/ext/a.txt", "/ext/new.txt"), FSE_OK);
        // Replace is stricter than rename: another spelling of the same file, a folder as target
        // and a target on another storage are each refused with FSE_INVALID_NAME.
        EXPECT_EQ(storage_common_replace(storage, "/ext/new.txt", "/ext/NEW.TXT"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_replace(storage, "/ext/new.txt", "/ext/dir"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_replace(storage, "/ext/new.txt", "/bkp/new.txt"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_common_replace(storage, "/ext/none.txt", "/ext/x.txt"), FSE_NOT_EXIST);
        File* open = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(open, "/ext/new.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(card_write(storage, "/ext/other.txt", "o"));
        // An open target blocks the replacement, and the read after the handle is freed shows that
        // the old content survived. That "1" began in a1.txt and reached new.txt through a.txt.
        EXPECT_EQ(storage_common_replace(storage, "/ext/other.txt", "/ext/new.txt"), FSE_ALREADY_OPEN);
        storage_file_free(open);
        EXPECT_EQ(card_read(storage, "/ext/new.txt"), "1");
    });
}

}  // namespace
