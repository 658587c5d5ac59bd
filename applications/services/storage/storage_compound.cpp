// The client's compound calls: exists tests, copy, rename, recursive remove and the free-name
// search, built from the single requests.
#include "storage.h"

#include "tavo_crash.h"

#include <stdlib.h>
#include <string.h>

#include <toolbox/dir_walk.h>
#include <toolbox/stream.h>

namespace {

// storage_dir_read is told a size of 256, one byte less than this, so the last byte of the buffer
// stays out of its reach.
constexpr uint16_t kNameSize = 257;

// The copy grows under a side name and takes the target's name only when complete, so a cut
// never leaves a partial file under the target's name.
FS_Error storage_copy_file(Storage* storage, const char* old_path, const char* new_path) {
    // Another spelling of the source would wait for ever on the source's own open handle.
    if (storage_common_equivalent_path(storage, old_path, new_path)) return FSE_EXIST;
    // A copy does not overwrite. A caller that wants the target replaced has to remove it first,
    // as storage_common_rename does.
    if (storage_common_exists(storage, new_path)) return FSE_EXIST;
    TavoString* side = tavo_string_alloc_printf("%s" STORAGE_PART_SUFFIX, new_path);
    Stream* from = file_stream_alloc(storage);
    Stream* to = file_stream_alloc(storage);
    // The && keeps the side file from being created when the source does not open.
    // FSOM_CREATE_ALWAYS starts afresh on a side file left by an earlier cut.
    const bool opened = file_stream_open(from, old_path, FSAM_READ, FSOM_OPEN_EXISTING) &&
                        file_stream_open(to, tavo_string_get_cstr(side), FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if (opened) stream_copy_full(from, to);
    // Both errors are read while the streams still exist, the source's first. The streams are then
    // freed ahead of the replace, so this function no longer holds the side file open when it is
    // renamed.
    FS_Error error = file_stream_get_error(from);
    if (error == FSE_OK) error = file_stream_get_error(to);
    stream_free(from);
    stream_free(to);
    if (opened && error == FSE_OK) error = storage_common_replace(storage, tavo_string_get_cstr(side), new_path);
    // The result of this cleanup is dropped, so the caller gets the error that stopped the copy.
    if (opened && error != FSE_OK) storage_simply_remove(storage, tavo_string_get_cstr(side));
    tavo_string_free(side);
    return error;
}

// Makes the target folder, then walks the source and repeats each entry below the target. An error
// from the first mkdir, FSE_EXIST included, ends the copy before the walk, so two folders are not
// merged. The first entry that fails ends the walk, and what was copied until then stays.
FS_Error storage_copy_dir(Storage* storage, const char* old_path, const char* new_path) {
    // A folder copied into its own subtree would descend into what it creates until the volume
    // is full.
    if (storage_internal_equivalent_path(storage, old_path, new_path, true)) return FSE_INVALID_NAME;
    FS_Error error = storage_common_mkdir(storage, new_path);
    if (error != FSE_OK) return error;

    DirWalk* walk = dir_walk_alloc(storage);
    TavoString* path = tavo_string_alloc();
    TavoString* target = tavo_string_alloc();
    const size_t old_length = strlen(old_path);
    if (!dir_walk_open(walk, old_path)) {
        error = dir_walk_get_error(walk);
    } else {
        while (true) {
            FileInfo info;
            const DirWalkResult result = dir_walk_read(walk, path, &info);
            if (result == DirWalkLast) break;
            if (result == DirWalkError) {
                error = dir_walk_get_error(walk);
                break;
            }
            // Swaps the leading old_path for new_path. With "/ext/a" copied to "/ext/b",
            // old_length is 6, so "/ext/a/x/y.txt" leaves "/x/y.txt" and the target is
            // "/ext/b/x/y.txt". The walk has to yield a folder before its contents, or the mkdir
            // for the parent would come too late.
            tavo_string_printf(target, "%s%s", new_path, tavo_string_get_cstr(path) + old_length);
            error = file_info_is_dir(&info) ? storage_common_mkdir(storage, tavo_string_get_cstr(target))
                                            : storage_copy_file(storage, tavo_string_get_cstr(path),
                                                                tavo_string_get_cstr(target));
            if (error != FSE_OK) break;
        }
    }
    tavo_string_free(target);
    tavo_string_free(path);
    dir_walk_free(walk);
    return error;
}

}  // namespace

// Any failure of the stat reads as absent, not just a missing name, so false does not prove that
// the name is free.
bool storage_common_exists(Storage* storage, const char* path) {
    return storage_common_stat(storage, path, nullptr) == FSE_OK;
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && file_info_is_dir(&info);
}

// Success means that the path is gone afterwards, so a path that was missing already counts as
// removed.
bool storage_simply_remove(Storage* storage, const char* path) {
    const FS_Error error = storage_common_remove(storage, path);
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    const FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

// Depth first with one handle: a subdirectory is entered as soon as it is met, and its parent
// is read again from the start once it is gone.
bool storage_simply_remove_recursive(Storage* storage, const char* path) {
    tavo_check(path != nullptr);
    // This settles a file, an empty folder or a missing path at once. A folder with contents goes
    // on to the loop.
    if (storage_simply_remove(storage, path)) return true;

    char* name = static_cast<char*>(malloc(kNameSize));
    File* dir = storage_file_alloc(storage);
    TavoString* current = tavo_string_alloc_set_str(path);
    TavoString* entry = tavo_string_alloc();
    bool result = false;
    uint32_t depth = 0;
    // Each round opens current anew and either descends a level or removes current and climbs
    // back. depth counts the levels below path. A tree deeper than the limit, or a folder that
    // does not open, ends the loop with false, and entries removed by then stay removed.
    while (depth <= STORAGE_MAX_TREE_DEPTH && storage_dir_open(dir, tavo_string_get_cstr(current))) {
        FileInfo info;
        bool descended = false;
        bool failed = false;
        while (!failed && storage_dir_read(dir, &info, name, kNameSize - 1)) {
            if (file_info_is_dir(&info)) {
                tavo_string_cat_printf(current, "/%s", name);
                depth++;
                descended = true;
                break;
            }
            tavo_string_printf(entry, "%s/%s", tavo_string_get_cstr(current), name);
            failed = storage_common_remove(storage, tavo_string_get_cstr(entry)) != FSE_OK;
        }
        storage_dir_close(dir);
        if (failed) break;
        if (descended) continue;
        // The read met no subdirectory and each file it met was removed, so the folder should now
        // be empty. If entries remain, this remove fails and ends the work.
        if (storage_common_remove(storage, tavo_string_get_cstr(current)) != FSE_OK) break;
        if (tavo_string_equal_str(current, path)) {
            result = true;
            break;
        }
        // Undoes the "/%s" appended on the way down: "/ext/a/b" has its last slash at index 6 and
        // becomes "/ext/a". The test against path above stops the climb before it could pass the
        // starting folder.
        tavo_string_left(current, tavo_string_search_rchar(current, '/', 0));
        depth--;
    }
    tavo_string_free(entry);
    tavo_string_free(current);
    storage_file_free(dir);
    free(name);
    return result;
}

FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
    FileInfo info;
    const FS_Error error = storage_common_stat(storage, old_path, &info);
    if (error != FSE_OK) return error;
    return file_info_is_dir(&info) ? storage_copy_dir(storage, old_path, new_path)
                                   : storage_copy_file(storage, old_path, new_path);
}

// A file is moved by a replace where possible. A folder is copied and then removed, even within
// one volume, and an existing target folder is left to the copy's mkdir to refuse.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    FileInfo info;
    if (storage_common_stat(storage, old_path, &info) != FSE_OK) return FSE_INVALID_NAME;
    if (file_info_is_dir(&info)) {
        if (storage_file_exists(storage, new_path)) return FSE_INVALID_NAME;
        // Equal paths, or a target inside the folder itself.
        if (storage_internal_equivalent_path(storage, old_path, new_path, true)) return FSE_INVALID_NAME;
    } else if (storage_common_equivalent_path(storage, old_path, new_path)) {
        return FSE_OK;
    } else {
        // On one volume the file moves in one request, so a cut leaves it whole under one of its
        // names; only a move between volumes copies.
        const FS_Error error = storage_common_replace(storage, old_path, new_path);
        // Success and all other errors are final. Only FSE_INVALID_NAME leads on to the copy, and
        // a folder in the target's place is sorted out next because it gives the same code.
        if (error != FSE_INVALID_NAME) return error;
        if (storage_dir_exists(storage, new_path)) return error;
        // storage_copy_file refuses an existing target, so the old file has to go before the copy.
        if (storage_file_exists(storage, new_path)) storage_common_remove(storage, new_path);
    }
    const FS_Error error = storage_common_copy(storage, old_path, new_path);
    if (error != FSE_OK) return error;
    // The source goes only after a complete copy. FSE_INTERNAL here means that the target is whole
    // but some of the source may remain.
    return storage_simply_remove_recursive(storage, old_path) ? FSE_OK : FSE_INTERNAL;
}

