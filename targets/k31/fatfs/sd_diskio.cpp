// The card as FatFs physical drive 0: the five-function driver over the SD/eMMC block driver.
#include "diskio.h"

#include "tavo_hal_sdmmc.h"

namespace {

constexpr uint32_t kTimeoutMs = 10000;

DSTATUS driver_status(BYTE) { return tavo_hal_sd_alive() ? 0 : STA_NOINIT; }

// Only tavo_hal_sdmmc_init_card brings a card up; a dead card stays not initialised.
DSTATUS driver_initialize(BYTE lun) { return driver_status(lun); }

DRESULT driver_read(BYTE lun, BYTE* buff, LBA_t sector, UINT count) {
    if (driver_status(lun) != 0) return RES_NOTRDY;
    return tavo_hal_sdmmc_read_blocks(buff, sector, count, kTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT driver_write(BYTE lun, const BYTE* buff, LBA_t sector, UINT count) {
    if (driver_status(lun) != 0) return RES_NOTRDY;
    return tavo_hal_sdmmc_write_blocks(buff, sector, count, kTimeoutMs) ? RES_OK : RES_ERROR;
}

DRESULT driver_ioctl(BYTE lun, BYTE cmd, void* buff) {
    if (driver_status(lun) != 0) return RES_NOTRDY;
    TavoHalSdInfo info;
    tavo_hal_sdmmc_get_card_info(&info);
    switch (cmd) {
    case CTRL_SYNC:
        return RES_OK;  // writes complete before the block functions return
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t*>(buff) = info.logical_block_count;
        return RES_OK;
    case GET_SECTOR_SIZE:
        *static_cast<WORD*>(buff) = WORD(info.logical_block_size);
        return RES_OK;
    case GET_BLOCK_SIZE:
        *static_cast<DWORD*>(buff) = info.logical_block_size;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

constexpr Diskio_drvTypeDef sd_driver = {driver_initialize, driver_status, driver_read, driver_write, driver_ioctl};

}  // namespace

extern "C" void fatfs_init(char* path, uint8_t lun) { FATFS_LinkDriverEx(&sd_driver, path, lun); }
