#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the PA15 pull-up option bit once (the option load resets the chip). */
void tavo_hal_flash_init(void);
void tavo_hal_flash_unlock(void);
void tavo_hal_flash_lock(void);
void tavo_hal_flash_ob_unlock(void);
/* Programs `length` bytes at `base` in the OTP area, padded with 0xFF to whole quad words.
 * False, without writing, when the quad words are not all erased, and false when the flash
 * refuses a quad word (one already programmed, even with ones). */
bool tavo_hal_flash_program_otp(uint32_t base, const uint8_t* data, uint16_t length);

/* The key page: one page of main flash that holds device secrets. It is never erased, so each
 * quad word can be programmed once; `offset` is a multiple of 16. */
void tavo_hal_flash_key_page_read(uint32_t offset, void* out, uint16_t length);
bool tavo_hal_flash_key_page_erased(uint32_t offset, uint16_t length);
/* As tavo_hal_flash_program_otp, in the key page. */
bool tavo_hal_flash_program_key_page(uint32_t offset, const void* data, uint16_t length);

#ifdef __cplusplus
}
#endif
