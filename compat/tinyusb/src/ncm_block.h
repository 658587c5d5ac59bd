// Reading NCM transfer blocks (NTB16) from the host: every field is checked against the bytes
// received before it is used.
#pragma once

#include <cstdint>

enum class NcmEntry { End, Bad, Datagram };

// Offset of the block's first datagram table, checked; 0 when the block is not a valid NTB16.
uint16_t ncm_block_check(const uint8_t* block, uint32_t received);
// Entry `n` of the table at `ndp` of a checked block: the end of the table, a datagram that
// lies outside the block or exceeds `max_datagram`, or a datagram at index with length.
NcmEntry ncm_block_entry(const uint8_t* block, uint16_t ndp, uint32_t n, uint16_t max_datagram, uint16_t* index,
                         uint16_t* length);
