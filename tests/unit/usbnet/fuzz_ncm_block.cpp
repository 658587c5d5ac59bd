// libFuzzer target: one received transfer block through the NCM block reader, every entry of
// its table walked as the class driver walks it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ncm_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size > 3200) return 0;
    std::vector<uint8_t> block(data, data + size);
    const uint16_t ndp = ncm_block_check(block.data(), static_cast<uint32_t>(size));
    if(ndp == 0) return 0;
    volatile uint8_t sink = 0;
    for(uint32_t n = 0;; n++) {
        uint16_t index = 0, length = 0;
        const NcmEntry entry = ncm_block_entry(block.data(), ndp, n, 1514, &index, &length);
        if(entry == NcmEntry::End) break;
        if(entry == NcmEntry::Datagram) sink = sink ^ block[index] ^ block[index + length - 1u];
    }
    return 0;
}
