#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TavoHalSdVersion1 = 0, /* no answer to CMD8 */
    TavoHalSdVersion2 = 1,
} TavoHalSdVersion;

typedef enum {
    TavoHalSdTypeSC = 0,
    TavoHalSdTypeHCXC = 1,
    TavoHalSdTypeMMCLowCapacity = 2,
    TavoHalSdTypeMMCHighCapacity = 3,
} TavoHalSdType;

typedef enum {
    TavoHalSdSpeedNormal = 0,
    TavoHalSdSpeedHigh = 1,
    TavoHalSdSpeedUltraHigh = 2,
} TavoHalSdSpeed;

typedef enum {
    TavoHalSdErrorNone = 0,
    TavoHalSdErrorDataCrcFail = 0x2,
    TavoHalSdErrorDataTimeout = 0x8,
    TavoHalSdErrorTxUnderrun = 0x10,
    TavoHalSdErrorRxOverrun = 0x20,
    TavoHalSdErrorAddrMisaligned = 0x40,
    TavoHalSdErrorBlockLenErr = 0x80,
    TavoHalSdErrorEraseSeqErr = 0x100,
    TavoHalSdErrorBadEraseParam = 0x200,
    TavoHalSdErrorWriteProtViolation = 0x400,
    TavoHalSdErrorLockUnlockFailed = 0x800,
    TavoHalSdErrorComCrcFailed = 0x1000,
    TavoHalSdErrorIllegalCmd = 0x2000,
    TavoHalSdErrorCardEccFailed = 0x4000,
    TavoHalSdErrorCcErr = 0x8000,
    TavoHalSdErrorGeneralUnknownErr = 0x10000,
    TavoHalSdErrorStreamReadUnderrun = 0x20000,
    TavoHalSdErrorStreamWriteOverrun = 0x40000,
    TavoHalSdErrorCidCsdOverwrite = 0x80000,
    TavoHalSdErrorWpEraseSkip = 0x100000,
    TavoHalSdErrorCardEccDisabled = 0x200000,
    TavoHalSdErrorEraseReset = 0x400000,
    TavoHalSdErrorAkeSeqErr = 0x800000,
    TavoHalSdErrorInvalidVoltRange = 0x1000000,
    TavoHalSdErrorAddrOutOfRange = 0x2000000,
    TavoHalSdErrorRequestNotApplicable = 0x4000000,
    TavoHalSdErrorParam = 0x8000000,
    TavoHalSdErrorUnsupportedFeature = 0x10000000,
    TavoHalSdErrorBusy = 0x20000000,
    TavoHalSdErrorDma = 0x40000000,
    TavoHalSdErrorTimeout = 0x80000000,
} TavoHalSdError;

/* The card's facts. An eMMC's identity has a one-byte OEM id (oem_id[0]) and a six-character
 * product name; an SD card's two OEM characters and five product-name characters. The
 * manufacturing year counts from 2000 for SD cards and from 1997 or 2013 (by EXT_CSD_REV)
 * for eMMC devices. */
typedef struct {
    uint32_t logical_block_count;
    uint32_t logical_block_size;
    TavoHalSdVersion version;
    TavoHalSdType type;
    TavoHalSdSpeed speed;
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[7];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} TavoHalSdInfo;

void tavo_hal_sdmmc_init(bool have_rtos);
bool tavo_hal_sdmmc_init_card(void);
bool tavo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms);
bool tavo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms);
bool tavo_hal_sdmmc_get_card_info(TavoHalSdInfo* info);
bool tavo_hal_sd_alive(void);
void tavo_hal_sdmmc_periph_init(void);
void tavo_hal_sdmmc_card_enable_power(void);

/* Links the card as a FatFs drive through the generic driver list; writes the drive's path
 * ("0:/", "1:/") into `path`. */
void fatfs_init(char* path, uint8_t lun);

#ifdef __cplusplus
}
#endif
