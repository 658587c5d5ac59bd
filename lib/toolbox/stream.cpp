/*
 * Forwards each stream call through the table of operations in the stream's record and implements
 * that table once, for storage files. An edit in the middle builds the new content in a scratch
 * stream and then copies it back over the file. The scratch is itself a file stream, so the edit
 * uses the same public calls on both sides. A file stream is allocated, opened, used and then
 * released through stream_free, which also frees its storage file.
 */
#include "stream.h"

#include <stdlib.h>

#include <algorithm>

#include <tavo_crash.h>
#include <tavo_log.h>
#include <tavo_string.h>

#define TAG "FileStream"

namespace {

constexpr size_t stream_copy_buffer_size = 512;

struct FileStream {
    Stream stream_base;
    Storage* storage;
    File* file;
};

// Declared ahead of its definition because the type check needs its address while the table itself
// names the functions that make the check.
extern const StreamVTable file_stream_vtable;

// The table's address serves as the type tag, so a stream of another kind stops here. The cast
// holds because stream_base is the first member.
FileStream* file_stream_of(Stream* stream) {
    tavo_check(stream && stream->vtable == &file_stream_vtable);
    return reinterpret_cast<FileStream*>(stream);
}

void file_stream_free(Stream* stream) {
    FileStream* file_stream = file_stream_of(stream);
    storage_file_free(file_stream->file);
    free(file_stream);
}

bool file_stream_eof(Stream* stream) {
    return storage_file_eof(file_stream_of(stream)->file);
}

// The truncation takes no length, so the file is moved to 0 first.
void file_stream_clean(Stream* stream) {
    File* file = file_stream_of(stream)->file;
    storage_file_seek(file, 0, true);
    storage_file_truncate(file);
}

size_t file_stream_tell(Stream* stream) {
    return static_cast<uint32_t>(storage_file_tell(file_stream_of(stream)->file));
}

size_t file_stream_size(Stream* stream) {
    return static_cast<uint32_t>(storage_file_size(file_stream_of(stream)->file));
}

size_t file_stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(storage_file_write(file_stream_of(stream)->file, data, size));
}

size_t file_stream_read(Stream* stream, uint8_t* data, size_t size) {
    return static_cast<uint32_t>(storage_file_read(file_stream_of(stream)->file, data, size));
}

// The position never leaves 0..size: a target outside moves to the nearer end and fails.
bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    File* file = file_stream_of(stream)->file;
    // 64-bit arithmetic keeps size + offset from wrapping: size 10 with offset -12 gives -2, which
    // goes to 0 and fails. An offset type outside the enum keeps -1 and ends the same way.
    const int64_t position = file_stream_tell(stream);
    const int64_t size = file_stream_size(stream);
    int64_t target = -1;
    switch(offset_type) {
    case StreamOffsetFromStart: target = offset; break;
    case StreamOffsetFromEnd: target = size + offset; break;
    case StreamOffsetFromCurrent: target = position + offset; break;
    }
    if(target < 0) {
        storage_file_seek(file, 0, true);
        return false;
    }
    if(target > size) {
        storage_file_seek(file, static_cast<uint32_t>(size), true);
        return false;
    }
    return storage_file_seek(file, static_cast<uint32_t>(target), true);
}

// Steps 3 to 8 of the edit, into the open scratch stream. `overwritten` tells whether the
// stream's own content was touched, after which the scratch holds the only good copy.
bool file_stream_splice(Stream* stream, Stream* scratch, size_t delete_size, StreamWriteCB write_callback,
    const void* ctx, bool* overwritten) {
    const size_t position = stream_tell(stream);
    const size_t size = stream_size(stream);
    // Size 10, position 4 and delete_size 3 give deleted 3 and kept 3; delete_size 50 gives
    // deleted 6 and kept 0.
    const size_t deleted = std::min(delete_size, size - position);
    const size_t kept = size - position - deleted;

    // After this copy both streams stand at position, which is where the callback inserts and from
    // where the deleted bytes are skipped.
    if(!stream_rewind(stream) || stream_copy(stream, scratch, position) != position) return false;
    if(write_callback && !write_callback(scratch, ctx)) return false;
    const size_t new_position = stream_tell(scratch);
    if(!stream_seek(stream, static_cast<int32_t>(deleted), StreamOffsetFromCurrent)) return false;
    if(stream_copy(stream, scratch, kept) != kept) return false;

    *overwritten = true;
    const size_t new_size = stream_size(scratch);
    if(stream_copy_full(scratch, stream) != new_size) return false;
    // The copy back ends at new_size; when the content shrank, old bytes still follow and are cut
    // off here.
    if(!storage_file_truncate(file_stream_of(stream)->file)) return false;
    *overwritten = false;
    // The content is complete by now, so a failed seek reports false without keeping the scratch.
    return stream_seek(stream, static_cast<int32_t>(new_position), StreamOffsetFromStart);
}

