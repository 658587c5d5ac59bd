// The card back end: the storage service's volume operations on FatFs, formatting one volume,
// partitioning and formatting the whole card, and the card's and volume's figures.
#include "storage_i.h"
#include "storage_layout.h"

#include "diskio.h"
#include "tavo_crash.h"
#include "tavo_hal_sdmmc.h"
#include "tavo_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TAG "StorageExt"

namespace {

// One volume's state, allocated in storage_ext_init. fs is the object that f_mount registers with
// FatFs, so it has to outlive the mount. path is the drive string, such as "0:/", and its first
// character also selects the volume's format mark.
struct SDData {
    FATFS* fs;
    char* path;
};

SDData* sd_data(StorageData* storage) { return static_cast<SDData*>(storage->data); }

// Keeps the raw FatFs code beside the translated one, and turns the outcome into the bool that
// most file and directory operations return.
bool set_codes(File* file, FRESULT result) {
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
    return file->error_id == FSE_OK;
}

// The file must already be in the volume's list, also on open, because the entry is where the
// FatFs object is kept.
StorageFile* entry_of(StorageData* storage, File* file) {
    StorageFile* entry = storage_file_list_find(storage, file);
    tavo_check(entry != nullptr);
    return entry;
}

// T has to match what the open stored: FIL for a file, DIR for a directory. The cast cannot check
// this, so a handle must stay with the family of calls that opened it.
template <typename T>
T* object_of(StorageData* storage, File* file) {
    return static_cast<T*>(entry_of(storage, file)->file_data);
}

// Callers may pass null when they want only the result, as the exists test does.
void fill_info(const FILINFO& fno, FileInfo* fileinfo) {
    if (!fileinfo) return;
    fileinfo->size = fno.fsize;
    fileinfo->flags = (fno.fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
}

// The volume's bit in the marks of unfinished formats: a volume whose format a power loss cut
// short is reported instead of mounted, although its old boot sector may still read as valid.
uint8_t partition_bit(StorageData* storage) { return uint8_t(1u << (sd_data(storage)->path[0] - '0')); }

// ---------------------------------------------------------------- files

bool storage_ext_file_open(StorageData* storage, File* file, const char* path, FS_AccessMode access_mode,
                           FS_OpenMode open_mode) {
    StorageFile* entry = entry_of(storage, file);
    FIL* fil = static_cast<FIL*>(malloc(sizeof(FIL)));
    // Stored before f_open, so that after a failed open the close still finds the object and frees
    // it.
    entry->file_data = fil;
    // The access and open flags are translated one by one and combined. FSOM_OPEN_EXISTING needs
    // no test, because FatFs opens an existing file when no creation flag is set.
    BYTE mode = 0;
    if (access_mode & FSAM_READ) mode |= FA_READ;
    if (access_mode & FSAM_WRITE) mode |= FA_WRITE;
    if (open_mode & FSOM_OPEN_ALWAYS) mode |= FA_OPEN_ALWAYS;
    if (open_mode & FSOM_OPEN_APPEND) mode |= FA_OPEN_APPEND;
    if (open_mode & FSOM_CREATE_NEW) mode |= FA_CREATE_NEW;
    if (open_mode & FSOM_CREATE_ALWAYS) mode |= FA_CREATE_ALWAYS;
    return set_codes(file, f_open(fil, path, mode));
}

bool storage_ext_file_close(StorageData* storage, File* file) {
    StorageFile* entry = entry_of(storage, file);
    FIL* fil = static_cast<FIL*>(entry->file_data);
    // A file whose open failed is reported invalid and freed all the same.
    const bool ok = set_codes(file, f_close(fil));
    // Freed only after f_close, which still writes cached data from the object. Clearing file_data
    // then keeps the entry from pointing at freed memory.
    free(fil);
    entry->file_data = nullptr;
    return ok;
}

// At the end of the file the count falls short while the error stays FSE_OK, so a caller has to
// look at both.
uint32_t storage_ext_file_read(StorageData* storage, File* file, void* buff, uint32_t count) {
    UINT done = 0;
    set_codes(file, f_read(object_of<FIL>(storage, file), buff, count, &done));
    return done;
}

// FatFs reports a full volume as a short count with FR_OK. A caller that checks only the error
// would miss it.
uint32_t storage_ext_file_write(StorageData* storage, File* file, const void* buff, uint32_t count) {
    UINT done = 0;
    set_codes(file, f_write(object_of<FIL>(storage, file), buff, count, &done));
    return done;
}

bool storage_ext_file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
    FIL* fil = object_of<FIL>(storage, file);
    // offset is unsigned, so a relative seek goes forward: from 100 with offset 20 to 120. FatFs
    // extends a file open for writing when the position lies past its end, and stops at the end
    // for one open only for reading.
    const FSIZE_t position = from_start ? FSIZE_t(offset) : f_tell(fil) + offset;
    return set_codes(file, f_lseek(fil, position));
}

uint64_t storage_ext_file_tell(StorageData* storage, File* file) {
    file->error_id = FSE_OK;
    return f_tell(object_of<FIL>(storage, file));
}

bool storage_ext_file_truncate(StorageData* storage, File* file) {
    // FatFs cuts at the current position, so the caller seeks to the wanted length first.
    return set_codes(file, f_truncate(object_of<FIL>(storage, file)));
}

uint64_t storage_ext_file_size(StorageData* storage, File* file) {
    file->error_id = FSE_OK;
    return f_size(object_of<FIL>(storage, file));
}

bool storage_ext_file_sync(StorageData* storage, File* file) {
    // Writes out cached data and the directory entry while the file stays open, so what was
    // written so far survives a later power loss.
    return set_codes(file, f_sync(object_of<FIL>(storage, file)));
}

bool storage_ext_file_eof(StorageData* storage, File* file) {
    FIL* fil = object_of<FIL>(storage, file);
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    // The position alone decides, so an empty file is at its end as soon as it is opened.
    return f_tell(fil) == f_size(fil);
}

// ---------------------------------------------------------------- directories

bool storage_ext_dir_open(StorageData* storage, File* file, const char* path) {
    StorageFile* entry = entry_of(storage, file);
    DIR* dir = static_cast<DIR*>(malloc(sizeof(DIR)));
    // As with files, the object is stored before the open, so that the close can free it after a
    // failure.
    entry->file_data = dir;
    return set_codes(file, f_opendir(dir, path));
}

bool storage_ext_dir_close(StorageData* storage, File* file) {
    StorageFile* entry = entry_of(storage, file);
    DIR* dir = static_cast<DIR*>(entry->file_data);
    const bool ok = set_codes(file, f_closedir(dir));
    free(dir);
    entry->file_data = nullptr;
    return ok;
}

bool storage_ext_dir_read(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    FILINFO fno;
    if (!set_codes(file, f_readdir(object_of<DIR>(storage, file), &fno))) {
        // A failed read leaves an empty name instead of the one from the previous entry.
        if (name && name_length) name[0] = 0;
        return false;
    }
    fill_info(fno, fileinfo);
    if (name && name_length) snprintf(name, name_length, "%s", fno.fname);
    // FatFs marks the end with FR_OK and an empty name. The internal code therefore stays FR_OK,
    // which tells the end from a real failure. A name too long for the buffer was cut above, but
    // this test uses FatFs's own copy.
    if (fno.fname[0] == 0) file->error_id = FSE_NOT_EXIST;  // end of the directory
    return file->error_id == FSE_OK;
}

bool storage_ext_dir_rewind(StorageData* storage, File* file) {
    // A null FILINFO is FatFs's way to rewind the directory; no entry is read.
    return set_codes(file, f_readdir(object_of<DIR>(storage, file), nullptr));
}

// ---------------------------------------------------------------- paths and volumes

FS_Error storage_ext_common_stat(StorageData*, const char* path, FileInfo* fileinfo) {
    FILINFO fno;
    const FRESULT result = f_stat(path, &fno);
    if (result == FR_OK) fill_info(fno, fileinfo);
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_common_remove(StorageData*, const char* path) {
    // FatFs refuses a folder that is not empty with FR_DENIED, which is why the recursive remove
    // empties each folder first.
    return storage_ext_parse_error(f_unlink(path));
}

FS_Error storage_ext_common_mkdir(StorageData*, const char* path) {
    // Creates just the last part of the path. A missing parent gives FR_NO_PATH and so
    // FSE_NOT_EXIST.
    return storage_ext_parse_error(f_mkdir(path));
}

FS_Error storage_ext_common_fs_info(StorageData* storage, const char*, uint64_t* total_space, uint64_t* free_space) {
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    const FRESULT result = f_getfree(sd_data(storage)->path, &free_clusters, &fs);
    if (result == FR_OK) {
        // n_fatent is the cluster count plus 2. With n_fatent 1002 and 64 sectors a cluster, the
        // total is 1000 * 64 * 512 = 32768000 bytes. The cast comes first because a 32-bit product
        // would wrap from 4 GB on. On failure neither output is written.
        if (total_space) *total_space = uint64_t(fs->n_fatent - 2) * fs->csize * 512;
        if (free_space) *free_space = uint64_t(free_clusters) * fs->csize * 512;
    }
    return storage_ext_parse_error(result);
}

bool storage_ext_common_equivalent_path(const char* path1, const char* path2) {
    // Compares the text without regard to case, as FAT names do. The paths are not normalised, so
    // a doubled slash makes them differ.
    return strcasecmp(path1, path2) == 0;
}

// FatFs renames only onto a free name: a file in the way goes first, in the same request. A
// power loss between the two leaves the complete new file under its own name only; the settings
// loaders finish such a replace (storage_common_resume_replace).
FS_Error storage_ext_common_replace(StorageData*, const char* old_path, const char* new_path) {
    FILINFO fno;
    FRESULT result = f_stat(old_path, &fno);
    if (result != FR_OK) return storage_ext_parse_error(result);
    if (fno.fattrib & AM_DIR) return FSE_INVALID_NAME;
    result = f_stat(new_path, &fno);
    if (result == FR_OK) {
        if (fno.fattrib & AM_DIR) return FSE_INVALID_NAME;
        // The two names must stand for different files here, or this would delete the source.
        // storage_common_rename rules that out beforehand.
        result = f_unlink(new_path);
    } else if (result == FR_NO_FILE) {
        // A free name is what the rename needs. FR_NO_PATH, a missing parent folder, is not
        // accepted here and is returned as an error.
        result = FR_OK;
    }
    if (result != FR_OK) return storage_ext_parse_error(result);
    return storage_ext_parse_error(f_rename(old_path, new_path));
}

// The status climbs with the steps, so a failure leaves the one that fits: NotAccessible after a
// failed mark or mkfs, NoFS after a failed label or unmark, NotMounted after a failed mount. A
// failure before the unmark also leaves the mark set, and storage_ext_mount then refuses the
// volume until a format completes.
FS_Error storage_ext_format(StorageData* storage) {
    const char* path = sd_data(storage)->path;
    // A volume that never mounted has no object registered yet; the label step needs one.
    f_mount(sd_data(storage)->fs, path, 0);
    FRESULT result = storage_layout_mark_format(partition_bit(storage), true);
    if (result == FR_OK) result = storage_layout_mkfs(path, FM_ANY);
    storage->status = StorageStatusNotAccessible;
    if (result != FR_OK) return storage_ext_parse_error(result);
    storage->status = StorageStatusNoFS;
    if ((result = storage_layout_set_label(path)) != FR_OK) return storage_ext_parse_error(result);
    if ((result = storage_layout_mark_format(partition_bit(storage), false)) != FR_OK) return storage_ext_parse_error(result);
    storage->status = StorageStatusNotMounted;
    // The option 1 mounts at once, so a bad volume shows here and not at the first file access.
    if ((result = f_mount(sd_data(storage)->fs, path, 1)) != FR_OK) return storage_ext_parse_error(result);
    storage->status = StorageStatusOK;
    return FSE_OK;
}

FS_Error storage_ext_info(StorageData* storage, SDInfo* info) {
    // Cleared first, so that figures which cannot be read stay zero. The card's own data is filled
    // in even when the volume is unreadable, while the return value speaks for the volume alone.
    memset(info, 0, sizeof(*info));
    const char* path = sd_data(storage)->path;
    FRESULT result = f_getlabel(path, info->label, nullptr);
    if (result == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = nullptr;
        result = f_getfree(path, &free_clusters, &fs);
        if (result == FR_OK) {
            // The cast relies on SDFsType using the same numbers as FatFs. Values outside that
            // range become FST_UNKNOWN.
            info->fs_type = fs->fs_type >= FS_FAT12 && fs->fs_type <= FS_EXFAT ? SDFsType(fs->fs_type) : FST_UNKNOWN;
            const uint64_t sectors = uint64_t(fs->n_fatent - 2) * fs->csize;
            const uint64_t free_sectors = uint64_t(free_clusters) * fs->csize;
            // Counts whole groups of 1024 sectors, 512 KB each, so the figure rounds down: 64000
            // sectors make 62 groups and 31744 KB, not 32000.
            info->kb_total = uint32_t(sectors / 1024 * 512);
            info->kb_free = uint32_t(free_sectors / 1024 * 512);
            // Given in sectors, not bytes; multiply by sector_size for bytes.
            info->cluster_size = fs->csize;
            info->sector_size = 512;
        }
    }
    TavoHalSdInfo card;
    if (tavo_hal_sdmmc_get_card_info(&card)) {
        info->manufacturer_id = card.manufacturer_id;
        // The length is that of the destination, so the card's field must be at least as long.
        memcpy(info->oem_id, card.oem_id, sizeof(info->oem_id));
        memcpy(info->product_name, card.product_name, sizeof(info->product_name));
        info->product_revision_major = card.product_revision_major;
        info->product_revision_minor = card.product_revision_minor;
        info->product_serial_number = card.product_serial_number;
        info->manufacturing_month = card.manufacturing_month;
        info->manufacturing_year = card.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

const char* storage_ext_prefix(StorageData* storage) { return sd_data(storage)->path; }

// One table serves each volume; the StorageData argument tells them apart. The entries go by
// position, and several share a signature, such as tell and size, so a swap would still compile.
constexpr FS_Api fs_api = {
    {storage_ext_file_open, storage_ext_file_close, storage_ext_file_read, storage_ext_file_write,
     storage_ext_file_seek, storage_ext_file_tell, storage_ext_file_truncate, storage_ext_file_size,
     storage_ext_file_sync, storage_ext_file_eof},
    {storage_ext_dir_open, storage_ext_dir_close, storage_ext_dir_read, storage_ext_dir_rewind},
    {storage_ext_common_stat, storage_ext_common_remove, storage_ext_common_mkdir, storage_ext_common_fs_info,
     storage_ext_common_equivalent_path, storage_ext_common_replace},
    {storage_ext_mount, storage_ext_unmount, storage_ext_format, storage_ext_info, storage_ext_prefix},
};

}  // namespace

// FR_NO_FILESYSTEM becomes FSE_NOT_EXIST, so an unformatted volume gives the same code as a
// missing file. Codes without a case of their own, disk errors among them, become FSE_INTERNAL.
FS_Error storage_ext_parse_error(int result) {
    switch (result) {
    case FR_OK: return FSE_OK;
    case FR_NOT_READY: return FSE_NOT_READY;
    case FR_NO_FILE:
    case FR_NO_PATH:
    case FR_NO_FILESYSTEM: return FSE_NOT_EXIST;
    case FR_INVALID_NAME: return FSE_INVALID_NAME;
    case FR_DENIED: return FSE_DENIED;
    case FR_EXIST: return FSE_EXIST;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER: return FSE_INVALID_PARAMETER;
    default: return FSE_INTERNAL;
    }
}

const char* sd_api_get_fs_type_text(SDFsType fs_type) {
    switch (fs_type) {
    case FST_FAT12: return "FAT12";
    case FST_FAT16: return "FAT16";
    case FST_FAT32: return "FAT32";
    case FST_EXFAT: return "EXFAT";
    default: return "UNKNOWN";
    }
}

void storage_ext_init(StorageData* storage, uint8_t drive) {
    SDData* data = static_cast<SDData*>(malloc(sizeof(SDData)));
    data->fs = static_cast<FATFS*>(malloc(sizeof(FATFS)));
    // Room for a drive string such as "0:/" with its terminator.
    data->path = static_cast<char*>(malloc(4));
    storage->data = data;
    storage->fs_api = &fs_api;
    fatfs_init(data->path, 0);
    // The digit comes from fatfs_init, not from drive. The two must agree, because the digit later
    // picks the volume's format mark. Nothing is mounted yet.
    tavo_check(data->path[0] == char('0' + drive));
}

// Turns the bool round: 0 means success here.
int storage_ext_init_bsp(void) { return tavo_hal_sdmmc_init_card() ? 0 : 1; }

bool storage_ext_card_alive(void) { return tavo_hal_sd_alive(); }

FS_Error storage_ext_mount(StorageData* storage) {
    // Checked before f_mount, and answered with the code that a volume without a file system would
    // give.
    if (storage_layout_unfinished_formats() & partition_bit(storage)) {
        // The drive digit is 0-based and the partition number 1-based, so drive '0' is logged as
        // partition 1.
        TAVO_LOG_E(TAG, "Partition %c: its format did not complete", sd_data(storage)->path[0] + 1);
        storage->status = StorageStatusNoFS;
        return FSE_NOT_EXIST;
    }
    const FS_Error error = storage_ext_parse_error(f_mount(sd_data(storage)->fs, sd_data(storage)->path, 1));
    // On failure the status stays as it was, so a caller has to go by the returned error.
    if (error == FSE_OK) storage->status = StorageStatusOK;
    return error;
}

FS_Error storage_ext_unmount(StorageData* storage) {
    // A null object unregisters the volume in FatFs.
    const FS_Error error = storage_ext_parse_error(f_mount(nullptr, sd_data(storage)->path, 0));
    if (error == FSE_OK) storage->status = StorageStatusNotReady;
    return error;
}

StoragePartitions storage_ext_check_partitions(void) {
    constexpr UINT kTable = 446, kEntry = 16, kEntries = 4;
    LBA_t sectors = 0;
    BYTE* mbr = static_cast<BYTE*>(malloc(512));
    // The disk is initialised here, so the check does not depend on an earlier mount. The chain
    // stops at the first failure, and the signature below is looked at only after a successful
    // read.
    bool readable = (disk_initialize(0) & STA_NOINIT) == 0 && disk_ioctl(0, GET_SECTOR_COUNT, &sectors) == RES_OK &&
                    disk_read(0, mbr, 0, 1) == RES_OK;
    readable = readable && mbr[510] == 0x55 && mbr[511] == 0xAA;
    uint64_t start[kEntries] = {}, count[kEntries] = {};
    for (UINT i = 0; readable && i < kEntries; i++) {
        const BYTE* e = mbr + kTable + i * kEntry;
        // The fields are little-endian: bytes 00 08 00 00 give 2048. Widening to 64 bits keeps
        // start plus count from wrapping in the range test below.
        start[i] = uint64_t(e[8]) | uint64_t(e[9]) << 8 | uint64_t(e[10]) << 16 | uint64_t(e[11]) << 24;
        count[i] = uint64_t(e[12]) | uint64_t(e[13]) << 8 | uint64_t(e[14]) << 16 | uint64_t(e[15]) << 24;
        if (e[4] == 0) count[i] = 0;  // an unused entry
    }
    free(mbr);
    // An unreadable card or one without a table is left to the mount to report.
    StoragePartitions table = {0, 0, readable ? storage_layout_unfinished_formats() : uint8_t(0), count[0]};
    for (UINT i = 0; readable && i < kEntries; i++) {
        if (count[i] == 0) continue;
        table.present |= uint8_t(1u << i);
        // Sector 0 holds the table itself, so no partition may start there. On a card of 1000
        // sectors, start 800 with count 300 ends at 1100 and is refused, while count 200 ends
        // exactly at 1000 and passes.
        if (start[i] == 0 || start[i] + count[i] > sectors) {
            TAVO_LOG_E(TAG, "Bad partition table: partition %u leaves the card", i + 1);
            table.refused |= uint8_t(1u << i);
        }
        for (UINT j = 0; j < i; j++) {
            // Two ranges overlap when each starts before the other ends. Start 2048 with count
            // 1000 ends at 3048, so a neighbour that starts at 3048 merely touches it and passes.
            if (count[j] && start[i] < start[j] + count[j] && start[j] < start[i] + count[i]) {
                TAVO_LOG_E(TAG, "Bad partition table: partitions %u and %u overlap", j + 1, i + 1);
                // Both are refused, since the table does not tell which entry is right. For
                // partitions 1 and 2 the bits are 0x3.
                table.refused |= uint8_t(1u << i | 1u << j);
            }
        }
    }
    return table;
}

// Rewrites the table and formats drives 0 and 1 as exFAT. It neither mounts them nor touches a
// volume's status, which is left to the caller.
FS_Error storage_ext_mk_partititons(void) {
    LBA_t sectors = 0;
    const DRESULT io = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
    if (io != RES_OK) {
        TAVO_LOG_E(TAG, "disk_ioctl failed: %d", int(io));
        return FSE_INTERNAL;
    }
    // Marked before the table is rewritten (which drops the mark) and again after it.
    constexpr uint8_t kBoth = 0x3;
    // The bits are those of partition_bit: 1 for drive 0 and 2 for drive 1.
    FRESULT result = storage_layout_mark_format(kBoth, true);
    if (result == FR_OK) result = storage_layout_fdisk(sectors);
    if (result == FR_OK) result = storage_layout_mark_format(kBoth, true);
    // One message covers all three steps above, so the logged code may also come from a mark.
    if (result != FR_OK) {
        TAVO_LOG_E(TAG, "f_fdisk failed: %d", int(result));
        return storage_ext_parse_error(result);
    }
    // If either format fails, both marks stay set, so storage_ext_mount refuses both volumes even
    // when the first one was finished.
    if ((result = storage_layout_mkfs("0:/", FM_EXFAT)) != FR_OK) {
        TAVO_LOG_E(TAG, "f_mkfs \"0:/\" failed: %d", int(result));
        return storage_ext_parse_error(result);
    }
    if ((result = storage_layout_mkfs("1:/", FM_EXFAT)) != FR_OK) {
        TAVO_LOG_E(TAG, "f_mkfs \"1:/\" failed: %d", int(result));
        return storage_ext_parse_error(result);
    }
    // The marks are cleared together once both formats are done, and a failure to clear them is
    // returned as an error.
    return storage_ext_parse_error(storage_layout_mark_format(kBoth, false));
}
