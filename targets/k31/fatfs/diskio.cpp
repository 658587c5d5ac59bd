// FatFs's disk calls dispatched through the generic driver list, and the map of the two
// volumes onto partitions 1 and 2 of physical drive 0.
#include "diskio.h"

namespace {

// One slot of the list; its index is the physical drive number FatFs passes as pdrv, while lun is
// what the driver itself receives.
struct LinkedDriver {
    const Diskio_drvTypeDef* driver;
    uint8_t lun;
};

LinkedDriver drivers[FF_VOLUMES];
uint8_t driver_count;

// Slots at or past driver_count may hold stale entries, so the count alone decides what is linked.
const LinkedDriver* linked(BYTE pdrv) { return pdrv < driver_count ? &drivers[pdrv] : nullptr; }

}  // namespace

extern "C" {

PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};

uint8_t FATFS_LinkDriverEx(const Diskio_drvTypeDef* driver, char* path, uint8_t lun) {
    // A full list leaves path unwritten.
    if (driver_count >= FF_VOLUMES) return 1;
    drivers[driver_count] = {driver, lun};
    // One digit is enough because FF_VOLUMES is 2: the first driver gets "0:/", the second "1:/".
    path[0] = char('0' + driver_count);
    path[1] = ':';
    path[2] = '/';
    path[3] = 0;
    driver_count++;
    return 0;
}

// The slots keep their old contents, but linked() refuses them until the next link overwrites them
// from slot 0.
void FATFS_UnlinkAll(void) { driver_count = 0; }

DSTATUS disk_initialize(BYTE pdrv) {
    const LinkedDriver* d = linked(pdrv);
    // A drive with no driver reports itself as not initialised, while the transfer and control
    // calls below return a parameter error.
    return d ? d->driver->disk_initialize(d->lun) : STA_NOINIT;
}

DSTATUS disk_status(BYTE pdrv) {
    const LinkedDriver* d = linked(pdrv);
    return d ? d->driver->disk_status(d->lun) : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    const LinkedDriver* d = linked(pdrv);
    return d ? d->driver->disk_read(d->lun, buff, sector, count) : RES_PARERR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    const LinkedDriver* d = linked(pdrv);
    return d ? d->driver->disk_write(d->lun, buff, sector, count) : RES_PARERR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    const LinkedDriver* d = linked(pdrv);
    return d ? d->driver->disk_ioctl(d->lun, cmd, buff) : RES_PARERR;
}

}  // extern "C"
