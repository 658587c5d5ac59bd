#pragma once

/* The coprocessor's 20480-byte user-data area over link channel 6, and its backup file
 * "/bkp/crypto_backup.bin" (AES-256-GCM under the device key). */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_BACKUP_USER_DATA_SIZE 20480

/* size must be CRYPTO_BACKUP_USER_DATA_SIZE. */
bool crypto_backup_client_read_917_user_data(uint8_t* data, size_t size);
bool crypto_backup_client_write_917_user_data(const uint8_t* data, size_t size);
bool crypto_backup_client_file_write(const uint8_t* data, size_t size);
bool crypto_backup_client_file_read(uint8_t* data, size_t size);
bool crypto_backup_client_file_delete(void);

#ifdef __cplusplus
}
#endif
