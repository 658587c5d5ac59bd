/*
 * Picks Ethernet datagrams out of a received NTB16 block in two steps. ncm_block_check tests the
 * header and first table and returns the table's offset, then ncm_block_entry takes that offset
 * and an entry number and sorts the entry into datagram, bad or end. The second step reads both
 * lengths back from the block, so the buffer must not change in between.
 */
#include "ncm_block.h"

namespace {

constexpr uint32_t nth16_signature = 0x484D434E;  // "NCMH"
constexpr uint32_t ndp16_signature = 0x304D434E;  // "NCM0", no CRC
constexpr uint16_t nth16_size = 12;
constexpr uint16_t ndp16_min = 16;
constexpr uint32_t entries_max = 64;

uint16_t get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}
uint32_t get32(const uint8_t* at) {
    return get16(at) | (static_cast<uint32_t>(get16(at + 2)) << 16);
}

}  // namespace

uint16_t ncm_block_check(const uint8_t* block, uint32_t received) {
    if(received < nth16_size + ndp16_min) return 0;
    if(get32(block) != nth16_signature || get16(block + 4) != nth16_size) return 0;
    const uint16_t length = get16(block + 8);
    const uint16_t ndp = get16(block + 10);
    if(length > received || length < nth16_size + ndp16_min) return 0;
    // Shows that 16 bytes at ndp lie inside the block before any table field is read.
    if(ndp < nth16_size || ndp % 4 != 0 || ndp + ndp16_min > length) return 0;
    const uint8_t* table = block + ndp;
    const uint16_t table_length = get16(table + 4);
    if(get32(table) != ndp16_signature || table_length < ndp16_min || table_length % 4 != 0 ||
       ndp + table_length > length) {
        return 0;
    }
    return ndp;
}

NcmEntry ncm_block_entry(const uint8_t* block, uint16_t ndp, uint32_t n, uint16_t max_datagram, uint16_t* index,
                         uint16_t* length) {
    const uint16_t block_length = get16(block + 8);
    const uint8_t* table = block + ndp;
    // The table's header takes 8 bytes and an entry 4, so a 16-byte table has (16 - 8) / 4 = 2
    // entries.
    const uint32_t entries = (get16(table + 4) - 8u) / 4u;
    if(n >= entries || n >= entries_max) return NcmEntry::End;
    *index = get16(table + 8 + 4 * n);
    *length = get16(table + 10 + 4 * n);
    if(*index == 0 || *length == 0) return NcmEntry::End;
    if(*index < nth16_size || static_cast<uint32_t>(*index) + *length > block_length || *length > max_datagram) {
        return NcmEntry::Bad;
    }
    return NcmEntry::Datagram;
}
