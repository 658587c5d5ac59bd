/*
 * Checks the heatshrink stream decoder against files made by the external packer named by
 * THS_PACK. The header parser is tested alone on byte tables; the ThsFile tests then pack an input
 * in a temporary folder, parse the header for the decoder's config and feed the remaining bytes to
 * the decoder through source_read. Results are compared with the original data, with cut streams,
 * and with what tar unpacks. The decoder pulls its input from a Source that keeps the read
 * position, so the Source and its bytes must outlive the decoder.
 */
#include <toolbox/compress.h>

#include <gtest/gtest.h>

#include "toolbox_test_util.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct HeaderCase {
    Bytes bytes;
    bool valid;
};

TEST(HeatshrinkHeader, Parse) {
    const HeaderCase cases[] = {
        {{'H', 'S', 'D', 'S', 1, 11, 4}, true},
        {{'H', 'S', 'D', 'S', 0xFF, 4, 3}, true},   // any version
        {{'H', 'S', 'D', 'S', 0, 15, 14}, true},
        {{'H', 'S', 'D', 'S', 1, 11, 4, 0x55}, true}, // data follows
        {{'H', 'S', 'D', 'S', 1, 11}, false},         // short
        {{}, false},
        {{'H', 'S', 'D', 'T', 1, 11, 4}, false},
        {{'S', 'D', 'S', 'H', 1, 11, 4}, false},
        {{'H', 'S', 'D', 'S', 1, 3, 2}, false},       // window below 4
        {{'H', 'S', 'D', 'S', 1, 16, 4}, false},      // window above 15
        {{'H', 'S', 'D', 'S', 1, 255, 4}, false},
        {{'H', 'S', 'D', 'S', 1, 11, 2}, false},      // lookahead below 3
        {{'H', 'S', 'D', 'S', 1, 11, 11}, false},     // lookahead not below the window
        {{'H', 'S', 'D', 'S', 1, 11, 200}, false},
    };
    for(const auto& c : cases) {
        // 99 lies outside the accepted ranges, so it shows whether the parser wrote to the config.
        // On refusal the window field must still be 99.
        CompressConfigHeatshrink config = {99, 99, 99};
        // For the empty case data() may be null, so the parser has to check the length before it
        // looks at a byte.
        EXPECT_EQ(heatshrink_stream_header_parse(c.bytes.data(), c.bytes.size(), &config), c.valid)
            << testing::PrintToString(c.bytes);
        if(c.valid) {
            EXPECT_EQ(config.window_sz2, c.bytes[5]);
            EXPECT_EQ(config.lookahead_sz2, c.bytes[6]);
            // The input buffer size is not in the header; the parser fills it from its own
            // constant.
            EXPECT_EQ(config.input_buffer_sz, HEATSHRINK_STREAM_INPUT_BUFFER_SIZE);
        } else {
            EXPECT_EQ(config.window_sz2, 99);
        }
    }
}

TEST(HeatshrinkHeaderDeath, DecoderRefusesAConfigOutOfRange) {
    // Only the window is wrong here, one above the largest accepted value of 15; the lookahead of
    // 4 would pass. The config is built by hand because the parser would not produce it.
    const CompressConfigHeatshrink config = {16, 4, 0x4000};
    auto read = [](void*, uint8_t*, size_t) -> int32_t { return 0; };
    EXPECT_TAVO_CRASH(compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, read, nullptr));
}

// A file that cannot be opened reads as an empty vector, with no error of its own.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& data) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // packer can read the file right after.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The compressed part of a .ths, handed out in small, uneven pieces.
struct Source {
    // Borrowed, not owned; position counts the bytes already handed out and piece caps the next
    // read.
    const Bytes* data;
    size_t position;
    size_t piece;
};

int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    auto* source = static_cast<Source*>(context);
    // The smallest of three limits wins: room in the buffer, the current piece and the bytes left.
    // At the end of the data this gives 0, which tells the decoder that the input is over.
    size_t n = std::min({size, source->piece, source->data->size() - source->position});
    memcpy(buffer, source->data->data() + source->position, n);
    source->position += n;
    // Starting from 1 the pieces run 1, 14, 27 and so on up to 1002, which turns into 1002 % 997 +
    // 13 = 18. The added 13 keeps a piece from becoming 0, which would look like the end of the
    // input.
    source->piece = source->piece % 997 + 13;
    return static_cast<int32_t>(n);
}

class ThsFile : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folder.
        dir = fs::path(testing::TempDir()) / ("toolbox_ths_" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    Bytes pack(const fs::path& input, const std::string& options) {
        fs::path out = dir / "out.ths";
        std::string command = std::string(THS_PACK) + " " + options + " " + input.string() + " " +
                              out.string();
        // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return read_file(out);
    }

    // Parses the header and decodes the stream in 1000-byte reads; the last read may be short.
    bool decode(const Bytes& ths, size_t size, Bytes* out) {
        CompressConfigHeatshrink config;
        // Must come before the body is cut out: it rejects input shorter than the header, for
        // which begin() plus the header size would point past the end.
        if(!heatshrink_stream_header_parse(ths.data(), ths.size(), &config)) return false;
        Bytes body(ths.begin() + HEATSHRINK_STREAM_HEADER_SIZE, ths.end());
        Source source = {&body, 0, 1};
        CompressStreamDecoder* decoder =
            compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, &source);
        out->assign(size, 0);
        bool ok = true;
        // Stops at the first failed read. For a size of 20001 it makes twenty reads of 1000 bytes
        // and a last one of a single byte.
        for(size_t done = 0; ok && done < size; done += 1000) {
            ok = compress_stream_decoder_read(decoder, out->data() + done, std::min<size_t>(1000, size - done));
        }
        compress_stream_decoder_free(decoder);
        return ok;
    }

    fs::path dir;
};

