// Image sources: descriptors in memory, LVGL binary images and PNG files through the file system.
// Every decode is bounded by a size cap and by the largest free heap block, and fails cleanly.
#include <cstring>

#include <spng.h>

#include "lv_private.h"

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Pixel data starts at this offset. header_from_bytes takes its fields from the first 10 bytes,
// and file_decode seeks here before it reads the pixels.
constexpr uint32_t BIN_HEADER_SIZE = 12;

bool cf_supported(uint32_t cf) {
    switch(cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_XRGB8888:
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: return true;
        default: return false;
    }
}

// Bytes of pixel data (with the palette of indexed formats) an image header describes.
uint64_t data_size_of(const lv_image_header_t& h) {
    // An I1 image carries two palette entries of 4 bytes ahead of its rows: with stride 2 and
    // height 16 it needs 8 + 32 = 40 bytes. The product is taken in 64 bits so that it cannot wrap
    // before it is compared with a limit.
    uint64_t palette = h.cf == LV_COLOR_FORMAT_I1 ? 2 * 4 : 0;
    return palette + (uint64_t)h.stride * h.h;
}

bool header_valid(const lv_image_header_t& h) {
    if(h.magic != LV_IMAGE_HEADER_MAGIC || !cf_supported(h.cf) || (h.flags & LV_IMAGE_FLAGS_COMPRESSED)) return false;
    if(h.w == 0 || h.h == 0) return false;
    // A larger stride is accepted as row padding; a smaller one would let rows of w pixels run
    // past the size that data_size_of computes.
    return h.stride >= lv_draw_buf_width_to_stride(h.w, (lv_color_format_t)h.cf);
}

lv_image_header_t header_from_bytes(const uint8_t* b) {
    lv_image_header_t h{};
    h.magic = b[0];
    h.cf = b[1];
    h.flags = (uint32_t)(b[2] | (b[3] << 8));
    h.w = (uint32_t)(b[4] | (b[5] << 8));
    h.h = (uint32_t)(b[6] | (b[7] << 8));
    h.stride = (uint32_t)(b[8] | (b[9] << 8));
    return h;
}

