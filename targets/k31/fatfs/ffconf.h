/* FatFs configuration of this system: two volumes on partitions 1 and 2 of the card, exFAT and
 * long names, code page 850, formatting and partitioning, labels, and FatFs's own open-object
 * lock (a second writer of one file, or removing an open file, is refused). */
#define FFCONF_DEF 80196 /* the library revision these options are written for */

/* Functions */
#define FF_FS_READONLY 0
#define FF_FS_MINIMIZE 0
#define FF_USE_STRFUNC 0
#define FF_USE_FIND 0
#define FF_USE_MKFS 1
#define FF_USE_FASTSEEK 0
#define FF_USE_EXPAND 0
#define FF_USE_CHMOD 0
#define FF_USE_LABEL 1
#define FF_USE_FORWARD 0

/* Names: long names in a heap buffer, OEM (code page 850) strings at the API */
#define FF_CODE_PAGE 850
#define FF_USE_LFN 3
#define FF_MAX_LFN 255
#define FF_LFN_UNICODE 0
#define FF_LFN_BUF 255
#define FF_SFN_BUF 12
#define FF_STRF_ENCODE 3
#define FF_FS_RPATH 0 /* no current directory: "." and ".." are not names */

/* Volumes: "0:" and "1:" map to partitions 1 and 2 of drive 0 (VolToPart in diskio) */
#define FF_VOLUMES 2
#define FF_STR_VOLUME_ID 0
#define FF_VOLUME_STRS "BKP", "EXT"
#define FF_MULTI_PARTITION 1
#define FF_MIN_SS 512
#define FF_MAX_SS 512
#define FF_LBA64 0 /* MBR only */
#define FF_MIN_GPT 0x10000000
#define FF_USE_TRIM 0

/* System */
#define FF_FS_TINY 0
#define FF_FS_EXFAT 1
#define FF_FS_NORTC 1 /* no clock: every object gets the fixed date below */
#define FF_NORTC_MON 1
#define FF_NORTC_MDAY 1
#define FF_NORTC_YEAR 2024
#define FF_FS_NOFSINFO 0
#define FF_FS_LOCK 32
#define FF_FS_REENTRANT 0 /* one thread (the storage service) uses FatFs */
#define FF_FS_TIMEOUT 1000
#define FF_SYNC_t void*