// new_path holds the complete new contents and path is the name they should get. False also covers
// the ordinary case with nothing to resume, so it is not an error by itself.
bool storage_common_resume_replace(Storage* storage, const char* new_path, const char* path) {
    if (storage_common_exists(storage, path) || !storage_file_exists(storage, new_path)) return false;
    return storage_common_replace(storage, new_path, path) == FSE_OK;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               TavoString* nextfilename, uint8_t max_len) {
    tavo_check(dirname && filename && fileextension && nextfilename);
    TavoString* candidate = tavo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t n = 0;
    // The plain name is tried first, then 1, 2 and so on. With "shot.png" and "shot1.png" present,
    // n ends at 2 and the result is "shot2", without folder or extension.
    while (storage_common_stat(storage, tavo_string_get_cstr(candidate), nullptr) == FSE_OK) {
        n++;
        tavo_string_printf(candidate, "%s/%s%d%s", dirname, filename, n, fileextension);
    }
    // max_len is compared with filename before the number is added. A filename that already has
    // max_len characters comes back unchanged, even if that name is taken.
    if (n > 0 && strlen(filename) < max_len) {
        tavo_string_printf(nextfilename, "%s%d", filename, n);
    } else {
        tavo_string_set_str(nextfilename, filename);
    }
    tavo_string_free(candidate);
}
