/*
 * Checks the run-length encoder against hand-made records and by decoding its output again. Each
 * record is a header byte followed by blocks: the low seven bits hold a count, and the top bit
 * tells literal blocks from one block to be repeated. The encode wrapper also checks the reported
 * length on failure, so every test that goes through it covers that rule.
 */
#include <toolbox/rle.h>

#include <gtest/gtest.h>

#include "toolbox_test_util.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The receiving side's decoder; the firmware only encodes.
Bytes rle_decode(const Bytes& in, size_t blk_size) {
    Bytes out;
    for(size_t i = 0; i < in.size();) {
        uint8_t header = in[i++];
        size_t count = header & 0x7F;
        if(header & 0x80) {
            out.insert(out.end(), in.begin() + i, in.begin() + i + count * blk_size);
            i += count * blk_size;
        } else {
            // Shorter repeats must come as literals, so a run record with a count of 1 or 2 is an
            // encoder error even though it would decode correctly.
            EXPECT_GE(count, 3u);
            for(size_t n = 0; n < count; n++) {
                out.insert(out.end(), in.begin() + i, in.begin() + i + blk_size);
            }
            i += blk_size;
        }
        // A record with a count of zero carries no data and is not expected.
        EXPECT_GT(count, 0u);
    }
    return out;
}

Bytes rle_encode(const Bytes& src, size_t blk_size, size_t dest_len, bool* ok) {
    Bytes dest(dest_len);
    // A value no test expects, so a failed call must really set the length to 0.
    size_t length = 12345;
    *ok = rle_compress(src.data(), src.size(), dest.data(), dest.size(), blk_size, &length);
    if(!*ok) {
        EXPECT_EQ(length, 0u);
    }
    dest.resize(length);
    return dest;
}

TEST(Rle, KnownRecords) {
    const Bytes p = {1, 1}, q = {2, 3}, r = {4, 4}, s = {5, 6};
    Bytes src;
    for(const Bytes* block : {&p, &p, &p, &p, &q, &r, &r, &s}) {
        src.insert(src.end(), block->begin(), block->end());
    }
    bool ok = false;
    Bytes out = rle_encode(src, 2, src.size() + 1, &ok);
    ASSERT_TRUE(ok);
    // Four p blocks become 0x04 and one copy. Then q, r, r and s become 0x84 and four literal
    // blocks, because two equal r blocks are too few for a run: 3 + 9 = 12 bytes.
    EXPECT_EQ(out, (Bytes{0x04, 1, 1, 0x84, 2, 3, 4, 4, 4, 4, 5, 6}));
}

TEST(Rle, DestinationMustHoldTheOutput) {
    const Bytes src = {1, 2, 3, 4, 5, 6, 7, 8}; // four different 2-byte blocks: 9 bytes out
    bool ok = true;
    // The output is one header and eight bytes, 9 in all, yet a 9-byte destination is refused: it
    // must be larger than the output, so 10 is the least that works.
    rle_encode(src, 2, 9, &ok);
    EXPECT_FALSE(ok);
    Bytes out = rle_encode(src, 2, 10, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.size(), 9u);
}

TEST(Rle, RoundTrips) {
    std::mt19937 random(3);
    for(size_t blk_size : {1, 2, 3, 8}) {
        for(int pattern = 0; pattern < 4; pattern++) {
            Bytes src;
            // Runs of every length up to past the 127 limit, mixed with literal stretches.
            for(size_t run = 1; run < 300; run += pattern + 1) {
                Bytes block(blk_size);
                for(auto& byte : block) byte = static_cast<uint8_t>(random() % (pattern + 2));
                // Pattern 3 writes each block once, which gives mostly literals; the others repeat
                // it run times, so runs above 127 must be split over several records.
                size_t repeat = pattern == 3 ? 1 : run;
                for(size_t n = 0; n < repeat; n++) src.insert(src.end(), block.begin(), block.end());
            }
            Bytes whole = src;
            // Adds nothing for one-byte blocks; "whole" was copied before, so it holds what the
            // decoder must return.
            src.insert(src.end(), blk_size - 1, 0xEE); // a partial last block is not encoded
            bool ok = false;
            Bytes out = rle_encode(src, blk_size, src.size() * 2, &ok);
            ASSERT_TRUE(ok) << blk_size << "/" << pattern;
            EXPECT_EQ(rle_decode(out, blk_size), whole) << blk_size << "/" << pattern;
        }
    }
}

TEST(RleDeath, Misuse) {
    uint8_t src[4] = {}, dest[8];
    size_t length;
    EXPECT_TAVO_CRASH(rle_compress(src, 4, dest, 8, 0, &length));
    // A destination no larger than the source is fatal, not just a failed result.
    EXPECT_TAVO_CRASH(rle_compress(src, 4, dest, 4, 1, &length));
}

} // namespace
