/* The storage system as clients see it: handles, results and the blocking calls that send
 * requests to the storage service ("StorageSrv"), which owns the card's volumes "/bkp" and
 * "/ext". */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tavo_pubsub.h"
#include "tavo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

typedef struct Storage Storage;

typedef enum : uint8_t {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum : uint8_t {
    FSAM_READ = 1,
    FSAM_WRITE = 2,
    FSAM_READ_WRITE = 3,
} FS_AccessMode;

typedef enum : uint8_t {
    FSOM_OPEN_EXISTING = 1,
    FSOM_OPEN_ALWAYS = 2,
    FSOM_OPEN_APPEND = 4,
    FSOM_CREATE_NEW = 8,
    FSOM_CREATE_ALWAYS = 16,
} FS_OpenMode;

typedef enum : uint8_t {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

typedef struct {
    uint32_t file_id;
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id;
    Storage* storage;
} File;

#define FSF_DIRECTORY 1

typedef struct {
    uint8_t flags;
    uint64_t size;
} FileInfo;

typedef enum : uint8_t {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

typedef enum : uint8_t {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size;
    uint16_t sector_size;
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];       /* not terminated */
    char product_name[6]; /* not terminated */
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

const char* sd_api_get_fs_type_text(SDFsType fs_type);
const char* storage_error_get_desc(FS_Error error);
bool file_info_is_dir(const FileInfo* fileinfo);

File* storage_file_alloc(Storage* storage);
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_truncate(File* file);
bool storage_file_eof(File* file);

bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space,
                                uint64_t* free_space, bool* is_read_only);
FS_Error storage_sd_format(Storage* storage, const char* path);
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
bool storage_internal_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir);
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
void storage_backup_set_readonly(Storage* storage, bool readonly);
TavoPubSub* storage_get_pubsub(Storage* storage);
/* Request 28: the file old_path takes the place of new_path on the same volume, replacing a
 * file there, in one request (nothing is truncated first). While either path is open elsewhere
 * the call waits for closes, up to 5 s, then gives FSE_ALREADY_OPEN; new_path a directory or
 * another spelling of old_path: an error, nothing changes. */
FS_Error storage_common_replace(Storage* storage, const char* old_path, const char* new_path);

/* Compound calls (storage_compound.cpp, a module of its own: it stands on the toolbox's
 * streams and directory walker). */
bool storage_common_exists(Storage* storage, const char* path);
bool storage_file_exists(Storage* storage, const char* path);
bool storage_dir_exists(Storage* storage, const char* path);
/* Removed, or did not exist. */
bool storage_simply_remove(Storage* storage, const char* path);
/* Made, or existed. */
bool storage_simply_mkdir(Storage* storage, const char* path);
/* Folders nested deeper than this below the starting folder end a walk, a recursive removal or
 * a copy with an error: on a damaged card folders can form a cycle. */
#define STORAGE_MAX_TREE_DEPTH 32u

/* False when part of the tree stays (an open file, a read-only volume, a tree deeper than
 * STORAGE_MAX_TREE_DEPTH). */
bool storage_simply_remove_recursive(Storage* storage, const char* path);
/* A file or a whole folder; an existing target is never overwritten (FSE_EXIST), a folder is
 * never copied into itself (FSE_INVALID_NAME). Each file is written under its name followed by
 * STORAGE_PART_SUFFIX and takes its name once complete. */
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
/* A file on one volume moves in one replace (request 28), taking the place of a file there; a
 * folder, or a file going to the other volume, is copied and then removed recursively. */
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);
/* Side name of a file being written whole before it takes its name. */
#define STORAGE_PART_SUFFIX ".part"
/* Finishes a replace that a power loss cut between its two steps: when path is missing and the
 * complete new_path was about to take its place, new_path becomes path. True when it did. */
bool storage_common_resume_replace(Storage* storage, const char* new_path, const char* path);
/* The first of filename, filename1, filename2... (with fileextension) free in dirname; the
 * result has no folder and no extension. */
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               TavoString* nextfilename, uint8_t max_len);

/* Service entry of "StorageSrv". */
int32_t storage_srv(void* context);

#ifdef __cplusplus
}
#endif