Bytes test_data(size_t size) {
    Bytes data(size);
    std::mt19937 random(11);
    // Compressible: short random words repeated at random distances.
    for(size_t i = 0; i < size; i++) {
        // About two bytes in three repeat one from 1 to 64 places back. The check on i keeps that
        // inside the data: at i = 65 the farthest source is index 1. The fixed seed gives the same
        // data on each run.
        data[i] = i > 64 && random() % 3 ? data[i - 1 - random() % 64] : static_cast<uint8_t>(random());
    }
    return data;
}

TEST_F(ThsFile, RoundTripAtEverySize) {
    const Bytes data = test_data(70000);
    write_file(dir / "in.tar", data);
    // The pair 4 and 3 is the smallest the header test accepts; the empty string leaves the choice
    // to the packer.
    for(const char* options : {"", "-w 4 -l 3", "-w 8 -l 4", "-w 14 -l 13"}) {
        Bytes ths = pack(dir / "in.tar", options);
        ASSERT_GE(ths.size(), 7u) << options;
        EXPECT_EQ(memcmp(ths.data(), "HSDS", 4), 0);
        Bytes out;
        EXPECT_TRUE(decode(ths, data.size(), &out)) << options;
        EXPECT_EQ(out, data) << options;
    }
}

TEST_F(ThsFile, CutOrOverreadFails) {
    const Bytes data = test_data(20000);
    write_file(dir / "in.tar", data);
    Bytes ths = pack(dir / "in.tar", "");
    Bytes out;
    // One byte more than was packed must fail instead of being filled up. This check needs the
    // whole stream, so it comes before the cuts below.
    EXPECT_FALSE(decode(ths, data.size() + 1, &out));
    ths.resize(ths.size() / 2);
    EXPECT_FALSE(decode(ths, data.size(), &out));
    // Five bytes are less than the header, so this fails in the parser and no decoder is made.
    ths.resize(5);
    EXPECT_FALSE(decode(ths, data.size(), &out));
}

TEST_F(ThsFile, SeekForwardAndRewind) {
    const Bytes data = test_data(50000);
    write_file(dir / "in.tar", data);
    Bytes ths = pack(dir / "in.tar", "");
    CompressConfigHeatshrink config;
    ASSERT_TRUE(heatshrink_stream_header_parse(ths.data(), ths.size(), &config));
    Bytes body(ths.begin() + HEATSHRINK_STREAM_HEADER_SIZE, ths.end());
    Source source = {&body, 0, 1};
    CompressStreamDecoder* decoder =
        compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_read, &source);

    uint8_t piece[100];
    // The seek has to decode its way forward, as the Source can only be read in order. The 100
    // bytes read next prove that it stopped exactly at 40000.
    ASSERT_TRUE(compress_stream_decoder_seek(decoder, 40000)); // more than one buffer
    ASSERT_TRUE(compress_stream_decoder_read(decoder, piece, sizeof(piece)));
    EXPECT_EQ(Bytes(piece, piece + sizeof(piece)), Bytes(data.begin() + 40000, data.begin() + 40100));
    // The decoder now stands at 40100, so 100 lies behind it. Going back takes a rewind; a
    // backward seek is a caller's error and crashes.
    EXPECT_TAVO_CRASH(compress_stream_decoder_seek(decoder, 100));

    // The decoder has only a read callback and cannot move the Source, so the caller puts it back
    // to the first byte before the rewind.
    source.position = 0;
    ASSERT_TRUE(compress_stream_decoder_rewind(decoder));
    ASSERT_TRUE(compress_stream_decoder_read(decoder, piece, sizeof(piece)));
    EXPECT_EQ(Bytes(piece, piece + sizeof(piece)), Bytes(data.begin(), data.begin() + 100));
    // Going forward past the end is an ordinary failure that returns false, unlike the backward
    // seek above.
    EXPECT_FALSE(compress_stream_decoder_seek(decoder, data.size() + 1));
    compress_stream_decoder_free(decoder);
}

// A packed folder decodes to a tar that GNU tar unpacks to the same files.
TEST_F(ThsFile, PackedFolderIsATar) {
    fs::create_directories(dir / "in/d/e");
    write_file(dir / "in/d/f.txt", {'h', 'i', '\n'});
    write_file(dir / "in/d/e/big.bin", test_data(30000));
    // 120 characters exceed the 100-byte name field of a tar header, so the packer has to use an
    // extension for long names that GNU tar understands.
    std::string long_name(120, 'n');
    write_file(dir / "in" / long_name, {'x'});
    fs::create_directories(dir / "un");

    Bytes ths = pack(dir / "in", "");
    CompressConfigHeatshrink config;
    ASSERT_TRUE(heatshrink_stream_header_parse(ths.data(), ths.size(), &config));
    // The tar is a whole number of 10240-byte records: decode until the input runs out.
    Bytes tar;
    // Each pass decodes again from the start with one more record and keeps the last success. For
    // a tar of 40960 bytes the fourth pass succeeds and the fifth, at 51200, ends the loop.
    for(size_t size = 10240;; size += 10240) {
        Bytes out;
        if(!decode(ths, size, &out)) break;
        tar = out;
    }
    ASSERT_FALSE(tar.empty());
    write_file(dir / "out.tar", tar);
    std::string command = "tar -xf " + (dir / "out.tar").string() + " -C " + (dir / "un").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir / "un/d/f.txt"), read_file(dir / "in/d/f.txt"));
    EXPECT_EQ(read_file(dir / "un/d/e/big.bin"), read_file(dir / "in/d/e/big.bin"));
    EXPECT_EQ(read_file(dir / "un" / long_name), Bytes{'x'});
}

} // namespace
