// The storage service: owns "/bkp" and "/ext", resolves the per-application aliases, keeps the
// open lists and serves every request on its own thread, one after another.
#include "storage_i.h"

#include "tavo_crash.h"
#include "tavo_hal_rtc.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_thread.h"

#include <stdlib.h>
#include <string.h>

#include <string_view>

#define TAG "Storage"

namespace {

constexpr size_t kPathReserve = 256;
// One byte short of 513 MiB: 1050623 sectors of 512 bytes still pass, one more does not.
constexpr uint64_t kBackupMaxBytes = 0x200FFFFF;
constexpr std::string_view kData = "/data";
constexpr std::string_view kAssets = "/assets";

struct StorageRequest {
    Storage* app;
    StorageMessage* message;
};

// ST_MAX stands for "no volume" and gives null, which callers turn into FSE_INVALID_NAME.
StorageData* storage_volume(Storage* app, StorageType type) { return type < ST_MAX ? &app->storage[type] : nullptr; }

// ---------------------------------------------------------------- paths

// A prefix that is the whole path or is followed by '/'.
bool has_prefix(std::string_view path, std::string_view prefix) {
    // The check after the prefix keeps longer names out: "/data" and "/data/x" match "/data",
    // "/database" does not.
    return path.substr(0, prefix.size()) == prefix && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

StorageType storage_get_type_by_path(const char* path) {
    const std::string_view p(path);
    // The volume name must be the whole path or end at a slash, so "/ext" and "/ext/a" are
    // accepted and "/extra" is not. The comparison is case-sensitive, unlike the one for names
    // inside a volume.
    if (p.size() < 4 || (p.size() > 4 && p[4] != '/')) return ST_MAX;
    if (p.substr(0, 4) == "/ext") return ST_EXT;
    if (p.substr(0, 4) == "/bkp") return ST_BKP;
    return ST_MAX;
}

// Paths from outside (HTTP, the shell) may not climb or use another separator.
bool storage_path_is_valid(std::string_view path) {
    if (path.find('\\') != std::string_view::npos) return false;
    size_t start = 0;
    // Walks the path part by part and refuses only parts that are exactly "." or "..": "/ext/a..b"
    // passes, "/ext/../bkp" does not. Empty parts from doubled or trailing slashes are accepted.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The form in which two spellings of one FAT path compare equal: separators collapsed, trailing
// dots and spaces of each name removed (FatFs drops them), ASCII letters folded.
void storage_path_canonical(std::string_view path, TavoString* out) {
    // Example: "/ext//Logs/Run.TXT. " becomes "/ext/logs/run.txt". The result is for comparing
    // only; the back end is given the path as the caller spelled it.
    tavo_string_reset(out);
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
        if (!part.empty()) {
            tavo_string_push_back(out, '/');
            for (char c : part) tavo_string_push_back(out, (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
        }
        start = end + 1;
    }
    // A path without any name left still gets a form of its own instead of an empty string.
    if (tavo_string_empty(out)) tavo_string_push_back(out, '/');
}

FS_Error storage_process_common_stat(Storage* app, const char* path, FileInfo* fileinfo);
FS_Error storage_process_common_mkdir(Storage* app, const char* path);
void storage_recover_card(Storage* app);

// Rewrites "/data" and "/assets" in place to the folder of the application that owns the calling
// thread: with the appid "clock", "/data/a.txt" becomes "/ext/apps_data/clock/a.txt". Other paths
// stay as they are. The thread comes with the request, because this code runs on the service's own
// thread.
void storage_process_alias(Storage* app, TavoString* path, TavoThreadId thread_id, bool create_folders) {
    const std::string_view p(tavo_string_get_cstr(path));
    const char* appid = tavo_thread_get_appid(thread_id);
    if (has_prefix(p, kData)) {
        TavoString* folder = tavo_string_alloc_printf("/ext/apps_data/%s", appid);
        tavo_string_replace_at(path, 0, kData.size(), tavo_string_get_cstr(folder));
        // The parent is made first, since FatFs creates one level per call. The results are not
        // examined: if the folder could not be made, the request that follows meets the missing
        // path itself. Only the data folder is created, never the assets one.
        if (create_folders && storage_process_common_stat(app, tavo_string_get_cstr(folder), nullptr) != FSE_OK) {
            storage_process_common_mkdir(app, "/ext/apps_data");
            storage_process_common_mkdir(app, tavo_string_get_cstr(folder));
        }
        tavo_string_free(folder);
    } else if (has_prefix(p, kAssets)) {
        TavoString* folder = tavo_string_alloc_printf("/ext/apps_assets/%s", appid);
        tavo_string_replace_at(path, 0, kAssets.size(), tavo_string_get_cstr(folder));
        tavo_string_free(folder);
    }
}

// The back end's path in `path_storage`: its volume prefix and the path after the volume.
const char* storage_make_path(Storage* app, StorageData* storage, const char* path) {
    // There is one buffer for the whole service, so the returned pointer holds only until the next
    // call; whoever needs two back-end paths at once must copy the first. Skipping 4 characters
    // relies on the path having passed storage_get_type_by_path: "/ext/a" leaves "/a".
    tavo_string_set_str(app->path_storage, storage->fs_api->storage.prefix(storage));
    tavo_string_cat_str(app->path_storage, path + 4);
    return tavo_string_get_cstr(app->path_storage);
}

// The volume of a path that is ready for requests, or an error.
FS_Error storage_get_ready(Storage* app, const char* path, StorageData** out) {
    // The name is judged before the volume's state, so a bad path gives FSE_INVALID_NAME even with
    // no card. On FSE_NOT_READY the volume has already been stored in out.
    if (!storage_path_is_valid(path)) return FSE_INVALID_NAME;
    StorageData* storage = storage_volume(app, storage_get_type_by_path(path));
    if (!storage) return FSE_INVALID_NAME;
    *out = storage;
    return storage->status == StorageStatusOK ? FSE_OK : FSE_NOT_READY;
}

void storage_stamp(StorageData* storage) { storage->timestamp = tavo_hal_rtc_get_timestamp(); }

// ---------------------------------------------------------------- open lists

bool storage_path_already_open(StorageData* storage, const char* path) {
    // Compares canonical forms, so "/ext/A.txt" is found when "/ext/a.txt" is open. Modes play no
    // part: a second open for reading is refused too, and directories share the list with files.
    TavoString* canonical = tavo_string_alloc();
    storage_path_canonical(path, canonical);
    bool open = false;
    for (StorageFile* f = storage->files.head; f && !open; f = f->next) open = tavo_string_equal(f->canonical, canonical);
    tavo_string_free(canonical);
    return open;
}

// Takes copies of the path in both spellings and links the entry at the head of the volume's list.
// The entry refers to the caller's File without owning it, so the File must stay in place until
// its close request is served.
StorageFile* storage_file_add(Storage* app, StorageData* storage, File* file, const char* path, bool is_dir) {
    StorageFile* entry = static_cast<StorageFile*>(calloc(1, sizeof(StorageFile)));
    entry->file = file;
    entry->is_dir = is_dir;
    entry->path = tavo_string_alloc_set_str(path);
    entry->canonical = tavo_string_alloc();
    storage_path_canonical(path, entry->canonical);
    // Id 0 is never given out: the first handle gets 1, and a counter that wraps to 0 moves on to
    // 1.
    if (++app->next_file_id == 0) app->next_file_id = 1;
    entry->file_id = app->next_file_id;
    file->file_id = entry->file_id;
    entry->next = storage->files.head;
    storage->files.head = entry;
    return entry;
}

void storage_file_remove(StorageData* storage, StorageFile* entry) {
    // Walks the links rather than the entries, so taking out the head needs no special case.
    for (StorageFile** link = &storage->files.head; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            break;
        }
    }
    tavo_string_free(entry->path);
    tavo_string_free(entry->canonical);
    free(entry);
}

// The open entry of a handle on either volume: the same handle with the id it was given, so a
// stale or closed handle never reaches another file.
StorageData* storage_find_handle(Storage* app, const File* file, StorageFile** out) {
    for (StorageData& storage : app->storage) {
        for (StorageFile* f = storage.files.head; f; f = f->next) {
            if (f->file == file && f->file_id == file->file_id) {
                *out = f;
                return &storage;
            }
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- requests

bool storage_process_file_open(Storage* app, SADataFOpen* d, const char* path) {
    File* file = d->file;
    StorageData* storage = nullptr;
    file->error_id = storage_get_ready(app, path, &storage);
    if (file->error_id != FSE_OK) return false;
    if (storage_path_already_open(storage, path)) {
        file->error_id = FSE_ALREADY_OPEN;
        return false;
    }
    // An open that may create or truncate changes the volume as a write does.
    constexpr uint8_t kChangingModes = FSOM_OPEN_ALWAYS | FSOM_OPEN_APPEND | FSOM_CREATE_NEW | FSOM_CREATE_ALWAYS;
    // Checks both the access and the open mode, as a creating mode changes the volume even without
    // write access. The read-only test precedes the stamp, so a refused open leaves the timestamp
    // alone.
    if ((d->access_mode & FSAM_WRITE) || (d->open_mode & kChangingModes)) {
        if (storage->read_only) {
            file->error_id = FSE_DENIED;
            return false;
        }
        storage_stamp(storage);
    }
    // The entry is listed before the back end is asked, and it stays listed when the open fails.
    // It is the close request that takes it out, so a handle needs its close after a failed open
    // too; until then its path counts as open.
    storage_file_add(app, storage, file, path, false);
    return storage->fs_api->file.open(storage, file, storage_make_path(app, storage, path), d->access_mode, d->open_mode);
}

bool storage_process_dir_open(Storage* app, SADataDOpen* d, const char* path) {
    File* file = d->file;
    StorageData* storage = nullptr;
    file->error_id = storage_get_ready(app, path, &storage);
    if (file->error_id != FSE_OK) return false;
    if (storage_path_already_open(storage, path)) {
        file->error_id = FSE_ALREADY_OPEN;
        return false;
    }
    // As with files, a failed open leaves the entry in the list until the directory's close.
    storage_file_add(app, storage, file, path, true);
    return storage->fs_api->dir.open(storage, file, storage_make_path(app, storage, path));
}

// Requests 1 to 9 and 11 to 13.
void storage_process_handle(Storage* app, StorageMessage* m) {
    SAData* d = m->data;
    SAReturn* r = m->return_data;
    File* file = d->file.file;  // every handle request's record starts with the handle
    StorageFile* entry = nullptr;
    StorageData* storage = storage_find_handle(app, file, &entry);
    // Cleared ahead of the checks, so the early returns below do not leave an old value there.
    r->uint64_value = 0;
    // Relies on the directory commands being neighbours in the enum, from DirClose to DirRewind.
    const bool dir_request = m->command >= StorageCommandDirClose && m->command <= StorageCommandDirRewind;
    // A file request never runs on a directory's object, nor the reverse.
    if (!storage || entry->is_dir != dir_request) {
        file->error_id = FSE_INVALID_PARAMETER;
        return;
    }
    const FS_Api* api = storage->fs_api;
    // Sync counts as a write because it may put buffered data on the card. On a read-only volume
    // all three are refused before the back end sees them.
    const bool writes = m->command == StorageCommandFileWrite || m->command == StorageCommandFileTruncate ||
                        m->command == StorageCommandFileSync;
    if (writes) {
        if (storage->read_only) {
            file->error_id = FSE_DENIED;
            return;
        }
        storage_stamp(storage);
    }
    switch (m->command) {
    case StorageCommandFileClose:
    case StorageCommandDirClose: {
        const bool is_file = m->command == StorageCommandFileClose;
        r->bool_value = is_file ? api->file.close(storage, file) : api->dir.close(storage, file);
        // The entry goes whatever the back end answered, so a close that fails on a lost card
        // still frees the path for a new open. The event follows the removal, when the path is no
        // longer listed as open.
        storage_file_remove(storage, entry);
        StorageEvent event = {is_file ? StorageEventTypeFileClose : StorageEventTypeDirClose};
        tavo_pubsub_publish(app->pubsub, &event);
        break;
    }
    case StorageCommandFileRead:
        r->uint16_value = uint16_t(api->file.read(storage, file, d->fread.buff, d->fread.bytes_to_read));
        break;
    case StorageCommandFileWrite:
        r->uint16_value = uint16_t(api->file.write(storage, file, d->fwrite.buff, d->fwrite.bytes_to_write));
        break;
    case StorageCommandFileSeek:
        r->bool_value = api->file.seek(storage, file, d->fseek.offset, d->fseek.from_start);
        break;
    case StorageCommandFileTell: r->uint64_value = api->file.tell(storage, file); break;
    case StorageCommandFileTruncate: r->bool_value = api->file.truncate(storage, file); break;
    case StorageCommandFileSize: r->uint64_value = api->file.size(storage, file); break;
    case StorageCommandFileSync: r->bool_value = api->file.sync(storage, file); break;
    case StorageCommandFileEof: r->bool_value = api->file.eof(storage, file); break;
    case StorageCommandDirRead:
        r->bool_value = api->dir.read(storage, file, d->dread.fileinfo, d->dread.name, d->dread.name_length);
        break;
    case StorageCommandDirRewind: r->bool_value = api->dir.rewind(storage, file); break;
    default: tavo_crash("storage: not a handle request");
    }
}

// Also called by storage_process_alias, with a null fileinfo, to learn only whether a folder
// exists. It needs no open-list check, so a file can be examined while it is open.
FS_Error storage_process_common_stat(Storage* app, const char* path, FileInfo* fileinfo) {
    StorageData* storage = nullptr;
    const FS_Error error = storage_get_ready(app, path, &storage);
    if (error != FSE_OK) return error;
    return storage->fs_api->common.stat(storage, storage_make_path(app, storage, path), fileinfo);
}

FS_Error storage_process_common_mkdir(Storage* app, const char* path) {
    StorageData* storage = nullptr;
    const FS_Error error = storage_get_ready(app, path, &storage);
    if (error != FSE_OK) return error;
    if (storage->read_only) return FSE_DENIED;
    // Stamped before the attempt, so the timestamp moves even if the folder turns out to exist. It
    // tells that something may have changed, not that it did.
    storage_stamp(storage);
    return storage->fs_api->common.mkdir(storage, storage_make_path(app, storage, path));
}

FS_Error storage_process_common_remove(Storage* app, const char* path) {
    StorageData* storage = nullptr;
    const FS_Error error = storage_get_ready(app, path, &storage);
    if (error != FSE_OK) return error;
    // An open file or directory cannot be removed, under any spelling of its path. This is tested
    // before the read-only flag, so on a read-only volume an open path reports FSE_ALREADY_OPEN.
    if (storage_path_already_open(storage, path)) return FSE_ALREADY_OPEN;
    if (storage->read_only) return FSE_DENIED;
    storage_stamp(storage);
    return storage->fs_api->common.remove(storage, storage_make_path(app, storage, path));
}

FS_Error storage_process_fs_info(Storage* app, SADataCFSInfo* d, const char* path) {
    StorageData* storage = nullptr;
    const FS_Error error = storage_get_ready(app, path, &storage);
    if (error != FSE_OK) return error;
    // The read-only output is optional; null means that the caller does not want it.
    if (d->is_read_only) *d->is_read_only = storage->read_only;
    return storage->fs_api->common.fs_info(storage, storage_make_path(app, storage, path), d->total_space, d->free_space);
}

// Format, mount and unmount: a valid, writable volume; its status does not matter.
FS_Error storage_process_volume(Storage* app, StorageCommand command, const char* path) {
    if (!storage_path_is_valid(path)) return FSE_INVALID_NAME;
    StorageData* storage = storage_volume(app, storage_get_type_by_path(path));
    if (!storage) return FSE_INVALID_NAME;
    if (storage->read_only) return FSE_DENIED;
    const FS_Storage_Api& api = storage->fs_api->storage;
    const FS_Error error = command == StorageCommandSDFormat ? api.format(storage)
                         : command == StorageCommandSDMount  ? api.mount(storage)
                                                             : api.unmount(storage);
    // Stamped after a failure as well, since a format that stops half way has still changed the
    // volume.
    storage_stamp(storage);
    return error;
}

FS_Error storage_process_make_partitions(Storage* app, const char* path) {
    // Partitioning concerns the whole card, so the path has to be exactly "/" and both volumes
    // have to be writable. As "/bkp" is made read-only at start, its flag must be lifted first.
    if (strcmp(path, "/") != 0) return FSE_INVALID_NAME;
    if (app->storage[ST_BKP].read_only || app->storage[ST_EXT].read_only) return FSE_DENIED;
    const FS_Error error = storage_ext_mk_partititons();
    storage_stamp(&app->storage[ST_BKP]);
    storage_stamp(&app->storage[ST_EXT]);
    return error;
}

FS_Error storage_process_sd_info(Storage* app, SAInfo* d, const char* path) {
    StorageData* storage = nullptr;
    FS_Error error = storage_get_ready(app, path, &storage);
    if (error != FSE_OK) return error;
    error = storage->fs_api->storage.info(storage, d->info);
    storage_stamp(storage);
    return error;
}

FS_Error storage_process_sd_status(Storage* app, const char* path) {
    // Only the volume name is looked at, so the rest of the path is not validated and need not
    // exist.
    StorageData* storage = storage_volume(app, storage_get_type_by_path(path));
    if (!storage) return FSE_INVALID_NAME;
    return storage->status == StorageStatusOK ? FSE_OK : FSE_NOT_READY;
}

// Request 26: both paths in canonical form after aliasing; with `check_subdir` the second
// counts when it lies inside the first.
bool storage_process_equivalent(Storage* app, SADataCEquivPath* d) {
    TavoString* paths[2] = {tavo_string_alloc_set_str(d->path1), tavo_string_alloc_set_str(d->path2)};
    // No folders are created here: a comparison must not change the card.
    for (TavoString* p : paths) storage_process_alias(app, p, d->thread_id, false);
    StorageData* storage = nullptr;
    StorageData* other = nullptr;
    bool result = storage_get_ready(app, tavo_string_get_cstr(paths[0]), &storage) == FSE_OK &&
                  storage_get_ready(app, tavo_string_get_cstr(paths[1]), &other) == FSE_OK && storage == other;
    if (result) {
        for (TavoString* p : paths) {
            TavoString* canonical = tavo_string_alloc();
            storage_path_canonical(tavo_string_get_cstr(p), canonical);
            // The closing slash makes the cut below end at a whole name. "/ext/a/" and "/ext/a/b/"
            // match once the second is cut to 7 characters; "/ext/ab/" cut to 7 is "/ext/ab" and
            // does not match.
            if (d->check_subdir) tavo_string_push_back(canonical, '/');
            tavo_string_move(p, canonical);
        }
        // Only a longer second path is cut. A shorter one cannot lie inside the first and fails
        // the comparison, while equal paths count as inside.
        if (d->check_subdir && tavo_string_size(paths[1]) > tavo_string_size(paths[0])) {
            TavoString* cut = tavo_string_alloc();
            tavo_string_set_n(cut, paths[1], 0, tavo_string_size(paths[0]));
            tavo_string_move(paths[1], cut);
        }
        result = tavo_string_equal(paths[0], paths[1]);
    }
    for (TavoString* p : paths) tavo_string_free(p);
    return result;
}

// Request 28: the file old_path takes the place of new_path on the same volume (a file there
// is replaced), so a rewritten file is never truncated before its new content is safe.
FS_Error storage_process_replace(Storage* app, SADataCReplace* d) {
    TavoString* paths[2] = {tavo_string_alloc_set_str(d->old_path), tavo_string_alloc_set_str(d->new_path)};
    for (TavoString* p : paths) storage_process_alias(app, p, d->thread_id, false);
    // Taken only after the aliasing, which can change the strings and move their buffers.
    const char* from = tavo_string_get_cstr(paths[0]);
    const char* to = tavo_string_get_cstr(paths[1]);
    StorageData* storage = nullptr;
    StorageData* other = nullptr;
    // From here the checks form a chain: each runs only while error is still FSE_OK, so the first
    // failure is the one reported and the strings are freed on a single way out.
    FS_Error error = storage_get_ready(app, from, &storage);
    if (error == FSE_OK) error = storage_get_ready(app, to, &other);
    if (error == FSE_OK && storage != other) error = FSE_INVALID_NAME;
    if (error == FSE_OK) {
        // Two spellings of one file: removing the target would remove the source.
        TavoString* canonical[2] = {tavo_string_alloc(), tavo_string_alloc()};
        storage_path_canonical(from, canonical[0]);
        storage_path_canonical(to, canonical[1]);
        if (tavo_string_equal(canonical[0], canonical[1])) error = FSE_INVALID_NAME;
        for (TavoString* c : canonical) tavo_string_free(c);
    }
    // Neither side may be open: an open source could still change, and an open target would lose
    // the file beneath its handle.
    if (error == FSE_OK && (storage_path_already_open(storage, from) || storage_path_already_open(storage, to))) {
        error = FSE_ALREADY_OPEN;
    }
    if (error == FSE_OK && storage->read_only) error = FSE_DENIED;
    if (error == FSE_OK) {
        storage_stamp(storage);
        // The target's path is copied because the next storage_make_path call, for the source,
        // overwrites the shared buffer.
        TavoString* target = tavo_string_alloc_set_str(storage_make_path(app, storage, to));
        error = storage->fs_api->common.replace(storage, storage_make_path(app, storage, from),
                                                tavo_string_get_cstr(target));
        tavo_string_free(target);
    }
    for (TavoString* p : paths) tavo_string_free(p);
    return error;
}

// Relies on the enum order between CommonTimestamp and SDStatus; a command added in that range is
// taken to carry a path. Resolve, equivalent and replace are left to alias their own paths, and
// the backup flag has none.
bool storage_command_has_path(StorageCommand command) {
    return command == StorageCommandFileOpen || command == StorageCommandDirOpen ||
           (command >= StorageCommandCommonTimestamp && command <= StorageCommandSDStatus) ||
           command == StorageCommandSDMount;
}

// Each request record keeps its path and thread in its own layout, hence the cases. A new path
// command whose record differs from the plain path record needs a case here, or the default reads
// the wrong fields.
const char* storage_message_path(StorageMessage* m, TavoThreadId* thread_id) {
    SAData* d = m->data;
    switch (m->command) {
    case StorageCommandFileOpen: *thread_id = d->fopen.thread_id; return d->fopen.path;
    case StorageCommandDirOpen: *thread_id = d->dopen.thread_id; return d->dopen.path;
    case StorageCommandCommonTimestamp: *thread_id = d->ctimestamp.thread_id; return d->ctimestamp.path;
    case StorageCommandCommonStat: *thread_id = d->cstat.thread_id; return d->cstat.path;
    case StorageCommandCommonFSInfo: *thread_id = d->cfsinfo.thread_id; return d->cfsinfo.fs_path;
    case StorageCommandSDInfo: *thread_id = d->sdinfo.thread_id; return d->sdinfo.path;
    default: *thread_id = d->path.thread_id; return d->path.path;
    }
}

void storage_process_message(Storage* app, StorageMessage* m) {
    SAData* d = m->data;
    SAReturn* r = m->return_data;
    const char* path = nullptr;
    // Comes before everything else, so even this request can already find the card working again
    // or its volume marked as not accessible.
    storage_recover_card(app);
    if (storage_command_has_path(m->command)) {
        TavoThreadId thread_id = nullptr;
        // The path is copied, so aliasing rewrites the service's string and not the caller's.
        // Folder creation inside the aliasing builds its back-end paths in path_storage, which is
        // why the two buffers are separate.
        tavo_string_set_str(app->path_aliased, storage_message_path(m, &thread_id));
        // Only requests that may need the folder create it; a stat or a remove under "/data" does
        // not leave an empty application folder behind.
        const bool create = m->command == StorageCommandFileOpen || m->command == StorageCommandDirOpen ||
                            m->command == StorageCommandCommonMkDir;
        storage_process_alias(app, app->path_aliased, thread_id, create);
        path = tavo_string_get_cstr(app->path_aliased);
    }
    switch (m->command) {
    case StorageCommandFileOpen: r->bool_value = storage_process_file_open(app, &d->fopen, path); break;
    case StorageCommandDirOpen: r->bool_value = storage_process_dir_open(app, &d->dopen, path); break;
    case StorageCommandCommonTimestamp: {
        StorageData* storage = nullptr;
        r->error_value = storage_get_ready(app, path, &storage);
        if (r->error_value == FSE_OK) *d->ctimestamp.timestamp = storage->timestamp;
        break;
    }
    case StorageCommandCommonStat: r->error_value = storage_process_common_stat(app, path, d->cstat.fileinfo); break;
    case StorageCommandCommonRemove: r->error_value = storage_process_common_remove(app, path); break;
    case StorageCommandCommonMkDir: r->error_value = storage_process_common_mkdir(app, path); break;
    case StorageCommandCommonFSInfo: r->error_value = storage_process_fs_info(app, &d->cfsinfo, path); break;
    case StorageCommandSDFormat:
    case StorageCommandSDMount:
    case StorageCommandSDUnmount: r->error_value = storage_process_volume(app, m->command, path); break;
    case StorageCommandSDMakePartitions: r->error_value = storage_process_make_partitions(app, path); break;
    case StorageCommandSDInfo: r->error_value = storage_process_sd_info(app, &d->sdinfo, path); break;
    case StorageCommandSDStatus: r->error_value = storage_process_sd_status(app, path); break;
    case StorageCommandCommonResolvePath:
        // The result goes straight into the caller's string, with the data folder created on the
        // way.
        storage_process_alias(app, d->cresolvepath.path, d->cresolvepath.thread_id, true);
        break;
    case StorageCommandCommonEquivalentPath: r->bool_value = storage_process_equivalent(app, &d->cequivpath); break;
    case StorageCommandCommonReplace: r->error_value = storage_process_replace(app, &d->creplace); break;
    case StorageCommandBackupReadOnly:
        // The flag lives in memory only, so every start that mounts "/bkp" makes it read-only
        // again.
        app->storage[ST_BKP].read_only = d->readonly.readonly;
        r->bool_value = true;
        break;
    default: storage_process_handle(app, m); break;
    }
    tavo_string_reset(app->path_aliased);
    tavo_string_reset(app->path_storage);
    // Has to be the last step. The unlock lets the waiting caller go on, and from then on the
    // request's data and result may no longer exist.
    tavo_api_lock_unlock(m->lock);
}

// Bits of the partition table's masks: 0x1 is partition 1 ("/bkp"), 0x2 is partition 2 ("/ext").
constexpr uint8_t kBackupEntry = 0x1, kExternalEntry = 0x2;

// Why a volume in the card's table failed to mount: its own file system is missing (or its
// format was cut short), or the card did not answer there.
void storage_note_mount_failure(StorageData* storage, FS_Error error) {
    storage->status = error == FSE_NOT_EXIST ? StorageStatusNoFS : StorageStatusNotAccessible;
}

// A failed transfer leaves the card down (the block driver's rule). The next request brings it
// up again and mounts afresh the volumes that were mounted, so nothing FatFs cached before the
// failure is trusted: handles opened before it are refused by FatFs from then on and only their
// close still helps. A card that keeps failing gets a few tries close together and is then
// given up: its volumes stay not accessible until the next start.
constexpr uint8_t kCardRecoveries = 3;
constexpr uint32_t kCardRecoveryWindowMs = 60000;

void storage_recover_card(Storage* app) {
    if (storage_ext_card_alive()) return;
    bool mounted = false;
    // Giving up clears the last OK status, so later requests leave at the next line, without
    // another attempt or another log entry.
    for (const StorageData& storage : app->storage) mounted = mounted || storage.status == StorageStatusOK;
    if (!mounted) return;  // nothing came up at start: that is reported there
    const uint32_t now = tavo_get_tick();
    // The window runs from the latest attempt, not the first. Attempts at ticks 10000, 40000 and
    // 80000 use up all three; a failure at 100000 then ends in giving up, while one at 140000 is
    // 60000 after the last and starts the count again. The unsigned subtraction stays right when
    // the tick counter wraps.
    if (now - app->card_recovery_tick >= kCardRecoveryWindowMs) app->card_recoveries = 0;
    if (app->card_recoveries >= kCardRecoveries) {
        TAVO_LOG_E(TAG, "Card keeps failing, out of service until restart");
        for (StorageData& storage : app->storage) {
            if (storage.status == StorageStatusOK) storage.status = StorageStatusNotAccessible;
        }
        return;
    }
    app->card_recoveries++;
    app->card_recovery_tick = now;
    TAVO_LOG_W(TAG, "Card failed a transfer, bringing it up again");
    bool up = storage_ext_init_bsp() == 0;
    for (StorageData& storage : app->storage) {
        // Volumes that were not mounted before are left alone. Once the card is down, the rest are
        // skipped and keep their OK status, which is what makes the next request try again.
        if (!up || storage.status != StorageStatusOK) continue;
        const FS_Error error = storage_ext_mount(&storage);
        // Asked anew after each mount, since the mount itself can bring the card down. Such a
        // failure is the card's and is not noted against the volume.
        up = storage_ext_card_alive();
        // A card that answers but no longer holds this volume is reported as at start.
        if (error != FSE_OK && up) {
            storage_note_mount_failure(&storage, error);
            TAVO_LOG_E(TAG, "Mount after recovery failed: %s", storage_data_status_text(storage.status));
        }
    }
    if (up) {
        TAVO_LOG_I(TAG, "Card is back");
    } else {
        TAVO_LOG_E(TAG, "Card did not come back");
    }
}

// A backup volume whose own file system is damaged leaves the external one to stand alone,
// unless the table itself is in doubt: a first partition of an old layout, or the marks of both
// partitions that a cut make of the whole card leaves.
bool storage_external_stands_alone(const StorageData* bkp, const StoragePartitions& table) {
    // All three conditions are needed: the backup's own file system is what is missing, its
    // partition is no larger than the limit, and the external partition does not carry the
    // unfinished mark.
    return bkp->status == StorageStatusNoFS && table.backup_sectors * 512 <= kBackupMaxBytes &&
           !(table.unfinished & kExternalEntry);
}

// "/bkp" mounted, checked and made read-only. False when "/ext" must stay unmounted as well:
// the card or its layout is in doubt (an old table, an unreadable card).
bool storage_start_backup(StorageData* bkp, const StoragePartitions& table) {
    if (table.refused & kBackupEntry) {
        bkp->status = StorageStatusNotAccessible;
        return false;
    }
    const FS_Error error = storage_ext_mount(bkp);
    if (error != FSE_OK) {
        // With no such partition in the table there is no file system to blame, so the status is
        // not overwritten here.
        if (table.present & kBackupEntry) storage_note_mount_failure(bkp, error);
        TAVO_LOG_E(TAG, "Backup mount failed: %s", storage_data_status_text(bkp->status));
        return storage_external_stands_alone(bkp, table);
    }
    uint64_t total = 0;
    // Goes to the back end directly and asks only for the total; the free space is not wanted,
    // hence the null.
    if (bkp->fs_api->common.fs_info(bkp, bkp->fs_api->storage.prefix(bkp), &total, nullptr) != FSE_OK) {
        TAVO_LOG_E(TAG, "Backup check failed: %s", storage_data_status_text(bkp->status));
        storage_ext_unmount(bkp);
        return false;
    }
    // The size of the mounted file system is tested as well as the table's figure, which only
    // matters after a failed mount. The message shows whole MiB, so the smallest size refused
    // prints as 513.
    if (total > kBackupMaxBytes) {
        TAVO_LOG_E(TAG, "Backup partition is too big, probably old partition table, size: %lluMiB",
                   (unsigned long long)(total >> 20));
        storage_ext_unmount(bkp);
        return false;
    }
    // Set only after every check has passed; from here on the request handlers refuse changes to
    // "/bkp" until the flag is lifted.
    bkp->read_only = true;
    return true;
}

// Brings up the card and the volumes: "/bkp" first, checked and made read-only, then "/ext".
// Each volume left unmounted says why in its status.
void storage_mount_volumes(Storage* app) {
    StorageData* bkp = &app->storage[ST_BKP];
    StorageData* ext = &app->storage[ST_EXT];
    if (storage_ext_init_bsp() != 0) {
        TAVO_LOG_E(TAG, "Storage bsp init failed: %d", 1);
        return;
    }
    // A volume must never write through another partition or past the card: "/bkp" is
    // partition 1, "/ext" partition 2.
    const StoragePartitions table = storage_ext_check_partitions();
    const bool external = storage_start_backup(bkp, table);
    // Without a second partition there is nothing to mount, and the external volume's status is
    // left as it was. The backup has had its turn by then.
    if (!(table.present & kExternalEntry)) return;
    if (table.refused & kExternalEntry) {
        ext->status = StorageStatusNotAccessible;
    } else if (!external) {
        ext->status = StorageStatusNotMounted;
    } else if (const FS_Error error = storage_ext_mount(ext); error != FSE_OK) {
        storage_note_mount_failure(ext, error);
        TAVO_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(ext->status));
    }
}

// The zeroed block gives the file ids and the recovery count their starting values. The path
// strings are allocated before the mounts and last as long as the service.
Storage* storage_app_alloc() {
    Storage* app = static_cast<Storage*>(calloc(1, sizeof(Storage)));
    app->message_queue = tavo_message_queue_alloc(8, sizeof(StorageMessage));
    app->pubsub = tavo_pubsub_alloc();
    app->path_aliased = tavo_string_alloc();
    app->path_storage = tavo_string_alloc();
    tavo_string_reserve(app->path_aliased, kPathReserve);
    tavo_string_reserve(app->path_storage, kPathReserve);
    // These resets have to come before the volumes are mounted; done later they would wipe the
    // statuses and the backup's read-only flag.
    for (StorageData& storage : app->storage) {
        storage.status = StorageStatusNotReady;
        storage.data = nullptr;
        storage.files.head = nullptr;
        storage.read_only = false;
        storage_stamp(&storage);
    }
    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);
    storage_mount_volumes(app);
    storage_posix_api_init(app);
    return app;
}

}  // namespace

const char* storage_data_status_text(StorageStatus status) {
    switch (status) {
    case StorageStatusOK: return "ok";
    case StorageStatusNotReady: return "not ready";
    case StorageStatusNotMounted: return "not mounted";
    case StorageStatusNoFS: return "no filesystem";
    case StorageStatusNotAccessible: return "not accessible";
    case StorageStatusErrorInternal: return "internal";
    default: return "unknown";
    }
}

// Matches the handle's address alone, without the id that storage_find_handle also compares, and
// searches one volume. Null means that the handle has no entry there.
StorageFile* storage_file_list_find(StorageData* storage, const File* file) {
    for (StorageFile* f = storage->files.head; f; f = f->next) {
        if (f->file == file) return f;
    }
    return nullptr;
}

// The record appears only after the mounts, so a client that gets it finds the volumes already
// settled. Requests are served strictly one at a time on this thread, which is why the open lists
// and the two shared path buffers need no lock.
int32_t storage_srv(void*) {
    Storage* app = storage_app_alloc();
    tavo_record_create(RECORD_STORAGE, app);
    StorageMessage message;
    while (true) {
        tavo_check(tavo_message_queue_get(app->message_queue, &message, TavoWaitForever) == TavoStatusOk);
        storage_process_message(app, &message);
    }
}
