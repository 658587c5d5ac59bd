/* The storage service's state, its request records and the back-end interface. Only the
 * storage thread touches the state. */
#pragma once

#include "storage.h"

#include "tavo_api_lock.h"
#include "tavo_event_flag.h"
#include "tavo_message_queue.h"
#include "tavo_thread_id.h"

typedef enum : uint8_t {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef enum : uint8_t {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef struct StorageFile {
    File* file;
    uint32_t file_id;      /* the id given to the handle at open */
    void* file_data;
    TavoString* path;      /* the aliased path as it was opened */
    TavoString* canonical; /* the form open-list tests compare */
    bool is_dir;           /* opened as a directory: only directory requests reach it */
    struct StorageFile* next;
} StorageFile;

typedef struct {
    StorageFile* head;
} StorageFileList;

typedef struct StorageData StorageData;

typedef struct {
    bool (*open)(StorageData* storage, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
    bool (*close)(StorageData* storage, File* file);
    uint32_t (*read)(StorageData* storage, File* file, void* buff, uint32_t count);
    uint32_t (*write)(StorageData* storage, File* file, const void* buff, uint32_t count);
    bool (*seek)(StorageData* storage, File* file, uint32_t offset, bool from_start);
    uint64_t (*tell)(StorageData* storage, File* file);
    bool (*truncate)(StorageData* storage, File* file);
    uint64_t (*size)(StorageData* storage, File* file);
    bool (*sync)(StorageData* storage, File* file);
    bool (*eof)(StorageData* storage, File* file);
} FS_File_Api;

typedef struct {
    bool (*open)(StorageData* storage, File* file, const char* path);
    bool (*close)(StorageData* storage, File* file);
    bool (*read)(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
    bool (*rewind)(StorageData* storage, File* file);
} FS_Dir_Api;

typedef struct {
    FS_Error (*stat)(StorageData* storage, const char* path, FileInfo* fileinfo);
    FS_Error (*remove)(StorageData* storage, const char* path);
    FS_Error (*mkdir)(StorageData* storage, const char* path);
    FS_Error (*fs_info)(StorageData* storage, const char* path, uint64_t* total_space, uint64_t* free_space);
    bool (*equivalent_path)(const char* path1, const char* path2);
    FS_Error (*replace)(StorageData* storage, const char* old_path, const char* new_path);
} FS_Common_Api;

typedef struct {
    FS_Error (*mount)(StorageData* storage);
    FS_Error (*unmount)(StorageData* storage);
    FS_Error (*format)(StorageData* storage);
    FS_Error (*info)(StorageData* storage, SDInfo* info);
    const char* (*prefix)(StorageData* storage);
} FS_Storage_Api;

typedef struct {
    FS_File_Api file;
    FS_Dir_Api dir;
    FS_Common_Api common;
    FS_Storage_Api storage;
} FS_Api;

struct StorageData {
    const FS_Api* fs_api;
    void* data;
    StorageStatus status;
    StorageFileList files;
    uint32_t timestamp;
    bool read_only;
};

struct Storage {
    TavoMessageQueue* message_queue;
    StorageData storage[ST_MAX];
    TavoPubSub* pubsub;
    TavoString* path_aliased;
    TavoString* path_storage;
    uint32_t next_file_id;       /* handle ids are never reused */
    uint8_t card_recoveries;     /* bring-ups of a failed card close together */
    uint32_t card_recovery_tick; /* the tick of the last one */
};

const char* storage_data_status_text(StorageStatus status);
/* The open entry of `file` on the volume, or NULL. */
StorageFile* storage_file_list_find(StorageData* storage, const File* file);

/* ---- requests */

typedef enum : uint8_t {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonReplace = 28,
} StorageCommand;

typedef struct {
    File* file;
    const char* path;
    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    TavoThreadId thread_id;
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
    const char* path;
    TavoThreadId thread_id;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    TavoThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    TavoThreadId thread_id;
} SADataCStat;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    TavoThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    TavoString* path;
    TavoThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    bool check_subdir;
    TavoThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    const char* old_path;
    const char* new_path;
    TavoThreadId thread_id;
} SADataCReplace;

typedef struct {
    uint32_t id;
} SADataError;

typedef struct {
    File* file;
} SADataFile;

typedef struct {
    const char* path;
    TavoThreadId thread_id;
} SADataPath;

typedef struct {
    const char* path;
    SDInfo* info;
    TavoThreadId thread_id;
} SAInfo;

typedef struct {
    bool readonly;
} SAReadOnly;

typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataCReplace creplace;
    SADataError error;
    SADataFile file;
    SADataPath path;
    SAInfo sdinfo;
    SAReadOnly readonly;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef struct {
    TavoApiLock lock;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

/* ---- the card back end */

void storage_ext_init(StorageData* storage, uint8_t drive);
/* A FatFs result (FRESULT) as a storage error. */
FS_Error storage_ext_parse_error(int result);
int storage_ext_init_bsp(void);
/* False once a transfer failed, until the card is brought up again. */
bool storage_ext_card_alive(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
FS_Error storage_ext_mk_partititons(void);
/* The card's partition table as read at start; bit n of a mask stands for partition n + 1. A
 * card without a readable table has no entries (mounting reports it). */
typedef struct {
    uint8_t present;         /* the entries in use */
    uint8_t refused;         /* those that overlap another or leave the card, each reason logged */
    uint8_t unfinished;      /* those whose format was cut short */
    uint64_t backup_sectors; /* the size of partition 1's entry */
} StoragePartitions;
StoragePartitions storage_ext_check_partitions(void);

/* ---- the POSIX layer */

void storage_posix_api_init(Storage* storage);
