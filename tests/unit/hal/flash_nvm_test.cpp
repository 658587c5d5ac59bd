/*
 * Covers the storage and protection side of the hardware layer: one-time programmable flash, the
 * key page, the MPU regions and the flag record in backup SRAM. Tests call the driver inside
 * tavotest::run_hal and then look past it, at the model's memory through k31_memory, at registers,
 * or at decoded MPU regions, so a driver that merely reports success is not enough. Calls that
 * must be fatal run in death-test children that exit with code 3.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <FreeRTOS.h>
#include <task.h>

#include <k31_mcu.h>
#include <sim/mcu/mcu.hpp>

#include "tavo_fixture.hpp"
#include "tavo_hal_flash.h"
#include "tavo_hal_memory.h"
#include "tavo_hal_mpu.h"
#include "tavo_hal_nvm.h"

namespace {

using ::testing::ExitedWithCode;

// Blocks are 0x80 bytes apart, so the fourth starts at 0x0BFA0000 + 3 * 0x80 = 0x0BFA0180.
constexpr uint32_t otp1 = 0x0BFA0000U;
constexpr uint32_t otp2 = 0x0BFA0080U;
constexpr uint32_t otp4 = 0x0BFA0180U;

// Gives a host pointer into the model's memory, so contents are compared without going through the
// driver.
const uint8_t* otp(uint32_t address) {
    return static_cast<const uint8_t*>(k31_memory(address, 1));
}

TEST(OtpTest, ProgrammingRules) {
    tavotest::run_hal([] {
        std::vector<uint8_t> data(128);
        for(size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);

        // The whole last block; the model keeps what it was given.
        EXPECT_TRUE(tavo_hal_flash_program_otp(otp4, data.data(), 128));
        EXPECT_EQ(memcmp(otp(otp4), data.data(), 128), 0);

        // 20 bytes: two quad words, the second padded with ones.
        EXPECT_TRUE(tavo_hal_flash_program_otp(otp1, data.data(), 20));
        EXPECT_EQ(memcmp(otp(otp1), data.data(), 20), 0);
        for(uint32_t i = 20; i < 32; i++) EXPECT_EQ(otp(otp1)[i], 0xFF) << i;
        // The index counts 16-byte quad words from the start of the area: 20 bytes use words 0 and
        // 1 and leave word 2 free.
        EXPECT_TRUE(sim::mcu::otp_is_programmed(1));
        EXPECT_FALSE(sim::mcu::otp_is_programmed(2));

        // A range that reaches a programmed word writes nothing.
        EXPECT_FALSE(tavo_hal_flash_program_otp(otp1 + 16, data.data(), 32));
        // The refused range covers words 1 and 2. Word 1 was taken, and the free word 2 must not
        // be written before that is noticed.
        EXPECT_FALSE(sim::mcu::otp_is_programmed(2));

        // Ones look erased but are programmed: the flash refuses them, reported as false.
        const std::vector<uint8_t> ones(16, 0xFF);
        EXPECT_TRUE(tavo_hal_flash_program_otp(otp2, ones.data(), 16));
        EXPECT_FALSE(tavo_hal_flash_program_otp(otp2, data.data(), 16));
        for(uint32_t i = 0; i < 16; i++) EXPECT_EQ(otp(otp2)[i], 0xFF);
        // The last programming attempt failed, so this also shows that the error path locks the
        // flash again.
        EXPECT_NE(FLASH->NSCR.read() & FLASH_NSCR_LOCK, 0U);
    });
}

TEST(KeyPageTest, ProgrammedOnceAndReadBack) {
    tavotest::run_hal([] {
        uint8_t record[48];
        for(size_t i = 0; i < sizeof record; i++) record[i] = static_cast<uint8_t>(0xA0 + i);
        EXPECT_TRUE(tavo_hal_flash_key_page_erased(0, sizeof record));
        EXPECT_TRUE(tavo_hal_flash_program_key_page(0, record, sizeof record));
        uint8_t back[48];
        tavo_hal_flash_key_page_read(0, back, sizeof back);
        EXPECT_EQ(memcmp(back, record, sizeof record), 0);
        EXPECT_FALSE(tavo_hal_flash_key_page_erased(0, sizeof record));
        // Never erased: a second key cannot replace the first.
        uint8_t other[16] = {};
        EXPECT_FALSE(tavo_hal_flash_program_key_page(0, other, sizeof other));
        tavo_hal_flash_key_page_read(0, back, sizeof back);
        EXPECT_EQ(memcmp(back, record, sizeof record), 0);
        // Bytes 48 to 63 are the quad word right after the record; they stay erased, so neither
        // attempt spilled past its range.
        EXPECT_TRUE(tavo_hal_flash_key_page_erased(48, 16));
        EXPECT_NE(FLASH->NSCR.read() & FLASH_NSCR_LOCK, 0U);
    });
}

// Runs without run_hal, since these calls are expected to answer with no board booted.
TEST(MemoryTest, NoSecondaryPool) {
    EXPECT_EQ(tavo_hal_memory_alloc(16), nullptr);
    EXPECT_EQ(tavo_hal_memory_get_free(), 0U);
    EXPECT_EQ(tavo_hal_memory_max_pool_block(), 0U);
}

struct OtpMisuse {
    const char* name;
    uint32_t base;
    uint16_t length;
    bool null_data;
};

// Each row breaks one rule. In the last, 0xFFFFFF80 + 0x100 wraps in 32 bits to 0x80, so a check
// on the end address alone would see a small number.
const OtpMisuse otp_misuse[] = {
    {"129 bytes into the last block", otp4, 129, false},
    {"below the area", otp1 - 16, 16, false},
    {"not on a quad word", otp1 + 8, 8, false},
    {"no data", otp1, 16, true},
    {"base plus length wraps", 0xFFFFFF80U, 0x100, false},
};

TEST(OtpDeathTest, MisuseIsFatal) {
    for(const OtpMisuse& m : otp_misuse) {
        SCOPED_TRACE(m.name);
        EXPECT_EXIT(tavotest::run_hal([&m] {
                        // 256 bytes cover the longest row, 0x100, so an invalid range and not a
                        // short buffer is what gets tested.
                        static uint8_t data[256];
                        tavo_hal_flash_program_otp(m.base, m.null_data ? nullptr : data, m.length);
                    }),
                    ExitedWithCode(3), "tavo_check failed");
    }
}

TEST(MpuTest, NullRegionAndStackGuard) {
    tavotest::run_hal([] {
        tavo_hal_mpu_init();
        // PRIVDEFENA keeps the default memory map for privileged code, so addresses outside the
        // configured regions stay reachable.
        EXPECT_EQ(MPU->CTRL.read(), MPU_CTRL_ENABLE_Msk | MPU_CTRL_PRIVDEFENA_Msk);
        const sim::mcu::MpuRegion null_region = sim::mcu::mpu_region(TavoHalMpuRegionNULL);
        EXPECT_EQ(null_region.rbar & MPU_RBAR_BASE_Msk, 0U);
        // The limit register leaves out the low five address bits, which count as ones; putting
        // them back gives the last byte of the first megabyte.
        EXPECT_EQ((null_region.rlar & MPU_RLAR_LIMIT_Msk) | 0x1FU, 0x000FFFFFU);
        // 0x20001010 is rounded up to the next multiple of 64, 0x20001040, while the second base
        // is already aligned and stays. Both give the same 32-byte guard, ending at 0x2000105F.
        for(uintptr_t base : {uintptr_t(0x20001010U), uintptr_t(0x20001040U)}) {
            tavo_hal_mpu_set_stack_protection(reinterpret_cast<uint32_t*>(base));
            const sim::mcu::MpuRegion guard = sim::mcu::mpu_region(TavoHalMpuRegionStack);
            EXPECT_EQ(guard.rbar & MPU_RBAR_BASE_Msk, 0x20001040U);
            EXPECT_EQ((guard.rlar & MPU_RLAR_LIMIT_Msk) | 0x1FU, 0x2000105FU);
            EXPECT_NE(guard.rbar & MPU_RBAR_XN_Msk, 0U);
        }
    });
}

// The probe's stack starts 16 bytes past a 64-byte boundary.
alignas(64) uint8_t probe_stack_storage[16 + 256 * sizeof(StackType_t)];
StaticTask_t probe_tcb;
uint32_t probe_guard;


// Strips the attribute bits from the base register so that the result compares directly with a
// chip RAM address.
uint32_t running_guard() {
    return sim::mcu::mpu_region(TavoHalMpuRegionStack).rbar & MPU_RBAR_BASE_Msk;
}

// Records the guard active while this task runs. A FreeRTOS task must not return from its
// function, so it deletes itself.
void probe_task(void*) {
    probe_guard = running_guard();
    vTaskDelete(nullptr);
}

TEST(MpuTest, StackGuardFollowsTheRunningThread) {
    tavotest::run_hal([] {
        tavo_hal_mpu_init();
        // The calling thread is guarded at once: the first 64-byte boundary at or above its base.
        const uint32_t mine = running_guard();
        // The MPU holds chip addresses, so the host pointer to the stack is translated before the
        // two are compared.
        const uint32_t my_base = k31_ram_address(pxTaskGetStackStart(nullptr));
        EXPECT_EQ(mine % 64U, 0U);
        EXPECT_LT(mine - my_base, 64U);
        // A more urgent thread runs at once with its own guard, then ours comes back.
        xTaskCreateStatic(probe_task, "probe", 256, nullptr, uxTaskPriorityGet(nullptr) + 1,
                          reinterpret_cast<StackType_t*>(probe_stack_storage + 16), &probe_tcb);
        // The storage is 64-byte aligned and the stack begins 16 bytes in, so the first boundary
        // at or above its base is the storage plus 64.
        EXPECT_EQ(probe_guard, k31_ram_address(probe_stack_storage) + 64U);
        EXPECT_EQ(running_guard(), mine);
        // Blocking forces a switch away from this thread and back, which must restore its guard as
        // well.
        vTaskDelay(2);
        EXPECT_EQ(running_guard(), mine);
    });
}

TEST(NvmTest, FlagsReadBackAndBeyond31ReadFalse) {
    tavotest::run_hal([] {
        tavo_hal_nvm_set_flag(TavoHalNvmFlagStorageFormatInternal);
        EXPECT_TRUE(tavo_hal_nvm_is_flag_set(TavoHalNvmFlagStorageFormatInternal));
        tavo_hal_nvm_reset_flag(TavoHalNvmFlagStorageFormatInternal);
        EXPECT_FALSE(tavo_hal_nvm_is_flag_set(TavoHalNvmFlagStorageFormatInternal));
        // Reading a number past 31 just gives false, whereas setting one is fatal, as
        // FlagNumberOutOfRange shows.
        EXPECT_FALSE(tavo_hal_nvm_is_flag_set(static_cast<TavoHalNvmFlag>(40)));
        tavo_hal_nvm_set_flag(TavoHalNvmFlagDebug);
        tavo_hal_nvm_set_boot_mode(TavoHalNvmBootModeUpdate);
        tavo_hal_nvm_reset();
        const uint8_t* record = static_cast<const uint8_t*>(k31_memory(BKPSRAM_BASE, 24));
        // The reset must leave bytes 8 to 23 zero although a flag and a boot mode were set just
        // before, while bytes 0 and 3 keep fixed values.
        for(int i = 8; i < 24; i++) EXPECT_EQ(record[i], 0) << i;
        EXPECT_EQ(record[0], 0x05);
        EXPECT_EQ(record[3], 0xB0);
    });
}

// The record is unreachable while the backup SRAM's clock is off: the access faults.
TEST(NvmDeathTest, RecordWithoutItsClockFaults) {
    EXPECT_EXIT(tavotest::run_hal([] {
                    CLEAR_BIT(RCC->AHB1ENR, RCC_AHB1ENR_BKPSRAMEN);
                    tavo_hal_nvm_get_boot_mode();
                }),
                ExitedWithCode(3), "MemManage|HardFault");
}

TEST(NvmDeathTest, FlagNumberOutOfRange) {
    EXPECT_EXIT(tavotest::run_hal([] { tavo_hal_nvm_set_flag(static_cast<TavoHalNvmFlag>(32)); }),
                ExitedWithCode(3), "tavo_check failed");
}

}  // namespace
