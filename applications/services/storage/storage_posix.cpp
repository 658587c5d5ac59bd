// The POSIX file layer: a map of small descriptors to storage handles, safe for several
// threads. Descriptors start at 3 so that they never stand for the standard streams.
#include "storage_posix.h"
#include "storage_i.h"

#include "memmgr.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_mutex.h"

#include <fcntl.h>
#include <string.h>

#include <functional>
#include <map>
#include <new>

// Gives the C library's low-level calls and stdio streams a way to storage files. A descriptor is
// looked up in a shared map under a mutex, and the storage request itself runs after the mutex is
// released, so slow transfers don't hold up other descriptors. storage_posix_fopen wraps a
// descriptor in a stream whose callbacks lead back to _read, _write, _lseek and _close.
// storage_posix_api_init must have run before the first open.
#define TAG "StoragePosix"

namespace {

constexpr int kFirstFd = 3;
constexpr size_t kMaxFiles = 65535;

using FileTree = std::map<uint16_t, File*, std::less<uint16_t>, TavoAllocator<std::pair<const uint16_t, File*>>>;

struct StoragePosix {
    Storage* storage;
    FileTree files;
    TavoMutex* mutex;
};

StoragePosix* posix;

struct Lock {
    Lock() { tavo_check(tavo_mutex_acquire(posix->mutex, TavoWaitForever) == TavoStatusOk); }
    ~Lock() { tavo_mutex_release(posix->mutex); }
};

File* file_of(int fd) {
    Lock lock;
    // The key is cut to 16 bits, so 65539 would find descriptor 3; the range check on the next
    // line rejects it. An unknown descriptor fails the check instead of returning an error.
    const auto it = posix->files.find(uint16_t(fd));
    tavo_check(fd >= 0 && fd <= 0xFFFF && it != posix->files.end());
    return it->second;
}

int add_file(File* file) {
    Lock lock;
    // At most 65532 descriptors are in use, so the highest is 65534 and `fd` can't wrap.
    tavo_check(posix->files.size() < kMaxFiles - kFirstFd);
    uint16_t fd = kFirstFd;
    // Finds the lowest free number, relying on the map's ascending order: with 3, 4 and 6 in use,
    // `fd` reaches 5, differs from 6 and stops.
    for (const auto& [used, handle] : posix->files) {
        if (used != fd) break;
        fd++;
    }
    posix->files.emplace(fd, file);
    return fd;
}

FS_AccessMode access_mode(int flags) {
    switch (flags & O_ACCMODE) {
    case O_WRONLY: return FSAM_WRITE;
    case O_RDWR: return FSAM_READ_WRITE;
    default: return FSAM_READ;
    }
}

// Creation as POSIX has it: O_EXCL refuses an existing file, O_TRUNC alone needs one, and
// append never truncates.
FS_OpenMode open_mode(int flags) {
    if (flags & O_CREAT) {
        if (flags & O_EXCL) return FSOM_CREATE_NEW;
        if (flags & O_TRUNC) return FSOM_CREATE_ALWAYS;
        return (flags & O_APPEND) ? FSOM_OPEN_APPEND : FSOM_OPEN_ALWAYS;
    }
    // O_TRUNC or O_APPEND without O_CREAT also ends here; open_finish does their part once the
    // file is open.
    return FSOM_OPEN_EXISTING;
}

// Positions the file for O_APPEND without O_CREAT, and truncates for O_TRUNC without O_CREAT
// (refused for a read-only descriptor and on a read-only volume, so the open fails).
bool open_finish(File* file, int flags) {
    if (flags & O_CREAT) return true;
    if (flags & O_TRUNC) return storage_file_truncate(file);
    if (flags & O_APPEND) return storage_file_seek(file, uint32_t(storage_file_size(file)), true);
    return true;
}

ssize_t cookie_read(void* cookie, char* buf, size_t size) { return _read(int(intptr_t(cookie)), buf, size); }
ssize_t cookie_write(void* cookie, const char* buf, size_t size) {
    const int written = _write(int(intptr_t(cookie)), buf, size);
    return written < 0 ? 0 : written;  // a short count tells stdio of the error
}
int cookie_seek(void* cookie, off64_t* position, int whence) {
    // _lseek works in int, so a wider offset is refused before the cast could change it.
    // `*position` is updated only on success.
    if (*position < INT32_MIN || *position > INT32_MAX) return -1;
    const int at = _lseek(int(intptr_t(cookie)), int(*position), whence);
    if (at < 0) return -1;
    *position = at;
    return 0;
}
int cookie_close(void* cookie) { return _close(int(intptr_t(cookie))); }

}  // namespace

