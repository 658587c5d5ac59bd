#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <storage.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A byte stream with a position behind a table of operations; positions and sizes are 32-bit.
 * Every implementation's record starts with a Stream. */
typedef struct Stream Stream;

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

/* Writes the bytes to insert at the stream's position; false aborts the edit. */
typedef bool (*StreamWriteCB)(Stream* stream, const void* ctx);

typedef struct {
    void (*free)(Stream* stream);
    bool (*eof)(Stream* stream);
    void (*clean)(Stream* stream);
    bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream* stream);
    size_t (*size)(Stream* stream);
    size_t (*write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*read)(Stream* stream, uint8_t* data, size_t size);
    bool (*delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx);
} StreamVTable;

struct Stream {
    const StreamVTable* vtable;
};

/* NULL streams are fatal. */
void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
void stream_clean(Stream* stream);
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
/* Replaces delete_size bytes at the position (fewer at the end) by what write_callback (or
 * NULL) writes; the position ends after the inserted bytes. */
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx);
bool stream_rewind(Stream* stream);
/* Copies through one 512-byte buffer; the bytes that went through whole. */
size_t stream_copy(Stream* from, Stream* to, size_t size);
/* Both rewound, then the whole source. */
size_t stream_copy_full(Stream* from, Stream* to);

/* A stream over a storage file; a seek outside 0..size fails but moves to the nearer end.
 * Delete-and-insert rewrites the file through a scratch file "/ext/.scratch[N].pad" and needs
 * the file open for reading and writing. */
Stream* file_stream_alloc(Storage* storage);
/* Waits while the path is open elsewhere. */
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
FS_Error file_stream_get_error(Stream* stream);

#ifdef __cplusplus
}
#endif
