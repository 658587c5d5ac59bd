#pragma once

#include <stdbool.h>

#include <storage.h>
#include <tavo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Tar archives on the card, plain or as .ths (a heatshrink-compressed tar behind a 7-byte
 * "HSDS" header), unpacked into a folder. */
typedef struct TarArchive TarArchive;

typedef enum {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
} TarOpenMode;

/* True to extract the entry. */
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);

/* Rewrites the name of a regular file before it is joined to the destination. */
typedef void (*TarArchiveNameConverter)(TavoString* name);

/* A NULL storage is fatal. */
TarArchive* tar_archive_alloc(Storage* storage);
/* False for an unknown mode, a file that cannot be opened or a bad .ths header. Mode 'w'
 * creates the file; nothing adds entries to it, freeing it leaves an empty archive. */
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
/* 'h' for a ".ths" extension, else 'r'. */
TarOpenMode tar_archive_get_mode_for_path(const char* path);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);
/* Unpacks every entry from the start into destination: directories and regular files, others
 * are skipped. True only when the archive ends at its end record with no entry failing; a
 * name with a ".." component fails the unpacking, so nothing lands outside destination. */
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);
void tar_archive_free(TarArchive* archive);

#ifdef __cplusplus
}
#endif
