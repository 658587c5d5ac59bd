// The client calls: each sends one request to the storage service and blocks until it has
// been handled (reads and writes one request per chunk of at most 65535 bytes).
#include "storage_i.h"

#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_thread.h"

#include <stdlib.h>

// Turns storage calls into messages on the service's queue and sleeps until the request has been
// handled. Arguments travel in an SAData and the answer in an SAReturn, both on the caller's
// stack, and storage_send is the one place that hands them over. Opens and replaces go through
// storage_send_while_open, which repeats a request refused with FSE_ALREADY_OPEN after the
// service's pubsub reports a close. A File keeps its service, type and error between calls, so it
// is allocated first, then opened, closed and freed.
#define TAG "StorageApi"

namespace {

// The byte counts in the read and write requests, and the count in the reply, are uint16_t, so a
// larger chunk would be cut off.
constexpr size_t kMaxChunk = 65535;
// A replace rides over another thread's short look at the file, as a create-always open would.
constexpr uint32_t kReplaceWaitMs = 5000;

// The message carries bare pointers to `data` and `result`, so this must not return before the
// lock is released: the storage thread would then work on a dead stack frame. The lock belongs to
// this one request and is freed here, after the wait.
void storage_send(Storage* storage, StorageCommand command, SAData* data, SAReturn* result) {
    tavo_check(storage != nullptr);
    StorageMessage message = {tavo_event_flag_alloc(), command, data, result};
    tavo_check(tavo_message_queue_put(storage->message_queue, &message, TavoWaitForever) == TavoStatusOk);
    tavo_api_lock_wait_unlock(message.lock);
    tavo_event_flag_free(message.lock);
}

Storage* storage_of(File* file) {
    tavo_check(file != nullptr && file->storage != nullptr);
    return file->storage;
}

SAReturn storage_file_request(File* file, StorageCommand command) {
    SAData data = {};
    SAReturn result = {};
    data.file.file = file;
    storage_send(storage_of(file), command, &data, &result);
    return result;
}

// The thread id is taken here because the request is handled on the storage thread, where asking
// for the current thread would name the service and not the caller.
FS_Error storage_path_request(Storage* storage, StorageCommand command, const char* path) {
    SAData data = {};
    SAReturn result = {};
    data.path.path = path;
    data.path.thread_id = tavo_thread_get_current_id();
    storage_send(storage, command, &data, &result);
    return result.error_value;
}

// A file close and a directory close both release the waiter, and the path isn't compared. A
// wake-up therefore only means that trying again is worthwhile.
void storage_close_callback(const void* message, void* context) {
    tavo_check(context != nullptr);
    const StorageEventType type = static_cast<const StorageEvent*>(message)->type;
    if (type == StorageEventTypeFileClose || type == StorageEventTypeDirClose) {
        tavo_api_lock_unlock(static_cast<TavoEventFlag*>(context));
    }
}

// Sends the request, and while `busy` says its path is open elsewhere waits for any close and
// sends it again, for at most `timeout` ticks (TavoWaitForever: no limit).
template <typename Busy>
void storage_send_while_open(Storage* storage, StorageCommand command, SAData* data, SAReturn* result,
                             uint32_t timeout, Busy busy) {
    TavoEventFlag* closed = tavo_event_flag_alloc();
    // Subscribing comes before the first send, so that a close landing between the refusal and the
    // wait still sets the flag. The other way round, that close would be missed and an unlimited
    // wait could hang.
    TavoPubSubSubscription* subscription = tavo_pubsub_subscribe(storage->pubsub, storage_close_callback, closed);
    const uint32_t start = tavo_get_tick();
    while (true) {
        storage_send(storage, command, data, result);
        if (!busy()) break;
        uint32_t wait = TavoWaitForever;
        if (timeout != TavoWaitForever) {
            // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to
            // 0x10 gives 0x20. With a timeout of 5000 ticks and 1200 spent, the next wait is at
            // most 3800.
            const uint32_t spent = tavo_get_tick() - start;
            if (spent >= timeout) break;
            wait = timeout - spent;
        }
        // The outcome of the wait is ignored on purpose of the loop: after a timeout the request
        // is still sent once more, and only then does the spent time end it. `result` thus holds
        // the answer to the last attempt.
        tavo_event_flag_wait(closed, tavo_api_lock_done, TavoFlagWaitAny, wait);
    }
    // Unsubscribe first, as the callback writes to `closed` and must not run once the flag is
    // freed.
    tavo_pubsub_unsubscribe(storage->pubsub, subscription);
    tavo_event_flag_free(closed);
}

bool storage_open_waiting(File* file, StorageCommand command, SAData* data, FileType type) {
    SAReturn result = {};
    // The type is set before the request, and nothing here puts it back when the open fails.
    // storage_file_is_open looks only at this field, so storage_file_free can send a close for
    // such a handle too.
    file->type = type;
    // There is no time limit: the call returns only when the service answers with something other
    // than FSE_ALREADY_OPEN. storage_of has already checked the storage pointer, which the helper
    // reads before its first send.
    storage_send_while_open(storage_of(file), command, data, &result, TavoWaitForever,
                            [&] { return !result.bool_value && file->error_id == FSE_ALREADY_OPEN; });
    return result.bool_value;
}

}  // namespace

