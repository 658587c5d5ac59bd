// File streams: clamped seeks and delete-and-insert through the scratch file.
#include <gtest/gtest.h>

#include <string>

#include <toolbox/stream.h>

#include "toolbox_card.hpp"

namespace {

using toolboxtest::card_read;
using toolboxtest::card_write;

// Insert callback: ctx points to the std::string to write, and a short write is reported as false.
bool write_text(Stream* stream, const void* ctx) {
    const std::string& text = *static_cast<const std::string*>(ctx);
    return stream_write(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size()) == text.size();
}

TEST(FileStream, SeeksStayInsideTheFile) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::run(image, [&](Storage* storage) {
        ASSERT_TRUE(card_write(storage, "/ext/s.bin", std::string(10, 's')));
        Stream* stream = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(stream, "/ext/s.bin", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        // The rows run in order on one stream, so each relative seek starts where the row before
        // ended: 10 - 3 = 7, then 7 - 8 would be -1 and stops at 0. A seek past either end returns
        // false but still moves to that end.
        const struct {
            int32_t offset;
            StreamOffset from;
            bool ok;
            size_t position;
        } rows[] = {
            {4, StreamOffsetFromStart, true, 4},  {-1, StreamOffsetFromStart, false, 0},
            {5, StreamOffsetFromEnd, false, 10},  {0, StreamOffsetFromEnd, true, 10},
            {-3, StreamOffsetFromCurrent, true, 7}, {-8, StreamOffsetFromCurrent, false, 0},
            {3, StreamOffset(3), false, 0},  // not an enumerator, yet a value the type holds
        };
        for (const auto& row : rows) {
            EXPECT_EQ(stream_seek(stream, row.offset, row.from), row.ok) << row.offset;
            EXPECT_EQ(stream_tell(stream), row.position) << row.offset;
        }
        stream_free(stream);
    });
}

TEST(FileStream, DeleteAndInsert) {
    const std::string insert = "XYZ";
    // Each row starts at offset 3 of "abcdefgh". Deleting 2 drops "de", and inserting "XYZ" leaves
    // the position behind it at 3 + 3 = 6; without a callback it stays at 3. A size of 100 is cut
    // to the five bytes that are left.
    const struct {
        size_t delete_size;
        bool with_callback;
        std::string result;
        size_t position;
    } rows[] = {
        {2, true, "abcXYZfgh", 6},
        {2, false, "abcfgh", 3},
        {100, true, "abcXYZ", 6},
        {0, true, "abcXYZdefgh", 6},
    };
    const std::string image = toolboxtest::make_card();
    // Takes the first scratch name in advance, so the stream has to pick another and must neither
    // overwrite nor remove this file.
    toolboxtest::put(image, toolboxtest::host_write("pad", "not mine"), "/ext/.scratch.pad");
    toolboxtest::run(image, [&](Storage* storage) {
        for (const auto& row : rows) {
            ASSERT_TRUE(card_write(storage, "/ext/e.txt", "abcdefgh"));
            Stream* stream = file_stream_alloc(storage);
            ASSERT_TRUE(file_stream_open(stream, "/ext/e.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
            ASSERT_TRUE(stream_seek(stream, 3, StreamOffsetFromStart));
            EXPECT_TRUE(stream_delete_and_insert(stream, row.delete_size, row.with_callback ? write_text : nullptr, &insert));
            EXPECT_EQ(stream_tell(stream), row.position);
            stream_free(stream);
            EXPECT_EQ(card_read(storage, "/ext/e.txt"), row.result);
            // The scratch file made under the next name is gone after a successful edit.
            EXPECT_FALSE(storage_common_exists(storage, "/ext/.scratch1.pad"));
        }
        EXPECT_EQ(card_read(storage, "/ext/.scratch.pad"), "not mine");
    });
}

// The copy back runs out of room after the scratch file took the free space: the scratch file
// with the edited content stays.
TEST(FileStream, FailedCopyBackKeepsTheScratchFile) {
    const std::string image = toolboxtest::make_card(272);
    toolboxtest::run(image, [&](Storage* storage) {
        SDInfo info;
        ASSERT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
        // The cluster size is multiplied by 512 to get bytes. File sizes in whole clusters make
        // the free space exact.
        const size_t cluster = size_t(info.cluster_size) * 512;
        const std::string original(cluster, 'o');
        const std::string insert(cluster, 'i');
        ASSERT_TRUE(card_write(storage, "/ext/e.txt", original));
        uint64_t free_space = 0;
        ASSERT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &free_space, nullptr), FSE_OK);
        // Room for the two clusters of the scratch file and no more.
        File* filler = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(filler, "/ext/filler.bin", FSAM_WRITE, FSOM_CREATE_NEW));
        // The seek past the end extends the filler, which takes clusters without writing data.
        // With ten clusters free it takes eight and leaves two.
        ASSERT_TRUE(storage_file_seek(filler, uint32_t(free_space - 2 * cluster), true));
        storage_file_free(filler);
        ASSERT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &free_space, nullptr), FSE_OK);
        // The rest depends on exactly this much room: with less the scratch file would not fit,
        // and with more the copy back would succeed.
        ASSERT_EQ(free_space, 2 * cluster);

        Stream* stream = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(stream, "/ext/e.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        // The scratch file fills both free clusters with the inserted text and the original. The
        // copy back must then grow the file from one cluster to two and finds no room.
        EXPECT_FALSE(stream_delete_and_insert(stream, 0, write_text, &insert));
        stream_free(stream);
        // The insertion was made at position 0, so the new text comes first. This is the one
        // complete copy of the edited content, hence it must outlive the stream.
        EXPECT_EQ(card_read(storage, "/ext/.scratch.pad"), insert + original);
    });
}

}  // namespace
