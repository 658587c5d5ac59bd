/*
 * Tests the heap on two levels: its block logic alone, on a 1 KiB array, and the runtime heap
 * through its allocation calls on the kernel. The region tests take and give blocks, then compare
 * the list of free sizes, so splits, merges and hole choice show up as exact numbers. The kernel
 * tests pass their body to tavotest::run and judge it by the free-heap figure and by the bytes in
 * the blocks. Misuse ends the process, so it is tested last, in death tests that match the crash
 * message.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "core_fixture.hpp"
#include "memmgr.h"
#include "memmgr_region.h"

namespace {

// A small region with the heap's block logic (no kernel needed).
class HeapRegionTest : public ::testing::Test {
protected:
    void SetUp() override { memmgr_region_init(&region, storage.data(), storage.size()); }

    // Hands out a payload pointer, as malloc would: the size is first turned into a block size,
    // and the payload starts right behind the 8-byte block header. It returns null when the region
    // has no block that fits.
    uint8_t* take(uint32_t size) {
        MemmgrBlock* block = memmgr_region_take(&region, memmgr_region_wanted(size));
        return block ? reinterpret_cast<uint8_t*>(block + 1) : nullptr;
    }
    // Steps back from the payload to its header. The allocated mark shares a field with the size,
    // so it is masked off before the block goes back to the region. The payload must come from
    // take() on the same, not yet reinitialised region.
    void give(uint8_t* payload) {
        MemmgrBlock* block = reinterpret_cast<MemmgrBlock*>(payload) - 1;
        block->size &= ~MEMMGR_BLOCK_ALLOCATED;
        memmgr_region_give(&region, block);
    }
    // Walks the free list from its first entry. Sizes include the header, and the tests rely on
    // the list running from low to high addresses.
    std::vector<uint32_t> free_sizes() {
        std::vector<uint32_t> sizes;
        for(MemmgrBlock* b = memmgr_region_first_free(&region); b; b = memmgr_region_next_free(&region, b)) {
            sizes.push_back(b->size);
        }
        return sizes;
    }

    // Headers are read straight out of this array, and block sizes are multiples of 8, so an
    // 8-byte aligned start keeps each header and payload aligned.
    alignas(8) std::array<uint8_t, 1024> storage{};
    MemmgrRegion region{};
};

TEST_F(HeapRegionTest, StartsAsOneFreeBlockBeforeTheEndSentinel) {
    EXPECT_EQ(region.size, 1024u);
    // The end sentinel takes 8 of the 1024 bytes, which leaves 1016.
    EXPECT_EQ(free_sizes(), std::vector<uint32_t>{1016});
    EXPECT_EQ(region.free_bytes, 1016u);
}

TEST(HeapRegion, WantedSizeIsPayloadPlusHeaderRoundedToEight) {
    // Pairs of payload size and block size. 9 bytes need 9 + 8 = 17, rounded up to 24, while 8
    // bytes need exactly 16. Zero means no valid block: it answers both an empty request and one
    // of 0x80000000.
    const std::array<std::pair<uint32_t, uint32_t>, 7> cases = {{
        {0, 0}, {1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {0x80000000u, 0},
    }};
    for(auto [size, wanted] : cases) EXPECT_EQ(memmgr_region_wanted(size), wanted) << size;
}

TEST_F(HeapRegionTest, TwoSmallestBlocksAreSixteenBytesApart) {
    uint8_t* first = take(1);
    uint8_t* second = take(1);
    EXPECT_EQ(second - first, 16);
}

TEST_F(HeapRegionTest, SplitsOnlyWhenMoreThanSixteenBytesRemain) {
    // 1016 free: a 1000-byte block leaves 16, which stays with it.
    uint8_t* whole = take(992);
    ASSERT_NE(whole, nullptr);
    // The size field also carries the allocated mark, so it is masked before the comparison. The
    // caller gets 1016 bytes though 1000 were wanted.
    EXPECT_EQ(reinterpret_cast<MemmgrBlock*>(whole)[-1].size & ~MEMMGR_BLOCK_ALLOCATED, 1016u);
    EXPECT_TRUE(free_sizes().empty());
    give(whole);
    // A 992-byte block leaves 24: split.
    uint8_t* part = take(984);
    EXPECT_EQ(reinterpret_cast<MemmgrBlock*>(part)[-1].size & ~MEMMGR_BLOCK_ALLOCATED, 992u);
    EXPECT_EQ(free_sizes(), std::vector<uint32_t>{24});
}

TEST_F(HeapRegionTest, FreeingThreeNeighboursInAnyOrderLeavesOneBlock) {
    // next_permutation returns false after the last order, so starting from the sorted one covers
    // all six.
    std::array<int, 3> order = {0, 1, 2};
    do {
        SetUp();
        // Each block is 40 + 8 = 48 bytes. Freed together they must form one block of 144, with
        // 1016 - 144 - 16 = 856 left behind the guard.
        std::array<uint8_t*, 3> blocks = {take(40), take(40), take(40)};
        uint8_t* guard = take(8); // keeps the three apart from the rest
        for(int i : order) give(blocks[i]);
        EXPECT_EQ(free_sizes(), (std::vector<uint32_t>{3 * 48, 1016 - 3 * 48 - 16}))
            << order[0] << order[1] << order[2];
        // With the guard gone, the free blocks on both sides of it must join through it.
        give(guard);
        EXPECT_EQ(free_sizes(), std::vector<uint32_t>{1016});
    } while(std::next_permutation(order.begin(), order.end()));
}

// Free blocks are zero behind their own header, so a block handed out later is zero throughout:
// a merge clears the header it absorbs, whichever neighbour is freed first.
TEST_F(HeapRegionTest, MergedBlocksHoldNoHeaderOfTheirParts) {
    for(const bool lower_first : {true, false}) {
        SetUp();
        // This block is 32 bytes and the next one 16, so the upper header lies at lower + 24, in
        // the middle of the merged payload.
        uint8_t* lower = take(24);
        uint8_t* upper = take(8);
        take(8); // keeps the pair apart from the rest
        give(lower_first ? lower : upper);
        give(lower_first ? upper : lower);
        ASSERT_EQ(free_sizes().front(), 48u) << lower_first;
        // The merged block of 48 bytes has 40 bytes of payload. They include the old upper header,
        // which would show up here as a nonzero size.
        EXPECT_TRUE(std::all_of(lower, lower + 40, [](uint8_t x) { return x == 0; })) << lower_first;
    }
}

TEST_F(HeapRegionTest, FirstFitTakesTheLowestHoleThatFits) {
    uint8_t* a = take(40);
    take(8);
    // A block of 112 bytes. The 8-byte blocks taken in between stay held, so the two holes cannot
    // merge.
    uint8_t* b = take(100);
    take(8);
    give(a);
    give(b);
    // 60 bytes need a block of 72, so the search has to pass the first hole and go on to the
    // second.
    EXPECT_EQ(take(60), b);  // a's 48-byte hole is too small
    // 30 bytes need 40, which the first hole can hold, so the search must start from the low end
    // again and not from where it last stopped.
    EXPECT_EQ(take(30), a);
}

TEST_F(HeapRegionTest, ExhaustionAndWatermark) {
    EXPECT_EQ(take(2000), nullptr);
    uint8_t* a = take(500);
    // 500 bytes take a block of 512, which leaves 504. The watermark must stay there after the
    // block is given back, and the failed request above must not have moved it.
    const uint32_t low = region.free_bytes;
    give(a);
    EXPECT_EQ(region.minimum_free_bytes, low);
    EXPECT_EQ(region.free_bytes, 1016u);
}

// The runtime heap itself, on the kernel.

TEST(Heap, FiguresAreThoseOfTheRegion) {
    tavotest::run([] {
        EXPECT_EQ(memmgr_get_total_heap(), 2455464u);
        EXPECT_LE(memmgr_get_free_heap(), memmgr_get_total_heap());
        EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());
        EXPECT_LE(memmgr_heap_get_max_free_block(), memmgr_get_free_heap());
        EXPECT_EQ(memmgr_pool_get_free(), 0u);
        const size_t before = memmgr_get_free_heap();
        void* block = __firmware_malloc(100);
        // 100 bytes plus the header make 108, rounded up to 112. The free figure counts whole
        // blocks, not requested bytes.
        EXPECT_EQ(memmgr_get_free_heap(), before - 112);
        __firmware_free(block);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

// What a block held is cleared when it is freed, so a later block there shows none of it, also
// behind the size it was asked for (a realloc copies the whole old payload).
TEST(Heap, AllocationsAreZeroFilledAndAlignedAndFreedBytesNeverReachALaterBlock) {
    tavotest::run([] {
        auto* first = static_cast<uint8_t*>(__firmware_malloc(10));
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer may treat the bytes past the 10 requested as off limits, so they are
        // opened before the write.
        ASAN_UNPOISON_MEMORY_REGION(first, 16);  // the bytes behind the request, written on purpose
#endif
        memset(first, 0xAB, 16);
        __firmware_free(first);
        auto* again = static_cast<uint8_t*>(__firmware_malloc(10));
        // The check below means something only if the same block comes back, so the test stops
        // here otherwise.
        ASSERT_EQ(again, first);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(again) % 8, 0u);
        // The copy takes all 16 bytes of the old payload, 6 more than were asked for. Any 0xAB
        // left behind the request would therefore reach the new block.
        auto* moved = static_cast<uint8_t*>(__firmware_realloc(again, 100));
        EXPECT_TRUE(std::all_of(moved, moved + 100, [](uint8_t x) { return x == 0; }));
        __firmware_free(moved);
    });
}

TEST(Heap, ReallocMovesAndCopiesOnlyTheOldPayload) {
    tavotest::run([] {
        auto* old = static_cast<uint8_t*>(__firmware_malloc(10));
        // A 10-byte request gets a 24-byte block: 16 bytes of payload.
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(old, 16);  // the bytes behind the request, written on purpose
#endif
        memset(old, 0x5A, 16);
        auto* moved = static_cast<uint8_t*>(__firmware_realloc(old, 100));
        EXPECT_NE(moved, old);
        EXPECT_TRUE(std::all_of(moved, moved + 16, [](uint8_t x) { return x == 0x5A; }));
        // Bytes 16 to 99 were not part of the old payload, so they must hold the zeros of a fresh
        // block.
        EXPECT_TRUE(std::all_of(moved + 16, moved + 100, [](uint8_t x) { return x == 0; }));
        const size_t before = memmgr_get_free_heap();
        // A realloc to size zero acts as a free: it returns null, and the free figure must rise
        // because the block went back.
        EXPECT_EQ(__firmware_realloc(moved, 0), nullptr);
        EXPECT_GT(memmgr_get_free_heap(), before);
    });
}

TEST(Heap, ReallocOfABlockMadeFromMergedPartsCopiesOnlyZeros) {
    tavotest::run([] {
        auto* lower = static_cast<uint8_t*>(__firmware_malloc(24));
        void* upper = __firmware_malloc(8);
        // Keeps the freed pair from merging with the free space behind it, which would change the
        // size of the block under test.
        void* guard = __firmware_malloc(8);
        ASSERT_EQ(upper, lower + 32);
        __firmware_free(lower);
        __firmware_free(upper);
        // 17 bytes take the merged 48-byte block whole (16 bytes would be left: no split).
        auto* whole = static_cast<uint8_t*>(__firmware_malloc(17));
        ASSERT_EQ(whole, lower);
        // The copy covers the whole 40-byte payload, including the place where the upper header
        // stood, so a header left by the merge would be carried into the new block.
        auto* moved = static_cast<uint8_t*>(__firmware_realloc(whole, 100));
        EXPECT_TRUE(std::all_of(moved, moved + 100, [](uint8_t x) { return x == 0; }));
        __firmware_free(moved);
        __firmware_free(guard);
    });
}

TEST(Heap, TryAllocateFailsCleanly) {
    tavotest::run([] {
        EXPECT_EQ(memmgr_try_alloc(0), nullptr);
        // Not even an empty heap could hold this, as the block needs a header too. Unlike
        // __firmware_malloc, which crashes in both cases, this call reports failure with null.
        EXPECT_EQ(memmgr_try_alloc(memmgr_get_total_heap()), nullptr);
        void* block = memmgr_try_alloc(32);
        ASSERT_NE(block, nullptr);
        vPortFree(block);
    });
}

TEST(Heap, AllocatorServesStandardContainers) {
    tavotest::run([] {
        const size_t before = memmgr_get_free_heap();
        {
            // The inner scope destroys the vector before the last check, so its 800 bytes must be
            // back by then.
            std::vector<uint64_t, TavoAllocator<uint64_t>> values(100);
            std::iota(values.begin(), values.end(), 0);
            EXPECT_LT(memmgr_get_free_heap(), before);
            EXPECT_EQ(values[99], 99u);
        }
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

TEST(Heap, ThreadTraceCountsBlocksStillHeld) {
    tavotest::run([] {
        void* self = tavo_thread_get_current_id();
        // 0xFFFFFFFF is the answer for a thread that is not traced, which keeps it apart from a
        // traced thread holding nothing.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0xFFFFFFFFu);
        memmgr_heap_enable_thread_trace(self);
        void* kept = __firmware_malloc(20);
        void* dropped = __firmware_malloc(100);
        __firmware_free(dropped);
        // The trace counts whole blocks: 20 + 8 = 28, rounded up to 32. The freed block of 112
        // must no longer be counted.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 32u);
        memmgr_heap_disable_thread_trace(self);
        __firmware_free(kept);
    });
}

TEST(Heap, FreeBlocksArePrintedToTheThreadsOutput) {
    tavotest::run([] {
        // Static, because the callback is a lambda without captures and could not reach a local
        // variable.
        static std::string out;
        tavo_thread_set_stdout_callback([](const char* data, size_t size, void*) { out.append(data, size); }, nullptr);
        memmgr_heap_printf_free_blocks();
        tavo_thread_set_stdout_callback(nullptr, nullptr);
        // The pattern has to cover the output from start to end, so there must be at least one
        // line and no stray text between lines.
        EXPECT_TRUE(std::regex_search(out, std::regex("^(A 0x[0-9a-f]+ S [0-9]+\r\n)+$"))) << out;
    });
}

using HeapDeathTest = ::testing::Test;

TEST(HeapDeathTest, MisuseCrashesWithItsMessage) {
    struct Case {
        const char* name;
        void (*misuse)();
        const char* message;
    };
    static void* block;
    // The calloc product is 0x100010000, which cut to 32 bits would be 0x10000, a size the heap
    // could serve. It must be reported as out of memory and not come back as a block that is too
    // small.
    const Case cases[] = {
        {"malloc(0)", [] { __firmware_malloc(0); }, "malloc\\(0\\)"},
        {"huge", [] { __firmware_malloc(0x80000000u); }, "out of memory"},
        {"calloc overflow", [] { __firmware_calloc(0x10000, 0x10001); }, "out of memory"},
        {"double free",
         [] {
             block = __firmware_malloc(8);
             __firmware_free(block);
             __firmware_free(block);
         },
         "FreeRTOS Assert"},
        {"outside the heap",
         [] {
             // The pointer passed is the third element, so the header expected in front of it
             // still lies inside the array. The crash then comes from the heap's own check and not
             // from a stray read.
             static uint64_t outside[4];
             __firmware_free(&outside[2]);
         },
         "tavo_assert failed"},
        {"from an interrupt", [] { tavotest::run_in_isr([] { __firmware_malloc(8); }); }, "memmgt in ISR"},
    };
    for(const Case& c : cases) {
        // Each case runs in a child process, so a crash does not end the test run. The pattern
        // skips whatever stands in the second pair of brackets and pins the message after it.
        EXPECT_EXIT(tavotest::run(c.misuse), ::testing::ExitedWithCode(3),
                    std::string("\\[CRASH\\]\\[[^]]*\\] ") + c.message)
            << c.name;
    }
}

}  // namespace
