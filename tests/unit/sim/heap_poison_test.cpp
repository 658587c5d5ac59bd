// Sanitizer build only: the firmware heap's blocks as AddressSanitizer sees them. A stray access
// into the firmware heap is reported as one into the host's heap would be.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "tavo_fixture.hpp"

extern "C" {
void* __firmware_malloc(size_t size);
void* __firmware_realloc(void* pointer, size_t size);
void __firmware_free(void* pointer);
}

namespace {

volatile char sink;

TEST(HeapPoisonTest, EveryRequestedByteIsUsableAndReallocCopiesTheWholeOldBlock) {
    tavotest::run([] {
        auto* p = static_cast<char*>(__firmware_malloc(10));
        memset(p, 'a', 10);
        // The old block holds 16 payload bytes; the copy reads them all without a report.
        auto* q = static_cast<char*>(__firmware_realloc(p, 100));
        EXPECT_EQ(std::string(q, 10), std::string(10, 'a'));
        EXPECT_EQ(q[99], 0);
        __firmware_free(q);
    });
}

TEST(HeapPoisonDeathTest, AccessesOutsideABlockAreReported) {
    const struct {
        const char* name;
        void (*access)(volatile char* block);
    } rows[] = {
        {"one past the requested size", [](volatile char* b) { b[10] = 1; }},
        {"the next block's header", [](volatile char* b) { sink = b[16]; }},
        {"its own header", [](volatile char* b) { sink = b[-1]; }},
    };
    for(const auto& row : rows) {
        EXPECT_DEATH(tavotest::run([&row] {
                         auto* block = static_cast<volatile char*>(__firmware_malloc(10));
                         __firmware_malloc(10);
                         row.access(block);
                     }),
                     "AddressSanitizer: use-after-poison")
            << row.name;
    }
}

TEST(HeapPoisonDeathTest, UseAfterFreeIsReported) {
    EXPECT_DEATH(tavotest::run([] {
                     auto* block = static_cast<volatile char*>(__firmware_malloc(64));
                     __firmware_free(const_cast<char*>(block));
                     sink = block[0];
                 }),
                 "AddressSanitizer: use-after-poison");
}

}  // namespace