const char* storage_error_get_desc(FS_Error error) {
    switch (error) {
    case FSE_OK: return "OK";
    case FSE_NOT_READY: return "filesystem not ready";
    case FSE_EXIST: return "file/dir already exist";
    case FSE_NOT_EXIST: return "file/dir not exist";
    case FSE_INVALID_PARAMETER: return "invalid parameter";
    case FSE_DENIED: return "access denied";
    case FSE_INVALID_NAME: return "invalid name/path";
    case FSE_INTERNAL: return "internal error";
    case FSE_NOT_IMPLEMENTED: return "function not implemented";
    case FSE_ALREADY_OPEN: return "file is already open";
    default: return "unknown error";
    }
}

bool file_info_is_dir(const FileInfo* fileinfo) {
    tavo_check(fileinfo != nullptr);
    return fileinfo->flags & FSF_DIRECTORY;
}

File* storage_file_alloc(Storage* storage) {
    tavo_check(storage != nullptr);
    // Zeroed memory gives the handle a defined state before its first request. Only `storage` is
    // filled in, and storage_of insists on it in later calls.
    File* file = static_cast<File*>(calloc(1, sizeof(File)));
    file->storage = storage;
    TAVO_LOG_T(TAG, "File/Dir %p alloc", static_cast<void*>(file));
    return file;
}

void storage_file_free(File* file) {
    // Called only for its check on the handle and its storage.
    storage_of(file);
    if (storage_file_is_open(file)) {
        // The close has to match how the handle was opened, since files and directories have
        // separate commands. It must precede free, because the service's open list holds this same
        // File pointer.
        if (storage_file_is_dir(file)) storage_dir_close(file); else storage_file_close(file);
    }
    TAVO_LOG_T(TAG, "File/Dir %p free", static_cast<void*>(file));
    free(file);
}

bool storage_file_is_open(File* file) { return storage_of(file) && file->type != FileTypeClosed; }
bool storage_file_is_dir(File* file) { return storage_of(file) && file->type == FileTypeOpenDir; }
// Reads the field in the handle without sending a request, so it tells of earlier work on this
// handle. Ask before issuing another call on it.
FS_Error storage_file_get_error(File* file) { return storage_of(file) ? file->error_id : FSE_INVALID_PARAMETER; }

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    SAData data = {};
    // `path` is passed as a pointer, so the caller's string must stay unchanged until the open
    // returns, however long it waits.
    data.fopen = {file, path, access_mode, open_mode, tavo_thread_get_current_id()};
    const bool ok = storage_open_waiting(file, StorageCommandFileOpen, &data, FileTypeOpenFile);
    TAVO_LOG_T(TAG, "File %p - %p open (%s)", static_cast<void*>(file), (void*)(uintptr_t)file->file_id, path);
    return ok;
}

bool storage_file_close(File* file) {
    const bool ok = storage_file_request(file, StorageCommandFileClose).bool_value;
    TAVO_LOG_T(TAG, "File %p - %p closed", static_cast<void*>(file), (void*)(uintptr_t)file->file_id);
    // The handle counts as closed even when the service reports failure, so storage_file_free
    // won't send a second close.
    file->type = FileTypeClosed;
    return ok;
}

size_t storage_file_read(File* file, void* buff, size_t to_read) {
    size_t total = 0;
    while (total < to_read) {
        // For 100000 bytes this gives 65535 and then 34465. A request for zero bytes skips the
        // loop, sends nothing and leaves error_id as it was.
        const size_t chunk = to_read - total < kMaxChunk ? to_read - total : kMaxChunk;
        SAData data = {};
        SAReturn result = {};
        data.fread = {file, static_cast<uint8_t*>(buff) + total, uint16_t(chunk)};
        storage_send(storage_of(file), StorageCommandFileRead, &data, &result);
        total += result.uint16_value;
        // A short chunk ends the read even without an error, as at the end of the file. What
        // arrived earlier still counts: 65535 bytes followed by 10 return 65545, and the caller
        // looks at error_id to tell an error from the end.
        if (file->error_id != FSE_OK || result.uint16_value < chunk) break;
    }
    return total;
}

