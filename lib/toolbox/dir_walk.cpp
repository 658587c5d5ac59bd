/*
 * Walks a directory tree depth first through one directory handle, one entry per dir_walk_read.
 * When an entry is a directory, the read moves the handle into it before returning, so its
 * contents come next. path, current_index and index_list together hold the position: going down
 * saves the count of entries read, and going up reopens the parent and skips that many.
 * dir_walk_open leaves index_list as it is and dir_walk_close empties it, so a walk stopped early
 * is closed before the next open.
 */
#include "dir_walk.h"

#include <stdlib.h>

#include <new>
#include <vector>

#include <memmgr.h>
#include <tavo_crash.h>
#include <tavo_log.h>

#define TAG "DirWalk"

namespace {

constexpr uint16_t dir_walk_name_size = 256;

using DirIndexList = std::vector<uint32_t, TavoAllocator<uint32_t>>;

} // namespace

struct DirWalk {
    File* file;
    // The directory being read, without the name of the entry last returned.
    TavoString* path;
    DirIndexList index_list; // entries read in each directory above the current one
    // Entries read so far in the current directory, filtered ones included.
    uint32_t current_index;
    bool recursive;
    DirWalkFilterCb filter_cb;
    void* filter_context;
    bool too_deep; // the walk stopped at the depth bound
};

namespace {

DirWalk* dir_walk_checked(DirWalk* dir_walk) {
    tavo_check(dir_walk);
    return dir_walk;
}

// Opens the directory of the path; a failure shows up as an error at the next read.
void dir_walk_enter(DirWalk* dir_walk) {
    dir_walk->current_index = 0;
    storage_dir_close(dir_walk->file);
    storage_dir_open(dir_walk->file, tavo_string_get_cstr(dir_walk->path));
}

// Back to the parent, past the entries it had given before the walk went down.
bool dir_walk_climb(DirWalk* dir_walk) {
    const uint32_t seen = dir_walk->index_list.back();
    dir_walk->index_list.pop_back();
    // Takes off the name added on the way down: "/ext/a/b" becomes "/ext/a".
    tavo_string_left(dir_walk->path, tavo_string_search_rchar(dir_walk->path, '/', 0));
    dir_walk_enter(dir_walk);
    // If the parent lists a, b and c, and b was entered, seen is 2: two entries are dropped and
    // the next read gives c. This counts on the same listing order at each opening.
    while(dir_walk->current_index < seen) {
        if(!storage_dir_read(dir_walk->file, nullptr, nullptr, 0)) return false;
        dir_walk->current_index++;
    }
    return true;
}

} // namespace

DirWalk* dir_walk_alloc(Storage* storage) {
    tavo_check(storage);
    // index_list needs its constructor run in the malloc block, so dir_walk_free calls the
    // destructor by hand before free.
    DirWalk* dir_walk = new(malloc(sizeof(DirWalk))) DirWalk{};
    dir_walk->file = storage_file_alloc(storage);
    dir_walk->path = tavo_string_alloc();
    dir_walk->recursive = true;
    return dir_walk;
}

void dir_walk_free(DirWalk* dir_walk) {
    dir_walk_checked(dir_walk);
    storage_file_free(dir_walk->file);
    tavo_string_free(dir_walk->path);
    dir_walk->~DirWalk();
    free(dir_walk);
}

// The flag is looked at as each directory is read: a change during a walk affects only directories
// met later, and levels already entered are still climbed.
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive) {
    dir_walk_checked(dir_walk)->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context) {
    dir_walk_checked(dir_walk)->filter_cb = cb;
    dir_walk->filter_context = context;
}

bool dir_walk_open(DirWalk* dir_walk, const char* path) {
    dir_walk_checked(dir_walk);
    tavo_check(path);
    tavo_string_set_str(dir_walk->path, path);
    dir_walk->current_index = 0;
    dir_walk->too_deep = false;
    return storage_dir_open(dir_walk->file, path);
}

DirWalkResult dir_walk_read(DirWalk* dir_walk, TavoString* return_path, FileInfo* fileinfo) {
    dir_walk_checked(dir_walk);
    char name[dir_walk_name_size];
    while(true) {
        FileInfo info;
        if(storage_dir_read(dir_walk->file, &info, name, sizeof(name))) {
            dir_walk->current_index++;
            const bool returned =
                !dir_walk->filter_cb || dir_walk->filter_cb(name, &info, dir_walk->filter_context);
            if(returned) {
                // The path is built before the step down below, which appends name to path and
                // would make it appear twice.
                if(return_path) {
                    tavo_string_printf(return_path, "%s/%s", tavo_string_get_cstr(dir_walk->path), name);
                }
                if(fileinfo) *fileinfo = info;
            }
            if(file_info_is_dir(&info) && dir_walk->recursive) {
                // index_list holds one count per level above the current one, so its size is the
                // depth. At the bound the outputs may already be filled, though the result is
                // DirWalkError.
                if(dir_walk->index_list.size() >= STORAGE_MAX_TREE_DEPTH) {
                    TAVO_LOG_E(TAG, "Folders nested too deep at %s/%s", tavo_string_get_cstr(dir_walk->path), name);
                    dir_walk->too_deep = true;
                    return DirWalkError;
                }
                // The count already includes this directory, so the climb resumes after it and
                // does not enter it again.
                dir_walk->index_list.push_back(dir_walk->current_index);
                tavo_string_cat_printf(dir_walk->path, "/%s", name);
                dir_walk_enter(dir_walk);
            }
            if(returned) return DirWalkOK;
            continue;
        }
        // FSE_NOT_EXIST is taken as the end of this directory; with no parent left to return to,
        // the walk is over.
        if(storage_file_get_error(dir_walk->file) != FSE_NOT_EXIST) return DirWalkError;
        if(dir_walk->index_list.empty()) return DirWalkLast;
        if(!dir_walk_climb(dir_walk)) return DirWalkError;
    }
}

FS_Error dir_walk_get_error(DirWalk* dir_walk) {
    // The depth stop follows a successful read, so the flag is checked before the handle's own
    // error.
    if(dir_walk_checked(dir_walk)->too_deep) return FSE_INTERNAL;
    return storage_file_get_error(dir_walk->file);
}

void dir_walk_close(DirWalk* dir_walk) {
    dir_walk_checked(dir_walk);
    if(storage_file_is_open(dir_walk->file)) storage_dir_close(dir_walk->file);
    dir_walk->index_list.clear();
    tavo_string_reset(dir_walk->path);
    dir_walk->current_index = 0;
    dir_walk->too_deep = false;
}