bool file_stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx) {
    FileStream* file_stream = file_stream_of(stream);
    TavoString* name = tavo_string_alloc();
    storage_get_next_filename(file_stream->storage, "/ext", ".scratch", ".pad", name, 255);
    TavoString* scratch_path = tavo_string_alloc_printf("/ext/%s.pad", tavo_string_get_cstr(name));
    const char* path = tavo_string_get_cstr(scratch_path);

    Stream* scratch = file_stream_alloc(file_stream->storage);
    // Creating fails on an existing file, so created also means that the file is ours to remove.
    const bool created = file_stream_open(scratch, path, FSAM_READ_WRITE, FSOM_CREATE_NEW);
    bool overwritten = false;
    const bool result =
        created && file_stream_splice(stream, scratch, delete_size, write_callback, ctx, &overwritten);
    stream_free(scratch);
    // Only a scratch file of our own goes; after a failed copy back it holds the good content.
    if(overwritten) {
        TAVO_LOG_E(TAG, "Copy back failed, content kept in %s", path);
    } else if(created) {
        storage_common_remove(file_stream->storage, path);
    }
    // path points into this string, so it goes only after the last use of path.
    tavo_string_free(scratch_path);
    tavo_string_free(name);
    return result;
}

// Filled by position, so the order must follow the fields of StreamVTable.
const StreamVTable file_stream_vtable = {
    file_stream_free,
    file_stream_eof,
    file_stream_clean,
    file_stream_seek,
    file_stream_tell,
    file_stream_size,
    file_stream_write,
    file_stream_read,
    file_stream_delete_and_insert,
};

const StreamVTable* vtable_of(Stream* stream) {
    tavo_check(stream);
    return stream->vtable;
}

} // namespace

void stream_free(Stream* stream) {
    vtable_of(stream)->free(stream);
}

bool stream_eof(Stream* stream) {
    return vtable_of(stream)->eof(stream);
}

void stream_clean(Stream* stream) {
    vtable_of(stream)->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    return vtable_of(stream)->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    return vtable_of(stream)->tell(stream);
}

size_t stream_size(Stream* stream) {
    return vtable_of(stream)->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return vtable_of(stream)->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    return vtable_of(stream)->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx) {
    return vtable_of(stream)->delete_and_insert(stream, delete_size, write_callback, ctx);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

// Only chunks read and written whole are counted: 1300 bytes go as 512, 512 and 276, and a source
// that ends after 1100 returns 1024, although the positions may have moved further.
size_t stream_copy(Stream* from, Stream* to, size_t size) {
    tavo_check(from && to);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(stream_copy_buffer_size));
    size_t copied = 0;
    while(copied < size) {
        const size_t chunk = std::min(stream_copy_buffer_size, size - copied);
        if(stream_read(from, buffer, chunk) != chunk) break;
        if(stream_write(to, buffer, chunk) != chunk) break;
        copied += chunk;
    }
    free(buffer);
    return copied;
}

// A failed rewind gives 0, as an empty source does, so the result is to be compared with the
// source's size.
size_t stream_copy_full(Stream* from, Stream* to) {
    tavo_check(from && to);
    if(!stream_rewind(from) || !stream_rewind(to)) return 0;
    return stream_copy(from, to, stream_size(from));
}

Stream* file_stream_alloc(Storage* storage) {
    tavo_check(storage);
    FileStream* file_stream = static_cast<FileStream*>(malloc(sizeof(FileStream)));
    file_stream->stream_base.vtable = &file_stream_vtable;
    file_stream->storage = storage;
    file_stream->file = storage_file_alloc(storage);
    return &file_stream->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return storage_file_open(file_stream_of(stream)->file, path, access_mode, open_mode);
}

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(file_stream_of(stream)->file);
}
