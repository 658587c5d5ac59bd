/*
 * Walks the source block by block: each position is measured as a run first and, if that is too
 * short, as a literal, and the walk advances by the blocks the record covers. The helpers only
 * measure; rle_compress does all the writing.
 */
#include "rle.h"

#include <string.h>

#include <tavo_crash.h>

namespace {

constexpr size_t rle_count_max = 127;
constexpr uint8_t rle_literal_flag = 0x80;
// More equal neighbours than this end a literal record, so they can start a run.
constexpr size_t rle_literal_equal_pairs_max = 3;

struct RleBlocks {
    const uint8_t* data;
    size_t size;  // block size in bytes
    size_t count; // whole blocks

    bool equal(size_t a, size_t b) const {
        return memcmp(data + a * size, data + b * size, size) == 0;
    }
};

size_t rle_run_length(const RleBlocks& blocks, size_t first) {
    size_t run = 1;
    while(run < rle_count_max && first + run < blocks.count && blocks.equal(first, first + run)) {
        run++;
    }
    return run;
}

// Equal neighbours wait in pending until a differing block takes them in: A B B C gives 4. In A B
// B B B B the fourth equal pair stops the scan and gives 1, leaving the five B to a run.
size_t rle_literal_length(const RleBlocks& blocks, size_t first) {
    size_t count = 0;
    size_t pending = 0;
    for(size_t i = first; i < blocks.count && count < rle_count_max; i++) {
        // The last block has no neighbour and counts as differing.
        bool last = i + 1 == blocks.count;
        if(last || !blocks.equal(i, i + 1)) {
            count += pending + 1;
            pending = 0;
        } else if(++pending > rle_literal_equal_pairs_max) {
            break;
        }
    }
    // Taking in pending blocks can overshoot, as 126 + 3 + 1 = 130 does.
    return count < rle_count_max ? count : rle_count_max;
}

} // namespace

bool rle_compress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len,
    size_t blk_size, size_t* result_len) {
    tavo_assert(src && dest && result_len);
    tavo_assert(dest_len > src_len);
    tavo_check(blk_size > 0);

    const RleBlocks blocks = {src, blk_size, src_len / blk_size};
    size_t block = 0;
    size_t out = 0;
    while(block < blocks.count) {
        size_t run = rle_run_length(blocks, block);
        size_t count = run >= 3 ? run : rle_literal_length(blocks, block);
        size_t body = run >= 3 ? blk_size : count * blk_size;
        // The 1 is the count byte; output stays strictly below dest_len.
        if(out + 1 + body >= dest_len) {
            *result_len = 0;
            return false;
        }
        dest[out++] = static_cast<uint8_t>(run >= 3 ? count : rle_literal_flag + count);
        memcpy(dest + out, src + block * blk_size, body);
        out += body;
        block += count;
    }
    *result_len = out;
    return true;
}