void storage_posix_api_init(Storage* storage) {
    tavo_assert(posix == nullptr);
    posix = static_cast<StoragePosix*>(malloc(sizeof(StoragePosix)));
    // Placement new is needed because the map must be constructed; malloc alone gives raw memory.
    new (posix) StoragePosix{storage, FileTree(), tavo_mutex_alloc(TavoMutexTypeNormal)};
}

int _open(const char* path, int flags) {
    tavo_check(posix != nullptr);
    File* file = storage_file_alloc(posix->storage);
    const FS_AccessMode access = access_mode(flags);
    const FS_OpenMode mode = open_mode(flags);
    if (storage_file_open(file, path, access, mode) && open_finish(file, flags)) {
        const int fd = add_file(file);
        TAVO_LOG_T(TAG, "Opened file %s, file %p", path, static_cast<void*>(file));
        return fd;
    }
    TAVO_LOG_T(TAG, "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d", path, flags,
               int(access), int(mode), int(storage_file_get_error(file)));
    // Also covers a file that opened but failed in open_finish: storage_file_free closes it first.
    storage_file_free(file);
    return -1;
}

int _close(int fd) {
    File* file = file_of(fd);
    TAVO_LOG_T(TAG, "close %p", static_cast<void*>(file));
    {
        Lock lock;
        // The entry goes before the handle is freed, so a later lookup can't return a dead
        // pointer. The number is free for reuse from here on.
        posix->files.erase(uint16_t(fd));
    }
    storage_file_free(file);
    return 0;
}

int _read(int fd, void* buf, size_t count) {
    File* file = file_of(fd);
    TAVO_LOG_T(TAG, "read %p, count %d", static_cast<void*>(file), int(count));
    const size_t done = storage_file_read(file, buf, count);
    // Returns -1 only if nothing was read; bytes that arrived before an error are reported as a
    // count. Zero without an error is the end of the file. `count > 0` matters because an empty
    // read sends no request and error_id may be left from earlier.
    return (done == 0 && count > 0 && storage_file_get_error(file) != FSE_OK) ? -1 : int(done);
}

int _write(int fd, const void* buf, size_t count) {
    File* file = file_of(fd);
    TAVO_LOG_T(TAG, "write %p, count %d", static_cast<void*>(file), int(count));
    const size_t done = storage_file_write(file, buf, count);
    return (done == 0 && count > 0 && storage_file_get_error(file) != FSE_OK) ? -1 : int(done);
}

int _lseek(int fd, int offset, int whence) {
    File* file = file_of(fd);
    // 64 bits keep the sum from overflowing. In a file of 100 bytes, SEEK_END with -10 gives 90,
    // while -101 gives -1 and is refused before the position moves. The upper limit is there
    // because the new position is returned as an int.
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = int64_t(storage_file_tell(file)) + offset; break;
    case SEEK_END: target = int64_t(storage_file_size(file)) + offset; break;
    default: return -1;
    }
    if (target < 0 || target > INT32_MAX) return -1;
    return storage_file_seek(file, uint32_t(target), true) ? int(target) : -1;
}

int _fstat(int fd, struct stat* st) {
    File* file = file_of(fd);
    TAVO_LOG_T(TAG, "fstat %p", static_cast<void*>(file));
    memset(st, 0, sizeof(*st));
    st->st_mode = S_IFREG;
    st->st_size = off_t(storage_file_size(file));
    return 0;
}

int _isatty(int) { return 0; }

FILE* storage_posix_fopen(const char* path, const char* mode) {
    int flags;
    switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return nullptr;
    }
    // Searches the whole string, so "rb+" works like "r+".
    const bool plus = strchr(mode, '+') != nullptr;
    flags |= plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    const int fd = _open(path, flags);
    if (fd < 0) return nullptr;
    const cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
    // The descriptor itself is stored in the cookie pointer, so there is nothing to allocate or
    // free for it.
    FILE* stream = fopencookie(reinterpret_cast<void*>(intptr_t(fd)), mode, io);
    // Once the stream exists, fclose closes the descriptor through cookie_close; without a stream
    // nobody else would.
    if (!stream) _close(fd);
    return stream;
}