uint32_t be32(const uint8_t* b) {
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

// Holds the file open for the lifetime of the object, so every return path of the callers closes
// it. Callers check `open` before they use the other methods.
struct File {
    lv_fs_file_t f{};
    bool open = false;
    explicit File(const char* path) { open = lv_fs_open(&f, path, LV_FS_MODE_RD) == LV_FS_RES_OK; }
    ~File() {
        if(open) lv_fs_close(&f);
    }
    // A short read counts as a failure, so after true the buffer holds exactly n fresh bytes.
    bool read(void* buf, uint32_t n) {
        uint32_t br = 0;
        return lv_fs_read(&f, buf, n, &br) == LV_FS_RES_OK && br == n;
    }
    // Leaves the position at the start of the file. file_decode relies on this when it reads a
    // whole PNG after file_info has already consumed the first bytes.
    bool size(uint32_t* out) {
        if(lv_fs_seek(&f, 0, LV_FS_SEEK_END) != LV_FS_RES_OK || lv_fs_tell(&f, out) != LV_FS_RES_OK) return false;
        return lv_fs_seek(&f, 0, LV_FS_SEEK_SET) == LV_FS_RES_OK;
    }
};

// What a file holds, from its first bytes.
bool file_info(File& file, lv_image_header_t* h, bool* png) {
    // 24 bytes reach the end of the PNG size fields: signature 8, chunk length 4, "IHDR" 4, width
    // 4, height 4. The first 12 are read alone, since they are all that an LVGL binary image
    // needs.
    uint8_t head[24];
    if(!file.read(head, BIN_HEADER_SIZE)) return false;
    if(memcmp(head, PNG_SIGNATURE, 8) == 0) {
        if(!file.read(head + BIN_HEADER_SIZE, sizeof(head) - BIN_HEADER_SIZE) || memcmp(head + 12, "IHDR", 4) != 0)
            return false;
        uint32_t w = be32(head + 16), hh = be32(head + 20);
        if(w == 0 || hh == 0 || w > 0xFFFF || hh > 0xFFFF) return false;
        *h = lv_image_header_t{};
        h->magic = LV_IMAGE_HEADER_MAGIC;
        h->cf = LV_COLOR_FORMAT_ARGB8888;
        h->w = w;
        h->h = hh;
        h->stride = w * 4;
        *png = true;
        return true;
    }
    *h = header_from_bytes(head);
    *png = false;
    return header_valid(*h);
}

void* spng_malloc(size_t n) { return lv_malloc(n); }
void* spng_realloc(void* p, size_t n) { return lv_realloc(p, n); }
void* spng_calloc(size_t n, size_t s) {
    // The product is checked here because lv_malloc_zeroed takes a single size; a wrapped product
    // would yield a block far smaller than requested.
    if(s != 0 && n > SIZE_MAX / s) return nullptr;
    return lv_malloc_zeroed(n * s);
}
void spng_free(void* p) { lv_free(p); }

// Returns an lv_malloc buffer that the caller must free, or null. The header is written only on
// success.
uint8_t* png_decode(const uint8_t* data, uint32_t size, lv_image_header_t* h) {
    spng_alloc alloc{spng_malloc, spng_realloc, spng_calloc, spng_free};
    spng_ctx* ctx = spng_ctx_new2(&alloc, 0);
    if(ctx == nullptr) return nullptr;
    uint8_t* out = nullptr;
    spng_ihdr ihdr{};
    size_t out_size = 0;
    // The chain stops at the first failing step, and `out` then stays null. The limits are set
    // before libspng sees the data, and the size it reports must equal the 64-bit width * height *
    // 4 before the heap check and the allocation.
    bool ok = spng_set_image_limits(ctx, 0xFFFF, 0xFFFF) == 0 &&
              spng_set_chunk_limits(ctx, LV_IMAGE_DECODE_MAX_BYTES, LV_IMAGE_DECODE_MAX_BYTES) == 0 &&
              spng_set_png_buffer(ctx, data, size) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
              spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &out_size) == 0 &&
              out_size == (uint64_t)ihdr.width * ihdr.height * 4 && lv_image_alloc_allowed(out_size);
    if(ok) out = (uint8_t*)lv_malloc(out_size);
    if(out && spng_decode_image(ctx, out, out_size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
        lv_free(out);
        out = nullptr;
    }
    spng_ctx_free(ctx);
    if(out == nullptr) return nullptr;
    // libspng writes R, G, B, A, while ARGB8888 lies in memory as B, G, R, A. Bytes 10 20 30 FF
    // become 30 20 10 FF.
    for(size_t i = 0; i < out_size; i += 4) {
        uint8_t r = out[i];
        out[i] = out[i + 2];
        out[i + 2] = r;
    }
    *h = lv_image_header_t{};
    h->magic = LV_IMAGE_HEADER_MAGIC;
    h->cf = LV_COLOR_FORMAT_ARGB8888;
    h->w = ihdr.width;
    h->h = ihdr.height;
    h->stride = ihdr.width * 4;
    return out;
}

bool file_decode(const char* path, lv_image_decoded_t* out) {
    File file(path);
    if(!file.open) return false;
    lv_image_header_t h;
    bool png;
    uint32_t fsize;
    if(!file_info(file, &h, &png) || !file.size(&fsize)) return false;
    if(png) {
        if(!lv_image_alloc_allowed(fsize)) return false;
        auto* raw = (uint8_t*)lv_malloc(fsize);
        if(raw == nullptr) return false;
        // size() has rewound the file, so this reads from byte 0. png_decode replaces the header
        // taken from the first bytes with the one of the decoded image, and the compressed copy is
        // freed whatever the outcome.
        uint8_t* px = file.read(raw, fsize) ? png_decode(raw, fsize, &h) : nullptr;
        lv_free(raw);
        if(px == nullptr) return false;
        *out = lv_image_decoded_t{h, px, (uint32_t)(h.stride * h.h), px};
        return true;
    }
    uint64_t need = data_size_of(h);
    // Trailing bytes are tolerated, missing ones are not: an L8 image of stride 10 and height 10
    // needs a file of at least 12 + 100 bytes.
    if(fsize < BIN_HEADER_SIZE + need || !lv_image_alloc_allowed(need)) return false;
    auto* px = (uint8_t*)lv_malloc((size_t)need);
    if(px == nullptr) return false;
    if(lv_fs_seek(&file.f, BIN_HEADER_SIZE, LV_FS_SEEK_SET) != LV_FS_RES_OK || !file.read(px, (uint32_t)need)) {
        lv_free(px);
        return false;
    }
    *out = lv_image_decoded_t{h, px, (uint32_t)need, px};
    return true;
}

}  // namespace

