// The tar format is libarchive's (a host library, called through its C API); the bytes come
// from the card through the four operations below, and .ths archives through the streaming
// heatshrink decoder. libarchive takes an archive that ends at an entry boundary as complete:
// the end record is checked here.
#include "tar_archive.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include <archive.h>
#include <archive_entry.h>

#include <tavo_crash.h>
#include <tavo_kernel.h>
#include <tavo_log.h>

#include "compress.h"
#include "path.h"

#define TAG "TarArch"

namespace {

constexpr size_t tar_record_size = 512;
constexpr size_t tar_io_block_size = 0x4000;     // what the tar reader pulls at a time
constexpr size_t tar_extract_buffer_size = 0x4000;
// Ten tries have nine pauses between them, so a target that stays blocked costs 225 ms plus the
// time of the attempts.
constexpr int tar_open_tries = 10;
constexpr uint32_t tar_open_retry_ms = 25;

enum : int32_t {
    TarIoSuccess = 0,
    TarIoReadFail = -3,
    TarIoWriteFail = -4,
    TarIoSeekFail = -5,
};

// The bytes behind the tar reader or writer: a count (0 at the end) or a TarIo failure.
struct TarIoOps {
    int32_t (*read)(void* stream, uint8_t* data, size_t size);
    int32_t (*write)(void* stream, const uint8_t* data, size_t size);
    int32_t (*seek)(void* stream, uint32_t position);
    int32_t (*close)(void* stream);
};

// libarchive gets the address of this record as its client pointer, for reading and for writing,
// so the record must stay in place while either is active. It owns the stream while is_open is
// set.
struct TarReader {
    const TarIoOps* ops;
    void* stream;
    struct archive* writer; // mode 'w' only; a reader lives for one unpacking
    uint8_t* block;
    uint64_t delivered;     // bytes handed to libarchive since the start
    bool is_open;
};

// Owned by the TarReader it is opened for and freed by tar_heatshrink_file_close. The File is
// borrowed from the archive: it is closed with this record but freed by tar_archive_free. The
// config sits beside the decoder that is given its address.
struct HeatshrinkStream {
    CompressConfigHeatshrink heatshrink_config;
    File* stream;
    CompressStreamDecoder* decoder;
};

} // namespace

struct TarArchive {
    Storage* storage;
    File* stream;
    TavoString* path; // the archive's own path: unpacking never writes over it
    TarReader tar;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
};

