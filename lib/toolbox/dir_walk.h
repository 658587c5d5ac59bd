#pragma once

#include <stdbool.h>

#include <storage.h>
#include <tavo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lists a directory tree one entry at a time with a single open directory handle: a directory
 * comes before its contents; going back to a parent re-reads it from its start. */
typedef struct DirWalk DirWalk;

typedef enum {
    DirWalkOK = 0,    /* an entry was returned */
    DirWalkError = 1, /* a storage error, or folders nested deeper than STORAGE_MAX_TREE_DEPTH
                         (FSE_INTERNAL); see dir_walk_get_error */
    DirWalkLast = 2,  /* the walk is over */
} DirWalkResult;

/* True when the entry is to be returned; a directory filtered out is still entered. */
typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* fileinfo, void* context);

/* Recursive, no filter. NULL arguments are fatal. */
DirWalk* dir_walk_alloc(Storage* storage);
void dir_walk_free(DirWalk* dir_walk);
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context);
/* Waits while the path is open elsewhere. */
bool dir_walk_open(DirWalk* dir_walk, const char* path);
/* The next entry's full path ("%s/%s") and info; either may be NULL. */
DirWalkResult dir_walk_read(DirWalk* dir_walk, TavoString* return_path, FileInfo* fileinfo);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
void dir_walk_close(DirWalk* dir_walk);

#ifdef __cplusplus
}
#endif