// Zero bytes are refused as well. The heap is measured on each call, so the answer holds only
// until the next allocation.
bool lv_image_alloc_allowed(uint64_t bytes) {
    if(bytes == 0 || bytes > LV_IMAGE_DECODE_MAX_BYTES) return false;
    lv_mem_monitor_t mon;
    lv_mem_monitor(&mon);
    return bytes <= mon.free_biggest_size;
}

// Decides by the first byte alone: a path starts with a printable character, a symbol with a byte
// from 0x80 up, and what is left is taken for a descriptor, whose header begins with the magic.
lv_image_src_t lv_image_src_get_type(const void* src) {
    if(src == nullptr) return LV_IMAGE_SRC_UNKNOWN;
    auto b = *(const uint8_t*)src;
    if(b >= 0x20 && b <= 0x7F) return LV_IMAGE_SRC_FILE;
    if(b >= 0x80) return LV_IMAGE_SRC_SYMBOL;
    return LV_IMAGE_SRC_VARIABLE;
}

lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header) {
    switch(lv_image_src_get_type(src)) {
        case LV_IMAGE_SRC_VARIABLE: {
            auto* dsc = (const lv_image_dsc_t*)src;
            if(!header_valid(dsc->header) || dsc->data == nullptr || dsc->data_size < data_size_of(dsc->header))
                return LV_RESULT_INVALID;
            *header = dsc->header;
            return LV_RESULT_OK;
        }
        case LV_IMAGE_SRC_FILE: {
            File file((const char*)src);
            bool png;
            // file_info may fill the header before it finds it invalid, so callers use it only
            // after LV_RESULT_OK.
            if(!file.open || !file_info(file, header, &png)) return LV_RESULT_INVALID;
            // Refuse at once what could never be decoded, so the caller can show its placeholder.
            return lv_image_alloc_allowed(data_size_of(*header)) ? LV_RESULT_OK : LV_RESULT_INVALID;
        }
        default: return LV_RESULT_INVALID;
    }
}

bool lv_image_decode_open(const void* src, lv_image_decoded_t* out) {
    memset(out, 0, sizeof(*out));
    switch(lv_image_src_get_type(src)) {
        case LV_IMAGE_SRC_VARIABLE: {
            auto* dsc = (const lv_image_dsc_t*)src;
            if(!header_valid(dsc->header) || dsc->data == nullptr || dsc->data_size < data_size_of(dsc->header))
                return false;
            *out = lv_image_decoded_t{dsc->header, dsc->data, dsc->data_size, nullptr};
            return true;
        }
        case LV_IMAGE_SRC_FILE: return file_decode((const char*)src, out);
        default: return false;
    }
}

void lv_image_decode_close(lv_image_decoded_t* dec) {
    lv_free(dec->owned);
    dec->owned = nullptr;
}
