// Runs once on the application thread. The exit signal is taken at any time and honoured
// between two runs, so a stop during a slow card never waits for the whole series; the test
// file goes away on every way out.
#include "storage_benchmark.h"

#include <cstdlib>

#include <k31_ll.h>
#include <toolbox/dir_walk.h>

#include "memmgr.h"
#include "storage.h"
#include "tavo_hal_cortex.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_string.h"
#include "tavo_thread.h"

namespace {

constexpr const char* TAG = "StorageBenchmark";
constexpr const char* benchmark_path = "/ext/benchmark.bin";
constexpr const char* benchmark_volume = "/ext";
constexpr size_t block_size = 512;
constexpr size_t calls_per_run = 10;
constexpr size_t run_blocks[] = {1, 2, 5, 10, 50, 64, 128, 256};
// The listing walks what the card holds: a card with more entries is counted this far.
constexpr uint32_t listing_limit = 100000;

volatile bool benchmark_exit_requested = false;

bool storage_benchmark_signal(uint32_t signal, void*, void*) {
    if(signal != TavoSignalExit) return false;
    benchmark_exit_requested = true;
    return true;
}

uint32_t storage_benchmark_cycles() {
    return DWT->CYCCNT;
}

// Mean seconds per call of the ten timed ones.
float storage_benchmark_seconds(uint32_t cycles) {
    const float per_us = static_cast<float>(tavo_hal_cortex_instructions_per_microsecond());
    return static_cast<float>(cycles) / per_us / 1000000.0f / static_cast<float>(calls_per_run);
}

void storage_benchmark_log_speed(const char* what, size_t size, float seconds) {
    const float kib_per_s = static_cast<float>(size) / seconds / 1024.0f;
    TAVO_LOG_I(TAG, "%s %zu bytes took %0.3f ms, speed %0.2f KiB/s (%0.2f MiB/s)", what, size,
               static_cast<double>(seconds * 1000.0f), static_cast<double>(kib_per_s),
               static_cast<double>(kib_per_s / 1024.0f));
}

uint8_t* storage_benchmark_buffer(size_t size) {
    auto* buffer = static_cast<uint8_t*>(memmgr_try_alloc(size));
    if(!buffer) TAVO_LOG_E(TAG, "Failed to allocate %zu bytes", size);
    return buffer;
}

void storage_benchmark_file_write(Storage* storage, size_t blocks) {
    const size_t size = blocks * block_size;
    File* file = storage_file_alloc(storage);
    uint8_t* buffer = nullptr;
    if(!storage_file_open(file, benchmark_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        TAVO_LOG_E(TAG, "Failed to open file");
    } else if((buffer = storage_benchmark_buffer(size))) {
        for(size_t i = 0; i < size; i++) buffer[i] = static_cast<uint8_t>(i % 256);
        bool written = true;
        const uint32_t start = storage_benchmark_cycles();
        for(size_t call = 0; call < calls_per_run && written; call++) {
            const size_t done = storage_file_write(file, buffer, size);
            if(done != size) {
                TAVO_LOG_E(TAG, "Tried to write %zu bytes, wrote %zu", size, done);
                TAVO_LOG_E(TAG, "Failed to write %zu blocks", blocks);
                written = false;
            }
        }
        const uint32_t end = storage_benchmark_cycles();
        if(written) storage_benchmark_log_speed("Write", size, storage_benchmark_seconds(end - start));
    }
    storage_file_free(file);
    free(buffer);
}

void storage_benchmark_check(const uint8_t* buffer, size_t size) {
    for(size_t j = 0; j < size; j++) {
        const uint8_t expected = static_cast<uint8_t>(j % 256);
        if(buffer[j] != expected) {
            TAVO_LOG_E(TAG, "Data mismatch at address %zu: %u != %u", j, unsigned(buffer[j]), unsigned(expected));
            return;
        }
    }
}

void storage_benchmark_file_read(Storage* storage, size_t blocks) {
    const size_t size = blocks * block_size;
    File* file = storage_file_alloc(storage);
    uint8_t* buffer = nullptr;
    if(!storage_file_open(file, benchmark_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TAVO_LOG_E(TAG, "Failed to open file");
    } else if((buffer = storage_benchmark_buffer(size))) {
        bool read = true;
        const uint32_t start = storage_benchmark_cycles();
        for(size_t call = 0; call < calls_per_run && read; call++) {
            const size_t done = storage_file_read(file, buffer, size);
            if(done != size) {
                TAVO_LOG_E(TAG, "Tried to read %zu bytes, read %zu", size, done);
                TAVO_LOG_E(TAG, "Failed to read %zu blocks", blocks);
                read = false;
            }
        }
        const uint32_t end = storage_benchmark_cycles();
        if(read) {
            storage_benchmark_log_speed("Read", size, storage_benchmark_seconds(end - start));
            storage_benchmark_check(buffer, size);
        }
    }
    storage_file_free(file);
    free(buffer);
}

void storage_benchmark_file(Storage* storage, size_t blocks) {
    storage_benchmark_file_write(storage, blocks);
    storage_benchmark_file_read(storage, blocks);
}

void storage_benchmark_list(Storage* storage) {
    TAVO_LOG_I(TAG, "Listing /ext directory");
    DirWalk* walk = dir_walk_alloc(storage);
    unsigned long files = 0;
    unsigned long directories = 0;
    bool listed = dir_walk_open(walk, benchmark_volume);
    if(listed) {
        FileInfo info;
        DirWalkResult result = DirWalkOK;
        while(files + directories < listing_limit && (result = dir_walk_read(walk, nullptr, &info)) == DirWalkOK) {
            if(file_info_is_dir(&info)) {
                directories++;
            } else {
                files++;
            }
        }
        listed = result != DirWalkError;
    }
    // Counts of a walk cut short by the card would pass for a near-empty card.
    if(listed) {
        TAVO_LOG_I(TAG, "Total files: %lu", files);
        TAVO_LOG_I(TAG, "Total directories: %lu", directories);
    } else {
        TAVO_LOG_E(TAG, "Storage error: %s\r\n", storage_error_get_desc(dir_walk_get_error(walk)));
    }
    dir_walk_close(walk);
    dir_walk_free(walk);
}

// A run grows the file to ten times its buffer; a card without that room would fail midway and
// leave a cut file. The previous run's file is rewritten, so its space counts as free.
bool storage_benchmark_has_room(Storage* storage, size_t blocks) {
    uint64_t total = 0;
    uint64_t free_space = 0;
    const FS_Error error = storage_common_fs_info(storage, benchmark_volume, &total, &free_space, nullptr);
    if(error != FSE_OK) {
        TAVO_LOG_E(TAG, "Storage error: %s", storage_error_get_desc(error));
        return false;
    }
    FileInfo previous = {};
    if(storage_common_stat(storage, benchmark_path, &previous) == FSE_OK) free_space += previous.size;
    const size_t needed = blocks * block_size * calls_per_run;
    if(free_space < needed) {
        TAVO_LOG_E(TAG, "Not enough free space: %llu bytes, %zu needed", static_cast<unsigned long long>(free_space),
                   needed);
        return false;
    }
    return true;
}

// The storage service brings a card whose transfer failed up again at the next request, and may
// need a few: the removal is asked again while the card is not ready, once more than the
// service tries before it gives the card up.
constexpr int remove_attempts = 4;

void storage_benchmark_remove_file(Storage* storage) {
    FS_Error error = FSE_NOT_READY;
    for(int attempt = 0; attempt < remove_attempts && error == FSE_NOT_READY; attempt++) {
        error = storage_common_remove(storage, benchmark_path);
    }
    if(error != FSE_OK && error != FSE_NOT_EXIST) {
        TAVO_LOG_E(TAG, "Failed to remove %s: %s", benchmark_path, storage_error_get_desc(error));
    }
}

void do_storage_benchmark(Storage* storage) {
    if(storage_sd_status(storage, benchmark_volume) != FSE_OK) {
        TAVO_LOG_E(TAG, "SD card is dead");
        return;
    }
    TAVO_LOG_I(TAG, "SD card is alive");
    storage_benchmark_list(storage);
    for(size_t blocks : run_blocks) {
        if(benchmark_exit_requested) {
            TAVO_LOG_W(TAG, "Stopped before %zu blocks", blocks);
            break;
        }
        // The sizes grow: the first that does not fit ends the series.
        if(!storage_benchmark_has_room(storage, blocks)) break;
        storage_benchmark_file(storage, blocks);
    }
    storage_benchmark_remove_file(storage);
}

} // namespace

int32_t storage_benchmark(void*) {
    benchmark_exit_requested = false;
    tavo_thread_set_signal_callback(tavo_thread_get_current(), storage_benchmark_signal, nullptr);
    Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    do_storage_benchmark(storage);
    tavo_record_close(RECORD_STORAGE);
    return 0;
}
