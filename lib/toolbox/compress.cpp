/*
 * Decompresses a heatshrink stream on demand, pulling its input through a callback. A read
 * alternates two steps until the request is met: poll the decoder for output, then, when it runs
 * dry, top up the compressed buffer and sink it into the decoder. Seeking is reading into a
 * scratch buffer, and rewinding resets the decoder and the counters. A header can be parsed first
 * to get a valid config, since allocation treats an invalid one as fatal.
 */
#include "compress.h"

#include <stdlib.h>
#include <string.h>

#include <heatshrink_decoder.h>
#include <tavo_crash.h>

struct CompressStreamDecoder {
    heatshrink_decoder* decoder;
    size_t stream_position;        // decompressed bytes delivered so far
    size_t decode_buffer_size;
    size_t decode_buffer_position; // compressed bytes waiting in decode_buffer
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
    bool input_ended;              // read_cb returned 0
};

bool compress_config_heatshrink_is_valid(const CompressConfigHeatshrink* config) {
    tavo_check(config);
    return config->window_sz2 >= HEATSHRINK_MIN_WINDOW_BITS &&
           config->window_sz2 <= HEATSHRINK_MAX_WINDOW_BITS &&
           config->lookahead_sz2 >= HEATSHRINK_MIN_LOOKAHEAD_BITS &&
           config->lookahead_sz2 < config->window_sz2 && config->input_buffer_sz > 0;
}

bool heatshrink_stream_header_parse(
    const uint8_t* data, size_t size, CompressConfigHeatshrink* config) {
    tavo_check(config && (data || size == 0));
    if(size < HEATSHRINK_STREAM_HEADER_SIZE) return false;
    // Assembled byte by byte, so data needs no alignment and the host's byte order does not
    // matter. The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an
    // int.
    uint32_t magic = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    if(magic != HEATSHRINK_STREAM_MAGIC) return false;
    // Sizes come from the file: out of range they would leave the decoder unallocated.
    CompressConfigHeatshrink parsed = {
        data[offsetof(HeatshrinkStreamHeader, window_sz2)],
        data[offsetof(HeatshrinkStreamHeader, lookahead_sz2)],
        HEATSHRINK_STREAM_INPUT_BUFFER_SIZE,
    };
    if(!compress_config_heatshrink_is_valid(&parsed)) return false;
    *config = parsed;
    return true;
}

CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type,
    const CompressConfigHeatshrink* config, CompressIoCallback read_cb, void* read_context) {
    tavo_check(type == CompressTypeHeatshrink);
    tavo_check(config && read_cb);
    tavo_check(compress_config_heatshrink_is_valid(config));

    auto* decoder = static_cast<CompressStreamDecoder*>(malloc(sizeof(CompressStreamDecoder)));
    decoder->decoder = heatshrink_decoder_alloc(config->input_buffer_sz,
        static_cast<uint8_t>(config->window_sz2), static_cast<uint8_t>(config->lookahead_sz2));
    tavo_check(decoder->decoder);
    decoder->stream_position = 0;
    decoder->decode_buffer_size = config->input_buffer_sz;
    decoder->decode_buffer_position = 0;
    decoder->decode_buffer = static_cast<uint8_t*>(malloc(decoder->decode_buffer_size));
    decoder->read_cb = read_cb;
    decoder->read_context = read_context;
    decoder->input_ended = false;
    return decoder;
}

// Frees what the alloc function made; read_context stays the caller's to release.
void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    tavo_check(decoder);
    heatshrink_decoder_free(decoder->decoder);
    free(decoder->decode_buffer);
    free(decoder);
}

namespace {

// Polls into out until it is full or the decoder needs input; false on a decoder error.
bool compress_decoder_poll(CompressStreamDecoder* decoder, uint8_t* out, size_t size, size_t* done) {
    while(*done < size) {
        size_t polled = 0;
        HSD_poll_res res =
            heatshrink_decoder_poll(decoder->decoder, out + *done, size - *done, &polled);
        if(res < 0) return false;
        *done += polled;
        // Any result other than "more" means the decoder has no output left for now and has to be
        // fed.
        if(res != HSDR_POLL_MORE) break;
    }
    return true;
}

// Tops up the compressed buffer once and feeds the decoder; false when nothing is left to
// feed or on an error.
bool compress_decoder_feed(CompressStreamDecoder* decoder) {
    uint8_t* buffer = decoder->decode_buffer;
    size_t& buffered = decoder->decode_buffer_position;
    if(!decoder->input_ended && buffered < decoder->decode_buffer_size) {
        int32_t got = decoder->read_cb(
            decoder->read_context, buffer + buffered, decoder->decode_buffer_size - buffered);
        if(got < 0) return false;
        // Remembered so that the callback is not called again after the end; bytes still buffered
        // are fed first.
        if(got == 0) decoder->input_ended = true;
        buffered += static_cast<size_t>(got);
    }
    if(buffered == 0) return false;

    while(buffered > 0) {
        size_t sunk = 0;
        HSD_sink_res res = heatshrink_decoder_sink(decoder->decoder, buffer, buffered, &sunk);
        if(res < 0) return false;
        // The decoder may take only part of the buffer. If 60 of 100 bytes are sunk, the other 40
        // move to the front, and the next callback read appends behind them.
        memmove(buffer, buffer + sunk, buffered - sunk);
        buffered -= sunk;
        // A full decoder must be polled before it takes more, so the rest waits for the next feed;
        // stopping at 0 sunk bytes prevents an endless loop.
        if(res == HSDR_SINK_FULL || sunk == 0) break;
    }
    return true;
}

} // namespace

bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    tavo_check(decoder && (out || size == 0));
    size_t done = 0;
    while(true) {
        // Polling comes first because the decoder may still hold output from input sunk during an
        // earlier read. A size of 0 succeeds without touching the input.
        if(!compress_decoder_poll(decoder, out, size, &done)) return false;
        if(done == size) break;
        if(!compress_decoder_feed(decoder)) return false;
    }
    // Counted only on success. After a failed read some bytes may already be in `out` and gone
    // from the decoder, so the position no longer matches it until a rewind.
    decoder->stream_position += size;
    return true;
}

bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
    tavo_check(decoder);
    tavo_check(position >= decoder->stream_position);
    if(position == decoder->stream_position) return true;

    uint8_t* scratch = static_cast<uint8_t*>(malloc(decoder->decode_buffer_size));
    bool ok = true;
    // Each successful read advances stream_position, which ends the loop. With a 16384-byte
    // buffer, going from 0 to 40000 takes steps of 16384, 16384 and 7232.
    while(ok && decoder->stream_position < position) {
        size_t step = position - decoder->stream_position;
        if(step > decoder->decode_buffer_size) step = decoder->decode_buffer_size;
        ok = compress_stream_decoder_read(decoder, scratch, step);
    }
    free(scratch);
    return ok;
}

bool compress_stream_decoder_rewind(CompressStreamDecoder* decoder) {
    tavo_check(decoder);
    heatshrink_decoder_reset(decoder->decoder);
    decoder->stream_position = 0;
    // Buffered compressed bytes belong to the old input position and are dropped. The caller must
    // put the input back at the first compressed byte before the next read, as the callback is not
    // told of the rewind.
    decoder->decode_buffer_position = 0;
    decoder->input_ended = false;
    return true;
}
