#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CompressTypeHeatshrink = 0,
} CompressType;

typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

/* Header of a .ths file (little-endian), followed by the heatshrink-compressed tar stream. */
typedef struct __attribute__((packed)) {
    uint32_t magic;
    uint8_t version; // not checked
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
} HeatshrinkStreamHeader;

#define HEATSHRINK_STREAM_MAGIC 0x53445348U // "HSDS"
#define HEATSHRINK_STREAM_HEADER_SIZE 7
#define HEATSHRINK_STREAM_INPUT_BUFFER_SIZE 0x4000

#ifdef __cplusplus
static_assert(sizeof(HeatshrinkStreamHeader) == HEATSHRINK_STREAM_HEADER_SIZE);
#endif

/* True when the decoder accepts these sizes: window 4..15 bits, lookahead 3 bits up to one
 * less than the window, a non-empty input buffer. */
bool compress_config_heatshrink_is_valid(const CompressConfigHeatshrink* config);

/* Reads a .ths header from the first size bytes of data into config (with the stream's
 * input buffer size). False when it is short, the magic differs, or the window or lookahead
 * is out of range; config is then untouched. */
bool heatshrink_stream_header_parse(
    const uint8_t* data, size_t size, CompressConfigHeatshrink* config);

/* Reads up to size compressed bytes into buffer; 0 at the end of the input, negative on
 * error. */
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

/* A type other than heatshrink, a NULL config or one that is not valid is fatal. */
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type,
    const CompressConfigHeatshrink* config, CompressIoCallback read_cb, void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);

/* Delivers exactly size decompressed bytes, or fails (a corrupt or cut input). */
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size);

/* Forward only: decodes and discards up to position; a position behind the stream is fatal. */
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);

/* Back to the start of the decompressed stream; the caller repositions the input. */
bool compress_stream_decoder_rewind(CompressStreamDecoder* decoder);

#ifdef __cplusplus
}
#endif
