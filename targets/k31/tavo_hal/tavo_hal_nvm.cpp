/*
 * Keeps flags and the boot mode in a small record in backup SRAM. The early phase must run before
 * any other call that touches the record: it starts the clocks, opens write access, rebuilds a
 * record whose header does not match and then applies the debug flag. Later calls work on the
 * record in place, with no copy in ordinary RAM.
 */
#include "tavo_hal_nvm.h"

#include <k31_mcu.h>

#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_cortex.h"
#include "tavo_log.h"

#define TAG "TavoHalNvm"

// 8 bytes of header, 4 of flags, 1 of boot mode, 3 of padding and two 4-byte words. A changed
// layout would misread a record stored before the reset.
static_assert(sizeof(NvmData) == 24, "the record's layout is fixed");

namespace {

constexpr uint32_t tavo_hal_nvm_magic = 0xB00B0005U;
constexpr uint32_t tavo_hal_nvm_version = 1U;
// The width of the flags word, not the number of named flags: a shift by 32 or more would be
// undefined.
constexpr uint32_t tavo_hal_nvm_flag_bits = 32U;
constexpr uint32_t tavo_hal_nvm_dbp_timeout_us = 1000U;

volatile NvmData* tavo_hal_nvm_data(void) {
    return static_cast<volatile NvmData*>(k31_memory(BKPSRAM_BASE, sizeof(NvmData)));
}

// One read-modify-write of the flags word, safe against other threads and interrupts.
void tavo_hal_nvm_write_flag(TavoHalNvmFlag flag, bool set) {
    tavo_check(static_cast<uint32_t>(flag) < tavo_hal_nvm_flag_bits);
    // Flag 2 gives the mask 0x4: clearing it in 0x5 leaves 0x1.
    const uint32_t bit = 1U << flag;
    volatile NvmData* data = tavo_hal_nvm_data();
    TavoCriticalGuard guard;
    data->flags = set ? (data->flags | bit) : (data->flags & ~bit);
    // Reads the bit back inside the same critical section, so a store the memory did not take is
    // caught at once.
    tavo_check(((data->flags & bit) != 0) == set);
}

} // namespace

void tavo_hal_nvm_init_early(void) {
    tavo_hal_bus_enable(TavoHalBusPWR);
    // The record is out of reach until the backup SRAM's own clock runs.
    tavo_hal_bus_enable(TavoHalBusBKPSRAM);
    // DBP opens the backup domain for writing. The loop below waits until it reads back as set,
    // because the record may be rewritten right after.
    SET_BIT(PWR->DBPR, PWR_DBPR_DBP);
    const TavoHalCortexTimer timer = tavo_hal_cortex_timer_get(tavo_hal_nvm_dbp_timeout_us);
    while(!READ_BIT(PWR->DBPR, PWR_DBPR_DBP)) {
        if(tavo_hal_cortex_timer_is_expired(timer)) tavo_crash("DBP timeout");
    }
    volatile NvmData* data = tavo_hal_nvm_data();
    // Either mismatch discards the whole record, so raising the version number also clears the
    // flags and boot mode.
    if(data->header.magic != tavo_hal_nvm_magic || data->header.version != tavo_hal_nvm_version) {
        tavo_hal_nvm_reset();
    }
    if(tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug)) {
        tavo_hal_debug_enable();
        tavo_log_set_level(TavoLogLevelDebug);
    } else {
        tavo_hal_debug_disable();
        tavo_log_set_level(TavoLogLevelDefault);
    }
}

void tavo_hal_nvm_init(void) {
    TAVO_LOG_I(TAG, "Init OK");
}

void tavo_hal_nvm_reset(void) {
    volatile NvmData* data = tavo_hal_nvm_data();
    volatile uint32_t* words = reinterpret_cast<volatile uint32_t*>(data);
    // Six words, so the fault data and switch position are cleared too.
    for(uint32_t i = 0; i < sizeof(NvmData) / sizeof(uint32_t); i++) words[i] = 0;
    volatile uint8_t* header = reinterpret_cast<volatile uint8_t*>(&data->header);
    for(uint32_t i = 0; i < 4; i++) {
        // Low byte first: 0xB00B0005 is stored as 05 00 0B B0, which this little-endian core reads
        // back as the same word.
        header[i] = static_cast<uint8_t>(tavo_hal_nvm_magic >> (8 * i));
        header[4 + i] = static_cast<uint8_t>(tavo_hal_nvm_version >> (8 * i));
    }
    data->flags = 0;
    data->boot_mode = TavoHalNvmBootModeNormal;
}

bool tavo_hal_nvm_is_flag_set(TavoHalNvmFlag flag) {
    if(static_cast<uint32_t>(flag) >= tavo_hal_nvm_flag_bits) return false;
    return (tavo_hal_nvm_data()->flags & (1U << flag)) != 0;
}

void tavo_hal_nvm_set_flag(TavoHalNvmFlag flag) {
    tavo_hal_nvm_write_flag(flag, true);
}

void tavo_hal_nvm_reset_flag(TavoHalNvmFlag flag) {
    tavo_hal_nvm_write_flag(flag, false);
}

TavoHalNvmBootMode tavo_hal_nvm_get_boot_mode(void) {
    return static_cast<TavoHalNvmBootMode>(tavo_hal_nvm_data()->boot_mode);
}

void tavo_hal_nvm_set_boot_mode(TavoHalNvmBootMode mode) {
    tavo_hal_nvm_data()->boot_mode = static_cast<uint8_t>(mode);
}
