/*
 * Partitions, formats and labels the card through FatFs, and keeps a record in sector 0 of formats
 * under way. The partition table has to exist before a mark is set, as a card without one takes
 * none; the mark goes on before formatting and comes off after it succeeds.
 */
#include "storage_layout.h"

#include "diskio.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr UINT kWorkSize = 512;
// The four magic bytes and the mask fill 428 to 432; the disk signature starts at 440 and the
// table at 446.
constexpr UINT kMarkAt = 428;  // clear of the disk signature and the partition table
constexpr BYTE kMarkMagic[4] = {'F', 'M', 'T', 'P'};

bool has_table(const BYTE* mbr) { return mbr[510] == 0x55 && mbr[511] == 0xAA; }

// Without the magic the byte may be boot code, so it counts as no mark.
uint8_t marked_in(const BYTE* mbr) {
    return memcmp(mbr + kMarkAt, kMarkMagic, sizeof(kMarkMagic)) == 0 ? mbr[kMarkAt + sizeof(kMarkMagic)] : 0;
}

}  // namespace

FRESULT storage_layout_fdisk(LBA_t sector_count) {
    // Also keeps the unsigned subtraction below from reaching zero or wrapping. A card of
    // 0x1000000 sectors gets 0x80000 and 0xF80000.
    if (sector_count <= STORAGE_BACKUP_SECTORS) return FR_INVALID_PARAMETER;  // no room for "/ext"
    const LBA_t table[4] = {STORAGE_BACKUP_SECTORS, sector_count - STORAGE_BACKUP_SECTORS, 0, 0};
    void* work = malloc(kWorkSize);
    const FRESULT result = f_fdisk(0, table, work);
    free(work);
    return result;
}

FRESULT storage_layout_mkfs(const char* path, BYTE format) {
    // The zeros leave FAT count, alignment, root size and cluster size to FatFs.
    const MKFS_PARM options = {format, 0, 0, 0, 0};
    void* work = malloc(kWorkSize);
    const FRESULT result = f_mkfs(path, &options, work, kWorkSize);
    free(work);
    return result;
}

FRESULT storage_layout_set_label(const char* path) {
    char label[3 + sizeof(STORAGE_LABEL)];
    snprintf(label, sizeof(label), "%c:%s", path[0], STORAGE_LABEL);
    FRESULT result = f_setlabel(label);
    if (result != FR_OK) return result;
    // FAT keeps a second copy of the label in the boot sector, which the label call leaves as
    // "NO NAME"; checkers want the two to agree.
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    // f_getfree serves to obtain the FATFS object. exFAT has no label in its boot sector, so it
    // returns FR_OK here.
    if ((result = f_getfree(path, &free_clusters, &fs)) != FR_OK || fs->fs_type == FS_EXFAT) return result;
    char stored[34];
    // Read back because FatFs stores FAT labels in upper case.
    if ((result = f_getlabel(path, stored, nullptr)) != FR_OK) return result;
    BYTE sector[512];
    const UINT offset = fs->fs_type == FS_FAT32 ? 71 : 43;
    const UINT copies = fs->fs_type == FS_FAT32 ? 2 : 1;  // FAT32 has a backup boot sector at +6
    for (UINT i = 0; i < copies; i++) {
        const LBA_t at = fs->volbase + i * 6;
        if (disk_read(fs->pdrv, sector, at, 1) != RES_OK) return FR_DISK_ERR;
        // The field is 11 bytes, padded with spaces and without a terminator.
        memset(sector + offset, ' ', 11);
        memcpy(sector + offset, stored, strnlen(stored, 11));
        if (disk_write(fs->pdrv, sector, at, 1) != RES_OK) return FR_DISK_ERR;
    }
    if (fs->winsect == fs->volbase) fs->winsect = LBA_t(-1);  // drop a cached stale copy
    return FR_OK;
}

FRESULT storage_layout_mark_format(uint8_t partitions, bool set) {
    BYTE* mbr = static_cast<BYTE*>(malloc(kWorkSize));
    FRESULT result = disk_read(0, mbr, 0, 1) == RES_OK ? FR_OK : FR_DISK_ERR;
    if (result == FR_OK && has_table(mbr)) {
        // With partition 1 marked (1), setting 2 gives 3, and clearing 1 then leaves 2.
        const uint8_t marked = set ? uint8_t(marked_in(mbr) | partitions) : uint8_t(marked_in(mbr) & ~partitions);
        BYTE* mark = mbr + kMarkAt;
        memset(mark, 0, sizeof(kMarkMagic) + 1);
        if (marked) {
            memcpy(mark, kMarkMagic, sizeof(kMarkMagic));
            mark[sizeof(kMarkMagic)] = marked;
        }
        // The sync pushes the mark out of the drive's cache before the caller goes on to format.
        if (disk_write(0, mbr, 0, 1) != RES_OK || disk_ioctl(0, CTRL_SYNC, nullptr) != RES_OK) result = FR_DISK_ERR;
    }
    free(mbr);
    return result;
}

uint8_t storage_layout_unfinished_formats(void) {
    BYTE* mbr = static_cast<BYTE*>(malloc(kWorkSize));
    const uint8_t marked = disk_read(0, mbr, 0, 1) == RES_OK && has_table(mbr) ? marked_in(mbr) : 0;
    free(mbr);
    return marked;
}
