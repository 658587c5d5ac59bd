/*
 * Programs the OTP area and the key page in quad words of 16 bytes, and clears one option bit at
 * start-up. Both write calls check their range and share tavo_hal_flash_program, which refuses a
 * target that is not erased, then unlocks the flash, writes padded quad words in a critical
 * section and locks it again. The option bytes need a second unlock after that of the flash. A
 * wait that runs out of time crashes, while a refused write comes back as false.
 */
#include "tavo_hal_flash.h"

#include <string.h>

#include <k31_mcu.h>

#include "tavo_crash.h"
#include "tavo_hal_cortex.h"

namespace {

constexpr uint32_t tavo_hal_flash_timeout_us = 1000000U;
constexpr uint32_t tavo_hal_flash_quad_word = 16U;

// The condition is asked again after expiry because polling the timer itself moves time forward: a
// flash that finished during that poll must not count as timed out.
template <typename Busy>
void tavo_hal_flash_wait(TavoHalCortexTimer timer, Busy busy, const char* crash_text) {
    while(busy()) {
        if(tavo_hal_cortex_timer_is_expired(timer) && busy()) tavo_crash(crash_text);
    }
}

bool tavo_hal_flash_busy(void) {
    return READ_BIT(FLASH->NSSR, FLASH_NSSR_BSY) != 0;
}

bool tavo_hal_flash_waiting_data(void) {
    return READ_BIT(FLASH->NSSR, FLASH_NSSR_WDW) != 0;
}

void tavo_hal_flash_clear_flags(void) {
    FLASH->NSSR = FLASH_NSSR_EOP | FLASH_NSSR_ERRORS;
}

// The quad words a write of `length` bytes at `base` covers.
bool tavo_hal_flash_erased(uint32_t base, uint16_t length) {
    // Rounds up to whole quad words: 20 bytes give (20 + 15) / 16 = 2, so 32 bytes are checked,
    // including those the write pads with 0xFF. A length of 0 checks nothing and counts as erased.
    const uint32_t end = base + (length + tavo_hal_flash_quad_word - 1U) / tavo_hal_flash_quad_word *
                                    tavo_hal_flash_quad_word;
    const auto* words = static_cast<const uint32_t*>(k31_memory(base, end - base));
    for(uint32_t i = 0; i < (end - base) / 4U; i++) {
        if(words[i] != 0xFFFFFFFFU) return false;
    }
    return true;
}

// Programs one quad word; false when the flash reports an error.
bool tavo_hal_flash_program_quad_word(uint32_t address, const uint8_t (&bytes)[16]) {
    tavo_hal_flash_wait(tavo_hal_cortex_timer_get(tavo_hal_flash_timeout_us), tavo_hal_flash_busy,
                        "BSY timeout: QW pre-write");
    if(tavo_hal_flash_waiting_data()) {
        tavo_hal_flash_clear_flags();
        tavo_hal_flash_wait(tavo_hal_cortex_timer_get(tavo_hal_flash_timeout_us),
                            tavo_hal_flash_waiting_data, "WDW timeout: QW pre-write");
    }
    // Old error flags go first, so that the result read after the write belongs to this quad word.
    tavo_hal_flash_clear_flags();
    SET_BIT(FLASH->NSCR, FLASH_NSCR_PG);
    for(uint32_t w = 0; w < 4; w++) {
        uint32_t word;
        // Copied because the byte array has no guaranteed word alignment.
        memcpy(&word, bytes + 4 * w, sizeof word);
        k31_flash_store(address + 4 * w, word);
    }
    tavo_hal_flash_wait(tavo_hal_cortex_timer_get(tavo_hal_flash_timeout_us),
                        tavo_hal_flash_waiting_data, "WDW timeout: QW write");
    tavo_hal_flash_wait(tavo_hal_cortex_timer_get(tavo_hal_flash_timeout_us), tavo_hal_flash_busy,
                        "BSY clear timeout: QW write");
    FLASH->NSSR = FLASH_NSSR_EOP;
    // Has to be read before the next call clears the error flags.
    const bool failed = READ_BIT(FLASH->NSSR, FLASH_NSSR_ERRORS) != 0;
    tavo_hal_flash_clear_flags();
    CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_PG);
    return !failed;
}

void tavo_hal_flash_check_key_page(uint32_t offset, uint16_t length) {
    // Summed in 64 bits, so an offset near 2^32 cannot wrap to a small value and pass.
    tavo_check(uint64_t(offset) + length <= FLASH_KEY_PAGE_SIZE);
}

} // namespace

