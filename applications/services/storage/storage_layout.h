/* The card's layout and the FatFs steps that make it, shared by the card back end and the
 * host's card-image tool: partition 1 of 0x80000 sectors ("/bkp"), partition 2 the rest
 * ("/ext"). Plain FatFs, no runtime. */
#pragma once

#include "ff.h"

#define STORAGE_BACKUP_SECTORS 0x80000u
#define STORAGE_LABEL "Zelkora SD"

/* Writes the two-entry partition table on physical drive 0 of `sector_count` sectors. */
FRESULT storage_layout_fdisk(LBA_t sector_count);
/* Formats the volume at `path` ("0:/", "1:/") as `format` (FM_ANY, FM_EXFAT, ...). */
FRESULT storage_layout_mkfs(const char* path, BYTE format);
/* Labels the volume at `path` "Zelkora SD". */
FRESULT storage_layout_set_label(const char* path);
/* A format in progress is marked in the master boot record's boot-code area (never run on this
 * device) for the partitions in `partitions` (bit 0 for partition 1); only a completed format
 * clears its mark, so a volume whose format was cut short is known at the next start. A card
 * without a partition table takes no mark. */
FRESULT storage_layout_mark_format(uint8_t partitions, bool set);
/* The marked partitions; 0 for a card without a readable table. */
uint8_t storage_layout_unfinished_formats(void);
