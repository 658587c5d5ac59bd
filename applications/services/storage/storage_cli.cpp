/*
 * Carries out the shell's storage command: a subcommand word and a path are parsed from the
 * argument string, looked up in a table, and the matching handler runs with what is left of the
 * arguments. Handlers call the blocking storage functions, print results or error text with
 * printf, and some also read raw bytes from the terminal pipe. The storage record is open just for
 * the time of the handler, so File handles must be freed before the handler returns; FileHandle
 * does this by scope. Unknown subcommands and missing arguments end in the usage text.
 */
#include "storage_cli.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <toolbox/dir_walk.h>
#include <toolbox/md5_calc.h>
#include <toolbox/strint.h>
#include <toolbox/tar_archive.h>

#include "memmgr.h"
#include "power.h"
#include "storage.h"
#include "tavo_hal_nvm.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "tavo_thread.h"

namespace {

// Of these sizes, the write and read buffers are arrays on the handler's stack, so raising them
// costs stack of the calling thread; the chunk buffer of write_chunk comes from the heap.
constexpr size_t write_buffer_size = 512;
constexpr size_t write_chunk_size = 1024;
constexpr size_t read_buffer_size = 128;
// A block size from the shell is outside input: bounded, and allocated only when it fits.
constexpr uint32_t read_chunks_max_block = 64 * 1024;
// Ctrl+C reaches the handlers as a plain byte with value 3. The write command treats it as the end
// of the text, so that byte can't be stored with it; write_chunk counts bytes instead and takes
// any value.
constexpr char key_ctrl_c = 0x03;

// What a handler gets to work with. It owns nothing: storage_command opens and closes the record
// and frees the strings, so no pointer from here may be kept after the handler returns.
struct StorageCliContext {
    Storage* storage;
    PipeSide* pipe;
    // Points into a TavoString of storage_command, which must stay unchanged while the handler
    // runs.
    const char* path;
    // The arguments after subcommand and path. For "copy /ext/a /ext/b" this still holds "/ext/b",
    // which the handler reads itself.
    TavoString* args;
};

typedef void (*StorageCliHandler)(StorageCliContext& cli);

// One row of the command table: the word matched exactly against the subcommand, the text for the
// usage, and the function to run.
struct StorageCliCommand {
    const char* name;
    const char* help;
    StorageCliHandler handler;
};

// Declared ahead because of a cycle: handlers print the usage, the usage walks the table, and the
// table names the handlers.
void storage_cli_print_usage();

void storage_cli_print_error(FS_Error error) {
    printf("Storage error: %s\r\n", storage_error_get_desc(error));
}

// Closes (also after a failed open, which releases the path) and frees.
class FileHandle {
public:
    // The kind is fixed here since files and folders have separate close calls; it must match the
    // open call made later on get().
    FileHandle(Storage* storage, bool directory) : file_(storage_file_alloc(storage)), directory_(directory) {
    }
    ~FileHandle() {
        if(directory_) {
            storage_dir_close(file_);
        } else {
            storage_file_close(file_);
        }
        storage_file_free(file_);
    }
    // A copy would close and free the same File twice.
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    File* get() const {
        return file_;
    }
    // Reads the error kept in the File, so it has to be called right after the failed operation,
    // before another call on the same handle replaces it.
    void print_error() const {
        storage_cli_print_error(storage_file_get_error(file_));
    }

private:
    File* file_;
    bool directory_;
};

// Takes an explicit length because file content may hold zero bytes, at which a printf of a string
// would stop.
void print_bytes(const uint8_t* data, size_t size) {
    tavo_thread_stdout_write(reinterpret_cast<const char*>(data), size);
}

// The next byte from the terminal; false when the connection is gone.
bool receive_byte(PipeSide* pipe, char* byte) {
    return pipe_receive(pipe, byte, 1) == 1;
}

// Waits for y/Y or n/N, ignoring other keys. Yes prints `working`; no prints "Cancelled."; a
// closed connection ends silently.
bool confirmed(PipeSide* pipe, const char* working) {
    // The question was printed without a flush; without this the user could be asked to answer a
    // text still sitting in the buffer.
    fflush(stdout);
    char byte = 0;
    while(receive_byte(pipe, &byte)) {
        if(byte == 'y' || byte == 'Y') {
            printf("%s\r\n", working);
            // The caller now starts a long blocking operation, so the notice has to go out first.
            fflush(stdout);
            return true;
        }
        if(byte == 'n' || byte == 'N') {
            printf("Cancelled.\r\n");
            return false;
        }
    }
    return false;
}

// A whole word of decimal digits, or false.
bool read_uint32(TavoString* args, uint32_t* value) {
    TavoString* word = tavo_string_alloc();
    bool ok = args_read_string_and_trim(args, word);
    char* end = nullptr;
    uint32_t parsed = 0;
    // The end pointer must have reached the terminator: "512" is accepted, while "512k" stops at
    // the "k" and is refused. The output value is written only on success.
    ok = ok && strint_to_uint32(tavo_string_get_cstr(word), &end, &parsed, 10) == StrintParseNoError && end &&
         *end == '\0';
    tavo_string_free(word);
    if(ok) *value = parsed;
    return ok;
}

void print_entry(const char* name, const FileInfo& info) {
    if(file_info_is_dir(&info)) {
        printf("\t[D] %s\r\n", name);
    } else {
        printf("\t[F] %s %" PRIu64 "b\r\n", name, info.size);
    }
}

// Answers for the root "/" by naming the two volumes directly, without opening a folder. With a
// callback, each volume's content follows its name; with null, only the names are printed.
void print_volumes_or(void (*each)(StorageCliContext&, const char*), StorageCliContext& cli) {
    printf("\t[D] bkp\r\n");
    if(each) each(cli, "/bkp");
    printf("\t[D] ext\r\n");
    if(each) each(cli, "/ext");
}

void storage_cli_list(StorageCliContext& cli) {
    if(strcmp(cli.path, "/") == 0) {
        print_volumes_or(nullptr, cli);
        return;
    }
    FileHandle dir(cli.storage, true);
    if(!storage_dir_open(dir.get(), cli.path)) {
        dir.print_error();
        return;
    }
    FileInfo info{};
    char name[256];
    bool any = false;
    while(storage_dir_read(dir.get(), &info, name, sizeof(name))) {
        print_entry(name, info);
        any = true;
    }
    if(!any) printf("\tEmpty\r\n");
}

// Walks one folder recursively and prints entries as they are found, so an error part way, such as
// a tree deeper than STORAGE_MAX_TREE_DEPTH, appears after the entries already listed.
void tree_of(StorageCliContext& cli, const char* path) {
    DirWalk* walk = dir_walk_alloc(cli.storage);
    dir_walk_set_recursive(walk, true);
    TavoString* entry = tavo_string_alloc();
    if(dir_walk_open(walk, path)) {
        FileInfo info{};
        bool any = false;
        DirWalkResult result;
        while((result = dir_walk_read(walk, entry, &info)) == DirWalkOK) {
            print_entry(tavo_string_get_cstr(entry), info);
            any = true;
        }
        // The loop ends for an error as well as at the end of the tree; "Empty" may be printed
        // only for the second, when nothing was found.
        if(result == DirWalkError) {
            storage_cli_print_error(dir_walk_get_error(walk));
        } else if(!any) {
            printf("\tEmpty\r\n");
        }
    } else {
        storage_cli_print_error(dir_walk_get_error(walk));
    }
    dir_walk_close(walk);
    tavo_string_free(entry);
    dir_walk_free(walk);
}

void storage_cli_tree(StorageCliContext& cli) {
    if(strcmp(cli.path, "/") == 0) {
        print_volumes_or(tree_of, cli);
    } else {
        tree_of(cli, cli.path);
    }
}

// The handle is passed unopened together with the path, and the failure comes back through the
// error argument, not from the handle.
void storage_cli_md5(StorageCliContext& cli) {
    FileHandle file(cli.storage, false);
    TavoString* md5 = tavo_string_alloc();
    FS_Error error = FSE_OK;
    if(md5_string_calc_file(file.get(), cli.path, md5, &error)) {
        printf("%s\r\n", tavo_string_get_cstr(md5));
    } else {
        storage_cli_print_error(error);
    }
    tavo_string_free(md5);
}

void storage_cli_stat(StorageCliContext& cli) {
    if(strcmp(cli.path, "/") == 0) {
        printf("Storage\r\n");
        return;
    }
    // A volume itself is described by its space, not as a folder. The comparison is exact, so
    // "/ext/" goes on to the ordinary stat below.
    if(strcmp(cli.path, "/ext") == 0 || strcmp(cli.path, "/bkp") == 0) {
        uint64_t total = 0, free_space = 0;
        bool read_only = false;
        FS_Error error = storage_common_fs_info(cli.storage, cli.path, &total, &free_space, &read_only);
        if(error != FSE_OK) {
            storage_cli_print_error(error);
            return;
        }
        // Bytes become whole KiB by integer division, rounding down: 1535 bytes free shows as
        // 1KiB.
        printf("Storage%s, %" PRIu64 "KiB total, %" PRIu64 "KiB free\r\n", read_only ? ", read-only" : "",
               total / 1024, free_space / 1024);
        return;
    }
    FileInfo info{};
    FS_Error error = storage_common_stat(cli.storage, cli.path, &info);
    if(error != FSE_OK) {
        storage_cli_print_error(error);
    } else if(file_info_is_dir(&info)) {
        printf("Directory\r\n");
    } else {
        printf("File, size: %" PRIu64 "b\r\n", info.size);
    }
}

void storage_cli_info(StorageCliContext& cli) {
    SDInfo info{};
    FS_Error error = storage_sd_info(cli.storage, cli.path, &info);
    if(error != FSE_OK) {
        storage_cli_print_error(error);
        return;
    }
    // The precisions in %.3s and %.6s are needed: oem_id and product_name have no terminator, and
    // a plain %s would read on into the following fields. The casts to unsigned long match %lu
    // whatever type uint32_t is on the platform.
    printf("Label: %s\r\nType: %s\r\nTotal: %luKiB\r\nFree: %luKiB\r\nUsed: %luKiB\r\n"
           "ID: %02x%.3s %.6s v%i.%i\r\nSN: %04lx %02i/%i\r\n",
           info.label, sd_api_get_fs_type_text(info.fs_type), static_cast<unsigned long>(info.kb_total),
           static_cast<unsigned long>(info.kb_free), static_cast<unsigned long>(info.kb_total - info.kb_free),
           info.manufacturer_id, info.oem_id, info.product_name, info.product_revision_major,
           info.product_revision_minor, static_cast<unsigned long>(info.product_serial_number),
           info.manufacturing_month, info.manufacturing_year);
}

void storage_cli_read(StorageCliContext& cli) {
    FileHandle file(cli.storage, false);
    if(!storage_file_open(file.get(), cli.path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        file.print_error();
        return;
    }
    printf("Size: %" PRIu64 "\r\n", storage_file_size(file.get()));
    uint8_t buffer[read_buffer_size];
    size_t got;
    while((got = storage_file_read(file.get(), buffer, sizeof(buffer))) > 0) print_bytes(buffer, got);
    printf("\r\n");
}

// Sends a file in blocks, each one released by a byte from the receiver, which can be any byte.
// With a 300-byte file and block 128 there are three "Ready?" prompts, followed by 128, 128 and 44
// bytes. A block of 0 prints only the size.
void storage_cli_read_chunks(StorageCliContext& cli) {
    uint32_t block = 0;
    if(!read_uint32(cli.args, &block) || block > read_chunks_max_block ||
       (block > 0 && memmgr_heap_get_max_free_block() < block)) {
        storage_cli_print_usage();
        return;
    }
    // The heap was checked above, but another thread can take the memory in between, so the result
    // is checked too. For block 0 the buffer stays null, which skips the sending loop and is fine
    // for free().
    uint8_t* buffer = block > 0 ? static_cast<uint8_t*>(memmgr_try_alloc(block)) : nullptr;
    if(block > 0 && !buffer) {
        storage_cli_print_usage();
        return;
    }
    FileHandle file(cli.storage, false);
    if(storage_file_open(file.get(), cli.path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        uint64_t remaining = storage_file_size(file.get());
        printf("Size: %" PRIu64 "\r\n", remaining);
        char ack = 0;
        while(buffer && remaining > 0) {
            printf("\r\nReady?\r\n");
            fflush(stdout);
            if(!receive_byte(cli.pipe, &ack)) break;
            const size_t got = storage_file_read(file.get(), buffer, block);
            if(got == 0) break;
            print_bytes(buffer, got);
            // Clamped because the count is unsigned: if more were read than the size taken at the
            // start, a plain subtraction would wrap to a huge value and the loop would go on.
            remaining -= got < remaining ? got : remaining;
        }
        printf("\r\n");
    } else {
        file.print_error();
    }
    free(buffer);
}

// Counts a short write as a failure, as on a full volume, and prints the error itself, so callers
// only have to stop.
bool write_all(FileHandle& file, const void* data, size_t size) {
    if(storage_file_write(file.get(), data, size) == size) return true;
    file.print_error();
    return false;
}

// Appends typed text. Bytes are echoed and collected, and go to the file when 512 have gathered or
// at Ctrl+C: 600 typed bytes make one write of 512 and one of 88.
void storage_cli_write(StorageCliContext& cli) {
    FileHandle file(cli.storage, false);
    if(!storage_file_open(file.get(), cli.path, FSAM_WRITE, FSOM_OPEN_APPEND)) {
        file.print_error();
        return;
    }
    printf("Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n");
    fflush(stdout);
    char buffer[write_buffer_size];
    size_t filled = 0;
    char byte = 0;
    // A closed connection drops what came since the last full buffer.
    while(receive_byte(cli.pipe, &byte)) {
        if(byte == key_ctrl_c) {
            if(filled > 0) write_all(file, buffer, filled);
            break;
        }
        // There is always room here, since a full buffer is written and emptied before the next
        // byte is received.
        buffer[filled++] = byte;
        putchar(byte);
        fflush(stdout);
        if(filled == sizeof(buffer)) {
            if(!write_all(file, buffer, filled)) break;
            filled = 0;
        }
    }
    printf("\r\n");
}

// Appends an announced number of raw bytes. A count of 2500 is received as 1024, 1024 and 452;
// nothing is echoed and no byte has a special meaning.
void storage_cli_write_chunk(StorageCliContext& cli) {
    uint32_t remaining = 0;
    if(!read_uint32(cli.args, &remaining)) {
        storage_cli_print_usage();
        return;
    }
    FileHandle file(cli.storage, false);
    if(!storage_file_open(file.get(), cli.path, FSAM_WRITE, FSOM_OPEN_APPEND)) {
        file.print_error();
        return;
    }
    // Tells the sender to start. It comes after the open, so a sender that waits for it doesn't
    // send data for a file that couldn't be opened.
    printf("Ready\r\n");
    fflush(stdout);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(write_chunk_size));
    while(remaining > 0) {
        const size_t want = remaining < write_chunk_size ? remaining : write_chunk_size;
        const size_t got = pipe_receive(cli.pipe, buffer, want);
        // Fewer bytes than asked for means the transfer broke off; that partial chunk is dropped,
        // while the chunks written before it stay in the file.
        if(got < want || !write_all(file, buffer, got)) break;
        remaining -= static_cast<uint32_t>(got);
    }
    free(buffer);
}

// The second path of copy, rename and extract; the usage when missing.
bool read_second_path(StorageCliContext& cli, TavoString* path) {
    if(args_read_probably_quoted_string_and_trim(cli.args, path)) return true;
    storage_cli_print_usage();
    return false;
}

// Success is silent, so for commands ending here no output means it worked.
void print_result(FS_Error error) {
    if(error != FSE_OK) storage_cli_print_error(error);
}

// Shared by copy and rename, whose storage calls have the same signature. The call is made only
// when a second path was given; otherwise the usage has been printed already.
void two_path_call(StorageCliContext& cli, FS_Error (*call)(Storage*, const char*, const char*)) {
    TavoString* new_path = tavo_string_alloc();
    if(read_second_path(cli, new_path)) print_result(call(cli.storage, cli.path, tavo_string_get_cstr(new_path)));
    tavo_string_free(new_path);
}

void storage_cli_copy(StorageCliContext& cli) {
    two_path_call(cli, storage_common_copy);
}

void storage_cli_rename(StorageCliContext& cli) {
    two_path_call(cli, storage_common_rename);
}

void storage_cli_remove(StorageCliContext& cli) {
    print_result(storage_common_remove(cli.storage, cli.path));
}

void storage_cli_mkdir(StorageCliContext& cli) {
    print_result(storage_common_mkdir(cli.storage, cli.path));
}

void storage_cli_timestamp(StorageCliContext& cli) {
    uint32_t timestamp = 0;
    if(storage_common_timestamp(cli.storage, cli.path, &timestamp) == FSE_OK) {
        printf("Timestamp %lu\r\n", static_cast<unsigned long>(timestamp));
    } else {
        printf("Invalid arguments\r\n");
    }
}

// Progress callback of the unpacking, printing one line per entry; the unnamed parameter is the
// null context given at registration.
bool extract_entry(const char* name, bool is_directory, void*) {
    printf("\t%s %s\r\n", is_directory ? "D" : "F", name);
    return true;
}

void storage_cli_extract(StorageCliContext& cli) {
    TavoString* destination = tavo_string_alloc();
    if(read_second_path(cli, destination)) {
        TarArchive* archive = tar_archive_alloc(cli.storage);
        // The archive mode is chosen from the path, not from a look at the content. The archive
        // object is freed below whether or not the open succeeded.
        if(!tar_archive_open(archive, cli.path, tar_archive_get_mode_for_path(cli.path))) {
            printf("Failed to open archive\r\n");
        } else {
            tar_archive_set_file_callback(archive, extract_entry, nullptr);
            printf("Unpacking to %s\r\n", tavo_string_get_cstr(destination));
            const uint32_t start = tavo_get_tick();
            const bool ok = tar_archive_unpack_to(archive, tavo_string_get_cstr(destination), nullptr);
            // Unsigned subtraction keeps the duration right even when the tick counter wraps
            // during unpacking.
            printf("Decompression %s in %lu ticks \r\n", ok ? "success" : "failed",
                   static_cast<unsigned long>(tavo_get_tick() - start));
        }
        tar_archive_free(archive);
    }
    tavo_string_free(destination);
}

void storage_cli_format(StorageCliContext& cli) {
    printf("Formatting \"%s\", All data will be lost! Are you sure (y/n)?\r\n", cli.path);
    if(!confirmed(cli.pipe, "Formatting, please wait...")) return;
    // Reached only after an explicit yes; a "no" or a closed connection returns before the volume
    // is touched.
    FS_Error error = storage_sd_format(cli.storage, cli.path);
    if(error != FSE_OK) {
        storage_cli_print_error(error);
    } else {
        printf("Patition was successfully formatted.\r\n");
    }
}

void storage_cli_mkfs(StorageCliContext& cli) {
    printf("Creating filesystem on \"%s\". All data will be lost and device will be rebooted! Are you sure (y/n)?\r\n",
           cli.path);
    if(!confirmed(cli.pipe, "Creating filesystem, please wait...")) return;
    FS_Error error = storage_sd_make_filesystem(cli.storage, cli.path);
    if(error != FSE_OK) {
        storage_cli_print_error(error);
        return;
    }
    printf("Filesystem was successfully created.\r\n");
    // The NVM reset and the reboot belong to a successful run only; after a failure the handler
    // has returned and the system keeps running.
    tavo_hal_nvm_reset();
    printf("Rebooting...\r\n");
    fflush(stdout);
    // Gives the flushed text time to leave the device before the reboot cuts the connection.
    tavo_delay_ms(100);
    power_reboot(static_cast<Power*>(tavo_record_open(POWER_RECORD)), PowerRebootNormal);
}

// The order here is the order in the usage text. Names must be unique, as the lookup doesn't stop
// at the first match and a later duplicate would win.
constexpr StorageCliCommand storage_cli_commands[] = {
    {"write_chunk", "read data from cli and append it to file, <args> should contain how many bytes you want to write",
     storage_cli_write_chunk},
    {"read_chunks",
     "read data from file and print file size and content to cli, <args> should contain how many bytes you want to "
     "read in block",
     storage_cli_read_chunks},
    {"list", "list files and dirs", storage_cli_list},
    {"md5", "md5 hash of the file", storage_cli_md5},
    {"stat", "info about file or dir", storage_cli_stat},
    {"info", "get FS info", storage_cli_info},
    {"tree", "list files and dirs, recursive", storage_cli_tree},
    {"read", "read text from file and print file size and content to cli", storage_cli_read},
    {"write", "read text from cli and append it to file, stops by ctrl+c", storage_cli_write},
    {"copy", "copy file to new file, <args> must contain new path", storage_cli_copy},
    {"remove", "delete the file or directory", storage_cli_remove},
    {"rename", "move file to new file, <args> must contain new path", storage_cli_rename},
    {"mkdir", "creates a new directory", storage_cli_mkdir},
    {"timestamp", "last modification timestamp", storage_cli_timestamp},
    {"extract", "extract tar archive to destination", storage_cli_extract},
    {"format", "format filesystem on specified partition", storage_cli_format},
    {"mkfs", "create filesystem, path must be \"/\"", storage_cli_mkfs},
};

void storage_cli_print_usage() {
    printf("Usage:\r\nstorage <cmd> <path> <args>\r\nThe path must start with /bkp or /ext\r\nCmd list:\r\n");
    for(const StorageCliCommand& command : storage_cli_commands) {
        // Lines up the help texts: after the leading tab, with tab stops of eight columns, "md5"
        // with two tabs and "write_chunk" with one both end at column 24.
        printf("\t%s%s - %s\r\n", command.name, strlen(command.name) <= 8 ? "\t\t" : "\t", command.help);
    }
}

} // namespace

// Parses, looks up, runs. The subcommand must be a plain word, while the path may be quoted and so
// contain spaces.
void storage_command(PipeSide* pipe, TavoString* args, void*) {
    TavoString* subcommand = tavo_string_alloc();
    TavoString* path = tavo_string_alloc();
    // Stays null when an argument is missing as well as when the name is unknown, so both cases
    // lead to the usage without opening the storage record.
    const StorageCliCommand* found = nullptr;
    if(args_read_string_and_trim(args, subcommand) && args_read_probably_quoted_string_and_trim(args, path)) {
        for(const StorageCliCommand& command : storage_cli_commands) {
            if(tavo_string_equal_str(subcommand, command.name)) found = &command;
        }
    }
    if(found) {
        auto* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
        StorageCliContext cli{storage, pipe, tavo_string_get_cstr(path), args};
        found->handler(cli);
        tavo_record_close(RECORD_STORAGE);
    } else {
        storage_cli_print_usage();
    }
    // Freed only now because the context's path pointed into this string while the handler ran.
    tavo_string_free(path);
    tavo_string_free(subcommand);
}