void tavo_hal_flash_unlock(void) {
    // Unlocking does not nest: a flash that is already open fails here, so lock it before
    // unlocking again.
    tavo_check(READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK));
    FLASH->NSKEYR = FLASH_KEY1;
    FLASH->NSKEYR = FLASH_KEY2;
    tavo_check(!READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK));
}

void tavo_hal_flash_lock(void) {
    SET_BIT(FLASH->NSCR, FLASH_NSCR_LOCK);
}

void tavo_hal_flash_ob_unlock(void) {
    tavo_check(!READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK));
    tavo_check(READ_BIT(FLASH->NSCR, FLASH_NSCR_OPTLOCK));
    FLASH->OPTKEYR = FLASH_OPTKEY1;
    FLASH->OPTKEYR = FLASH_OPTKEY2;
    tavo_check(!READ_BIT(FLASH->NSCR, FLASH_NSCR_OPTLOCK));
}

void tavo_hal_flash_init(void) {
    // Once the bit is clear nothing is written, so the start that follows the option load returns
    // here instead of repeating the cycle.
    if(!READ_BIT(FLASH->OPTR, FLASH_OPTR_PA15_PUPEN)) return;
    // One time-out covers both waits below, not one each.
    const TavoHalCortexTimer timer = tavo_hal_cortex_timer_get(tavo_hal_flash_timeout_us);
    TavoCriticalGuard guard;
    tavo_hal_flash_wait(timer, tavo_hal_flash_busy, "BSY timeout");
    tavo_hal_flash_unlock();
    tavo_hal_flash_ob_unlock();
    CLEAR_BIT(FLASH->OPTR, FLASH_OPTR_PA15_PUPEN);
    SET_BIT(FLASH->NSCR, FLASH_NSCR_OPTSTRT);
    tavo_hal_flash_wait(timer, tavo_hal_flash_busy, "BSY timeout: programming option bytes");
    tavo_check(!READ_BIT(FLASH->NSSR, FLASH_NSSR_OPTWERR | FLASH_NSSR_PGSERR));
    SET_BIT(FLASH->NSCR, FLASH_NSCR_OBL_LAUNCH);
    // The option load resets the chip; reaching here means it did not.
    tavo_hal_flash_lock();
    tavo_check(!READ_BIT(FLASH->OPTR, FLASH_OPTR_PA15_PUPEN));
}

static bool tavo_hal_flash_program(uint32_t base, const uint8_t* data, uint16_t length) {
    tavo_check(base % tavo_hal_flash_quad_word == 0);
    tavo_check(data != nullptr);
    // Refused before the unlock, so this way out has nothing to lock again.
    if(!tavo_hal_flash_erased(base, length)) return false;

    TavoCriticalGuard guard;
    tavo_hal_flash_unlock();
    CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_BWR);
    bool ok = true;
    // A refused quad word ends the loop, and those before it stay programmed. With 20 bytes the
    // second pass copies 4 and leaves 12 as 0xFF.
    for(uint32_t offset = 0; ok && offset < length; offset += tavo_hal_flash_quad_word) {
        uint8_t bytes[16];
        memset(bytes, 0xFF, sizeof bytes);
        const uint32_t chunk = length - offset < sizeof bytes ? length - offset : sizeof bytes;
        memcpy(bytes, data + offset, chunk);
        ok = tavo_hal_flash_program_quad_word(base + offset, bytes);
    }
    CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_PG | FLASH_NSCR_BWR);
    tavo_hal_flash_lock();
    return ok;
}

bool tavo_hal_flash_program_otp(uint32_t base, const uint8_t* data, uint16_t length) {
    tavo_check(base >= OTP_BASE);
    tavo_check(uint64_t(base) + length <= uint64_t(OTP_BASE) + OTP_SIZE);
    return tavo_hal_flash_program(base, data, length);
}

void tavo_hal_flash_key_page_read(uint32_t offset, void* out, uint16_t length) {
    tavo_hal_flash_check_key_page(offset, length);
    memcpy(out, k31_memory(FLASH_KEY_PAGE_BASE + offset, length), length);
}

// Looks at whole quad words from the offset on: offset 32 with length 20 covers bytes 32 to 63 of
// the page.
bool tavo_hal_flash_key_page_erased(uint32_t offset, uint16_t length) {
    tavo_hal_flash_check_key_page(offset, length);
    return tavo_hal_flash_erased(FLASH_KEY_PAGE_BASE + offset, length);
}

bool tavo_hal_flash_program_key_page(uint32_t offset, const void* data, uint16_t length) {
    tavo_hal_flash_check_key_page(offset, length);
    return tavo_hal_flash_program(FLASH_KEY_PAGE_BASE + offset, static_cast<const uint8_t*>(data), length);
}