namespace {

struct TarArchiveDirectoryOpParams {
    TarArchive* archive;
    const char* work_dir;
    TarArchiveNameConverter converter;
};

// ---------------------------------------------------------------- plain files

int32_t tar_storage_file_read(void* stream, uint8_t* data, size_t size) {
    File* file = static_cast<File*>(stream);
    // A short count is normal at the end of the file, so the file's error state decides, not the
    // count.
    const size_t got = storage_file_read(file, data, size);
    return storage_file_get_error(file) == FSE_OK ? static_cast<int32_t>(got) : TarIoReadFail;
}

// A short write, such as on a full card, is a failure: the caller gets size or TarIoWriteFail,
// nothing between.
int32_t tar_storage_file_write(void* stream, const uint8_t* data, size_t size) {
    return storage_file_write(static_cast<File*>(stream), data, size) == size ? static_cast<int32_t>(size)
                                                                                : TarIoWriteFail;
}

int32_t tar_storage_file_seek(void* stream, uint32_t position) {
    return storage_file_seek(static_cast<File*>(stream), position, true) ? TarIoSuccess : TarIoSeekFail;
}

int32_t tar_storage_file_close(void* stream) {
    storage_file_close(static_cast<File*>(stream));
    return TarIoSuccess;
}

constexpr TarIoOps filesystem_ops = {
    tar_storage_file_read, tar_storage_file_write, tar_storage_file_seek, tar_storage_file_close};

// ---------------------------------------------------------------- .ths files

int32_t heatshrink_input_read(void* context, uint8_t* buffer, size_t size) {
    File* file = static_cast<HeatshrinkStream*>(context)->stream;
    const size_t got = storage_file_read(file, buffer, size);
    return storage_file_get_error(file) == FSE_OK ? static_cast<int32_t>(got) : -1;
}

// Whole tar records: the decoder delivers exact counts, and a record it cannot deliver is the
// end of the stream (a cut inside a record shows up as a truncated archive).
int32_t tar_heatshrink_file_read(void* stream, uint8_t* data, size_t size) {
    CompressStreamDecoder* decoder = static_cast<HeatshrinkStream*>(stream)->decoder;
    size_t got = 0;
    // A full request of 0x4000 bytes takes 32 records. A size that is no multiple of 512 is
    // rounded down, so a request below one record would read as the end.
    while(got + tar_record_size <= size && compress_stream_decoder_read(decoder, data + got, tar_record_size)) {
        got += tar_record_size;
    }
    return static_cast<int32_t>(got);
}

// Forward, or back to the start only.
int32_t tar_heatshrink_file_seek(void* stream, uint32_t position) {
    HeatshrinkStream* heatshrink = static_cast<HeatshrinkStream*>(stream);
    if(position == 0) {
        // The decoder pulls its input from wherever the file stands, so the file goes back to the
        // first byte after the header before the decoder restarts.
        if(!storage_file_seek(heatshrink->stream, HEATSHRINK_STREAM_HEADER_SIZE, true)) return TarIoSeekFail;
        return compress_stream_decoder_rewind(heatshrink->decoder) ? TarIoSuccess : TarIoSeekFail;
    }
    return compress_stream_decoder_seek(heatshrink->decoder, position) ? TarIoSuccess : TarIoSeekFail;
}

int32_t tar_heatshrink_file_close(void* stream) {
    HeatshrinkStream* heatshrink = static_cast<HeatshrinkStream*>(stream);
    // The decoder goes first because its input callback uses both the file and this record.
    compress_stream_decoder_free(heatshrink->decoder);
    storage_file_close(heatshrink->stream);
    free(heatshrink);
    return TarIoSuccess;
}

constexpr TarIoOps heatshrink_ops = {
    tar_heatshrink_file_read, nullptr, tar_heatshrink_file_seek, tar_heatshrink_file_close};

// ---------------------------------------------------------------- libarchive glue

void tar_reader_init(TarReader* tar, const TarIoOps* ops, void* stream) {
    tar->ops = ops;
    tar->stream = stream;
    tar->delivered = 0;
    tar->is_open = true;
}

la_ssize_t tar_reader_read(struct archive* reader, void* client, const void** buffer) {
    TarReader* tar = static_cast<TarReader*>(client);
    const int32_t got = tar->ops->read(tar->stream, tar->block, tar_io_block_size);
    if(got < 0) {
        archive_set_error(reader, EIO, "read failed");
        return ARCHIVE_FATAL;
    }
    *buffer = tar->block;
    // A count of 0 tells libarchive that the input has ended. The total feeds
    // tar_reader_at_end_record.
    tar->delivered += static_cast<uint64_t>(got);
    return got;
}

la_ssize_t tar_writer_write(struct archive* writer, void* client, const void* buffer, size_t size) {
    TarReader* tar = static_cast<TarReader*>(client);
    if(tar->ops->write(tar->stream, static_cast<const uint8_t*>(buffer), size) < 0) {
        archive_set_error(writer, EIO, "write failed");
        return ARCHIVE_FATAL;
    }
    return static_cast<la_ssize_t>(size);
}

bool tar_writer_open(TarReader* tar) {
    // The writer is stored before it is opened, so after a failure tar_reader_close can still free
    // it.
    tar->writer = archive_write_new();
    archive_write_set_format_pax_restricted(tar->writer);
    // One byte in the last block means that the output is not padded to a full block.
    archive_write_set_bytes_in_last_block(tar->writer, 1);
    return archive_write_open(tar->writer, tar, nullptr, tar_writer_write, nullptr) == ARCHIVE_OK;
}

void tar_reader_close(TarReader* tar) {
    // libarchive writes the end of the archive while closing, through tar_writer_write, so the
    // writer must be closed before the stream. Clearing writer and is_open makes a second call do
    // nothing.
    if(tar->writer) {
        archive_write_close(tar->writer);
        archive_write_free(tar->writer);
        tar->writer = nullptr;
    }
    if(tar->is_open) tar->ops->close(tar->stream);
    tar->is_open = false;
}

// libarchive's end of archive counts only when a whole record followed the last entry (it
// returns the end for a zero record and for a stream that simply stops between entries).
bool tar_reader_at_end_record(struct archive* reader, const TarReader* tar) {
    // With one plain entry of 100 bytes the header takes 0..511 and the padded data 512..1023, so
    // the next header is looked for at 1024 and the end counts once 1536 bytes were delivered.
    const int64_t header = archive_read_header_position(reader);
    return header >= 0 && tar->delivered >= static_cast<uint64_t>(header) + tar_record_size;
}

// ---------------------------------------------------------------- unpacking

bool tar_name_climbs(std::string_view name) {
    size_t start = 0;
    while(start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if(end == std::string_view::npos) end = name.size();
        if(name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// side is the file created; path only names it in the log. Each failed try closes the File before
// it is used again.
bool tar_archive_open_target(File* file, const char* side, const char* path) {
    for(int tries_left = tar_open_tries; tries_left > 0;) {
        if(storage_file_open(file, side, FSAM_WRITE, FSOM_CREATE_ALWAYS)) return true;
        tries_left--;
        TAVO_LOG_W(TAG, "Failed to open '%s', reties: %d", path, tries_left);
        storage_file_close(file);
        if(tries_left > 0) tavo_delay_ms(tar_open_retry_ms);
    }
    return false;
}

// The data goes to a side name that takes the target's name once complete: a cut leaves the
// target as it was or whole.
bool tar_archive_extract_file(TarArchive* archive, struct archive* reader, const char* path, int64_t size) {
    TavoString* side_path = tavo_string_alloc_printf("%s" STORAGE_PART_SUFFIX, path);
    const char* side = tavo_string_get_cstr(side_path);
    File* file = storage_file_alloc(archive->storage);
    bool opened = tar_archive_open_target(file, side, path);
    bool ok = opened;
    if(!opened) TAVO_LOG_E(TAG, "'%s': cannot be created", path);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(tar_extract_buffer_size));
    int64_t written = 0;
    while(ok) {
        const la_ssize_t got = archive_read_data(reader, buffer, tar_extract_buffer_size);
        // 0 is the end of the entry's data, reached at once for an empty file, which is still
        // created.
        if(got == 0) break;
        if(got < 0) {
            const char* error = archive_error_string(reader);
            TAVO_LOG_E(TAG, "'%s': %s", path, error ? error : "read failed");
            ok = false;
        } else if(storage_file_write(file, buffer, static_cast<size_t>(got)) != static_cast<size_t>(got)) {
            TAVO_LOG_E(TAG, "'%s': write failed: %s", path, storage_error_get_desc(storage_file_get_error(file)));
            ok = false;
        }
        written += got;
    }
    free(buffer);
    if(ok && written != size) {
        TAVO_LOG_E(TAG, "'%s': archive ends inside its data", path);
        ok = false;
    }
    // The close stands left of && so that it runs after a failure too, and its own failure fails
    // the file. It comes before the side name replaces the target, so only a closed file takes
    // that name.
    if(storage_file_is_open(file)) ok = storage_file_close(file) && ok;
    storage_file_free(file);
    if(ok) {
        const FS_Error error = storage_common_replace(archive->storage, side, path);
        if(error != FSE_OK) TAVO_LOG_E(TAG, "'%s': %s", path, storage_error_get_desc(error));
        ok = error == FSE_OK;
    }
    // Never leave part of a file behind.
    if(!ok && opened) storage_simply_remove(archive->storage, side);
    tavo_string_free(side_path);
    return ok;
}

// A regular file under its converted name, unless that is the archive being read.
bool tar_archive_unpack_file(TarArchiveDirectoryOpParams* params, struct archive* reader, TavoString* name,
    int64_t size) {
    TarArchive* archive = params->archive;
    TAVO_LOG_D(TAG, "Extracting %u bytes to '%s'", static_cast<unsigned>(size), tavo_string_get_cstr(name));
    // The converter may change the name, so the path, and the comparison with the archive's own
    // path, are made from its result.
    if(params->converter) params->converter(name);
    TavoString* path = tavo_string_alloc();
    path_concat(params->work_dir, tavo_string_get_cstr(name), path);
    bool ok = true;
    if(storage_common_equivalent_path(archive->storage, tavo_string_get_cstr(path), tavo_string_get_cstr(archive->path))) {
        // Skipping counts as success; libarchive passes over the unread data when the next header
        // is read.
        TAVO_LOG_W(TAG, "not extracting the archive itself \"%s\"", tavo_string_get_cstr(path));
    } else {
        ok = tar_archive_extract_file(archive, reader, tavo_string_get_cstr(path), size);
    }
    tavo_string_free(path);
    return ok;
}

// "./a" and "././a" are "a"; the folder "." itself becomes empty.
std::string_view tar_name_plain(std::string_view name) {
    // Each round drops "./" and the slashes after it, so ".//a" becomes "a". The result is a view
    // into the given name and lives no longer than that.
    while(name.substr(0, 2) == "./") {
        name.remove_prefix(2);
        while(!name.empty() && name.front() == '/') name.remove_prefix(1);
    }
    if(name == ".") name = {};
    return name;
}

bool tar_name_has_control(std::string_view name) {
    for(const char c : name) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
        // negative and count as control characters.
        if(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// True lets the unpacking go on, also for an entry that was skipped; false ends it.
bool tar_archive_unpack_entry(TarArchiveDirectoryOpParams* params, struct archive* reader, archive_entry* entry) {
    TarArchive* archive = params->archive;
    const char* raw_name = archive_entry_pathname(entry);
    if(!raw_name) {
        TAVO_LOG_E(TAG, "entry without a name");
        return false;
    }
    const mode_t type = archive_entry_filetype(entry);
    const bool is_directory = type == AE_IFDIR;
    // libarchive can give a hard link the type of a regular file, so the link is asked for
    // separately.
    const bool is_file = type == AE_IFREG && !archive_entry_hardlink(entry);

    // The filter comes first and sees the name as stored, so an entry it declines cannot fail the
    // unpacking through the checks below.
    if(archive->unpack_cb && !archive->unpack_cb(raw_name, is_directory, archive->unpack_cb_context)) {
        TAVO_LOG_W(TAG, "filter: skipping entry \"%s\"", raw_name);
        return true;
    }
    if(!is_directory && !is_file) {
        TAVO_LOG_W(TAG, "not extracting unsupported type \"%s\"", raw_name);
        return true;
    }
    if(tar_name_has_control(raw_name)) {
        TAVO_LOG_E(TAG, "refusing entry with control characters in its name");
        return false;
    }
    if(tar_name_climbs(raw_name)) {
        TAVO_LOG_E(TAG, "refusing entry outside the destination \"%s\"", raw_name);
        return false;
    }
    const std::string_view plain = tar_name_plain(raw_name);
    TavoString* name = tavo_string_alloc();
    // An entry named "." leaves a view without data, a null pointer, hence the literal.
    tavo_string_set_str(name, plain.empty() ? "" : plain.data()); // a suffix of the terminated name
    bool ok = true;
    if(is_directory) {
        path_cleanup(name);
        // The destination itself ("/", ".") is there already.
        if(!tavo_string_empty(name)) {
            TavoString* path = tavo_string_alloc();
            path_concat(params->work_dir, tavo_string_get_cstr(name), path);
            ok = storage_simply_mkdir(archive->storage, tavo_string_get_cstr(path));
            if(!ok) TAVO_LOG_E(TAG, "'%s': cannot make the folder", tavo_string_get_cstr(path));
            tavo_string_free(path);
        }
    } else {
        // Sizes from 0 to 4294967295 go on; 4294967296 is refused before a file is created.
        const int64_t size = archive_entry_size(entry);
        if(size < 0 || size > int64_t(UINT32_MAX)) {
            TAVO_LOG_E(TAG, "refusing entry \"%s\" of %lld bytes", raw_name, static_cast<long long>(size));
            ok = false;
        } else {
            ok = tar_archive_unpack_file(params, reader, name, size);
        }
    }
    tavo_string_free(name);
    return ok;
}

} // namespace

TarArchive* tar_archive_alloc(Storage* storage) {
    tavo_check(storage);
    TarArchive* archive = static_cast<TarArchive*>(calloc(1, sizeof(TarArchive)));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    archive->path = tavo_string_alloc();
    return archive;
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    // After a successful open the stream stays open until tar_archive_free, so an archive is
    // opened once.
    tavo_check(archive && path && !archive->tar.is_open);
    tavo_string_set_str(archive->path, path);
    File* file = archive->stream;
    switch(mode) {
    case TarOpenModeRead:
        if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) return false;
        tar_reader_init(&archive->tar, &filesystem_ops, file);
        return true;
    case TarOpenModeWrite:
        if(!storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) return false;
        tar_reader_init(&archive->tar, &filesystem_ops, file);
        if(tar_writer_open(&archive->tar)) return true;
        tar_reader_close(&archive->tar);
        return false;
    case TarOpenModeReadHeatshrink: {
        if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) return false;
        uint8_t header[HEATSHRINK_STREAM_HEADER_SIZE];
        // This read leaves the file right behind the header, where the decoder's input starts. got
        // goes to the parser, so it can tell a file shorter than the header.
        const size_t got = storage_file_read(file, header, sizeof(header));
        CompressConfigHeatshrink config;
        if(!heatshrink_stream_header_parse(header, got, &config)) {
            storage_file_close(file);
            return false;
        }
        HeatshrinkStream* heatshrink = static_cast<HeatshrinkStream*>(malloc(sizeof(HeatshrinkStream)));
        heatshrink->heatshrink_config = config;
        heatshrink->stream = file;
        heatshrink->decoder = compress_stream_decoder_alloc(
            CompressTypeHeatshrink, &heatshrink->heatshrink_config, heatshrink_input_read, heatshrink);
        tar_reader_init(&archive->tar, &heatshrink_ops, heatshrink);
        return true;
    }
    }
    return false;
}

TarOpenMode tar_archive_get_mode_for_path(const char* path) {
    tavo_check(path);
    TavoString* string = tavo_string_alloc_set_str(path);
    char extension[8] = "";
    path_extract_extension(string, extension, sizeof(extension));
    tavo_string_free(string);
    // The match is exact and includes the dot. Other paths, with or without an extension, are read
    // as plain tar; the write mode is never returned.
    return strcmp(extension, ".ths") == 0 ? TarOpenModeReadHeatshrink : TarOpenModeRead;
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
    tavo_check(archive);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    tavo_check(archive && destination);
    TAVO_LOG_I(TAG, "Restoring '%s'", destination);
    TarReader* tar = &archive->tar;
    // is_open is tested first because ops is null until an archive was opened. An archive in write
    // mode is refused. The seek makes each unpacking start at the first entry, so one open archive
    // can be unpacked again.
    if(!tar->is_open || tar->writer || tar->ops->seek(tar->stream, 0) != TarIoSuccess) return false;
    // A total left from an earlier unpacking would let a cut archive pass the end check.
    tar->delivered = 0;
    tar->block = static_cast<uint8_t*>(malloc(tar_io_block_size));

    struct archive* reader = archive_read_new();
    // Only tar is enabled and no compression filter; heatshrink data is decoded below this level,
    // by the read operation.
    archive_read_support_format_tar(reader);
    bool result = false;
    // No close callback is given, so freeing the reader leaves the stream open for the archive.
    if(archive_read_open(reader, tar, nullptr, tar_reader_read, nullptr) == ARCHIVE_OK) {
        TarArchiveDirectoryOpParams params = {archive, destination, converter};
        while(true) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(reader, &entry);
            if(status == ARCHIVE_EOF) {
                // The one place where result can become true: each entry has been handled and the
                // end record seen.
                result = tar_reader_at_end_record(reader, tar);
                if(!result) TAVO_LOG_E(TAG, "Archive ends without its end record");
                break;
            }
            // An entry with a warning is still usable; other codes end the loop with result false.
            if(status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                const char* error = archive_error_string(reader);
                TAVO_LOG_E(TAG, "Bad archive: %s", error ? error : "unknown error");
                break;
            }
            // The first failed entry stops the unpacking; files and folders made before it stay.
            if(!tar_archive_unpack_entry(&params, reader, entry)) break;
        }
    }
    // The reader goes before the block because libarchive was handed pointers into it.
    archive_read_free(reader);
    free(tar->block);
    tar->block = nullptr;
    return result;
}

void tar_archive_free(TarArchive* archive) {
    tavo_check(archive);
    // For an archive in write mode this is where its end is written, so it must come while the
    // File still exists.
    tar_reader_close(&archive->tar);
    storage_file_free(archive->stream);
    tavo_string_free(archive->path);
    free(archive);
}