size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    size_t total = 0;
    while (total < to_write) {
        const size_t chunk = to_write - total < kMaxChunk ? to_write - total : kMaxChunk;
        SAData data = {};
        SAReturn result = {};
        // Each chunk is a separate request, so a large write isn't one atomic step: requests from
        // other threads may be handled between two chunks.
        data.fwrite = {file, static_cast<const uint8_t*>(buff) + total, uint16_t(chunk)};
        storage_send(storage_of(file), StorageCommandFileWrite, &data, &result);
        total += result.uint16_value;
        // A short count stops the loop, so that later bytes aren't written after a gap in the
        // data. The caller compares the returned total with `to_write`.
        if (file->error_id != FSE_OK || result.uint16_value < chunk) break;
    }
    return total;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    SAData data = {};
    SAReturn result = {};
    data.fseek = {file, offset, from_start};
    storage_send(storage_of(file), StorageCommandFileSeek, &data, &result);
    return result.bool_value;
}

// SAReturn is a union, so the member read here must be the one that belongs to the command: 64
// bits for positions and sizes, bool for the others.
uint64_t storage_file_tell(File* file) { return storage_file_request(file, StorageCommandFileTell).uint64_value; }
uint64_t storage_file_size(File* file) { return storage_file_request(file, StorageCommandFileSize).uint64_value; }
bool storage_file_truncate(File* file) { return storage_file_request(file, StorageCommandFileTruncate).bool_value; }
bool storage_file_eof(File* file) { return storage_file_request(file, StorageCommandFileEof).bool_value; }

bool storage_dir_open(File* file, const char* path) {
    SAData data = {};
    data.dopen = {file, path, tavo_thread_get_current_id()};
    const bool ok = storage_open_waiting(file, StorageCommandDirOpen, &data, FileTypeOpenDir);
    TAVO_LOG_T(TAG, "Dir %p - %p open (%s)", static_cast<void*>(file), (void*)(uintptr_t)file->file_id, path);
    return ok;
}

bool storage_dir_close(File* file) {
    const bool ok = storage_file_request(file, StorageCommandDirClose).bool_value;
    TAVO_LOG_T(TAG, "Dir %p - %p closed", static_cast<void*>(file), (void*)(uintptr_t)file->file_id);
    file->type = FileTypeClosed;
    return ok;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    SAData data = {};
    SAReturn result = {};
    // `fileinfo` and `name` are the caller's own buffers, reached through pointers while it is
    // blocked; `name_length` travels along to bound the name.
    data.dread = {file, fileinfo, name, name_length};
    storage_send(storage_of(file), StorageCommandDirRead, &data, &result);
    return result.bool_value;
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    SAData data = {};
    SAReturn result = {};
    data.ctimestamp = {path, timestamp, tavo_thread_get_current_id()};
    storage_send(storage, StorageCommandCommonTimestamp, &data, &result);
    return result.error_value;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    SAData data = {};
    SAReturn result = {};
    data.cstat = {path, fileinfo, tavo_thread_get_current_id()};
    storage_send(storage, StorageCommandCommonStat, &data, &result);
    return result.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only) {
    SAData data = {};
    SAReturn result = {};
    data.cfsinfo = {fs_path, total_space, free_space, is_read_only, tavo_thread_get_current_id()};
    storage_send(storage, StorageCommandCommonFSInfo, &data, &result);
    return result.error_value;
}

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    SAData data = {};
    SAReturn result = {};
    data.sdinfo = {path, info, tavo_thread_get_current_id()};
    storage_send(storage, StorageCommandSDInfo, &data, &result);
    return result.error_value;
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandSDStatus, path);
}

bool storage_internal_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    SAData data = {};
    SAReturn result = {};
    data.cequivpath = {path1, path2, check_subdir, tavo_thread_get_current_id()};
    storage_send(storage, StorageCommandCommonEquivalentPath, &data, &result);
    return result.bool_value;
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    return storage_internal_equivalent_path(storage, path1, path2, false);
}

FS_Error storage_common_replace(Storage* storage, const char* old_path, const char* new_path) {
    SAData data = {};
    SAReturn result = {};
    data.creplace = {old_path, new_path, tavo_thread_get_current_id()};
    // Checked here because storage_send_while_open reads storage->pubsub before storage_send gets
    // to its own check.
    tavo_check(storage != nullptr);
    storage_send_while_open(storage, StorageCommandCommonReplace, &data, &result, tavo_ms_to_ticks(kReplaceWaitMs),
                            [&] { return result.error_value == FSE_ALREADY_OPEN; });
    // If the path is still open when the time runs out, this is the FSE_ALREADY_OPEN of the last
    // attempt.
    return result.error_value;
}

void storage_backup_set_readonly(Storage* storage, bool readonly) {
    SAData data = {};
    SAReturn result = {};
    data.readonly.readonly = readonly;
    // The reply isn't looked at, but the wait still matters: the request has been handled by the
    // time this returns.
    storage_send(storage, StorageCommandBackupReadOnly, &data, &result);
}

TavoPubSub* storage_get_pubsub(Storage* storage) {
    tavo_check(storage != nullptr);
    // Hands out the service's own channel, the one the waiting opens listen on, without a request.
    // Callers subscribe to it and don't own it.
    return storage->pubsub;
}
