// The passphrase's protected form: "$zgcm1$" and the base64 of nonce, AES-256-GCM ciphertext and
// tag. The key is random, made on first use and programmed once into the flash's key page, so
// it never lies on the card and survives card formatting.
#include <cstring>

#include <mbedtls/base64.h>
#include <mbedtls/gcm.h>

#include "tavo_hal_flash.h"
#include "tavo_hal_random.h"
#include "tavo_log.h"
#include "wifi_device_key.h"
#include "wifi_i.h"

#define TAG "WifiSrv"

namespace {

constexpr char wifi_psk_prefix[] = "$zgcm1$";
constexpr size_t wifi_psk_prefix_length = sizeof wifi_psk_prefix - 1;
constexpr size_t wifi_key_bytes = WIFI_DEVICE_KEY_SIZE;
constexpr size_t wifi_nonce_bytes = 12;
constexpr size_t wifi_tag_bytes = 16;
// 12 + 64 + 16 = 92 bytes, the longest sealed form. As the decode buffer's size it also limits the
// recovered passphrase to 64 bytes.
constexpr size_t wifi_sealed_max = wifi_nonce_bytes + WIFI_PASSPHRASE_SIZE + wifi_tag_bytes;
constexpr uint8_t wifi_key_magic[4] = {'Z', 'W', 'K', '1'};
// Authenticated but not stored, without its terminating zero. If this text changes, forms already
// saved no longer open.
constexpr unsigned char wifi_psk_aad[] = "wifi-psk";

struct WifiKeyRecord {
    uint8_t magic[4];
    uint8_t key[wifi_key_bytes];
};

// Serves both directions: `tag` is written when encrypting and read when decrypting. False covers
// a missing key as well as a tag that does not match.
bool wifi_gcm(int mode, const uint8_t* nonce, const uint8_t* in, size_t length, uint8_t* out, uint8_t* tag) {
    uint8_t key[wifi_key_bytes];
    if(!wifi_device_key(key)) return false;
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    int result = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, wifi_key_bytes * 8);
    memset(key, 0, sizeof key);
    if(result == 0 && mode == MBEDTLS_GCM_ENCRYPT) {
        result = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, length, nonce, wifi_nonce_bytes, wifi_psk_aad,
                                           sizeof wifi_psk_aad - 1, in, out, wifi_tag_bytes, tag);
    } else if(result == 0) {
        result = mbedtls_gcm_auth_decrypt(&gcm, length, nonce, wifi_nonce_bytes, wifi_psk_aad,
                                          sizeof wifi_psk_aad - 1, tag, wifi_tag_bytes, in, out);
    }
    mbedtls_gcm_free(&gcm);
    return result == 0;
}

}  // namespace

// The device key: read from the key page, or made and programmed there when the page is erased.
bool wifi_device_key(uint8_t key[WIFI_DEVICE_KEY_SIZE]) {
    WifiKeyRecord record;
    tavo_hal_flash_key_page_read(0, &record, sizeof record);
    if(memcmp(record.magic, wifi_key_magic, sizeof record.magic) != 0) {
        // Without the magic, only an erased area may be programmed; other content is left
        // untouched and the call fails.
        if(!tavo_hal_flash_key_page_erased(0, sizeof record)) {
            TAVO_LOG_E(TAG, "Key page holds no key");
            return false;
        }
        memcpy(record.magic, wifi_key_magic, sizeof record.magic);
        if(!tavo_hal_random_fill(record.key, sizeof record.key) ||
           !tavo_hal_flash_program_key_page(0, &record, sizeof record)) {
            TAVO_LOG_E(TAG, "Failed to make the device key");
            return false;
        }
        // Read back so that the key handed out is the one the flash holds; a key that differed
        // from it would seal data that cannot be opened after a restart.
        tavo_hal_flash_key_page_read(0, &record, sizeof record);
        if(memcmp(record.magic, wifi_key_magic, sizeof record.magic) != 0) return false;
    }
    memcpy(key, record.key, WIFI_DEVICE_KEY_SIZE);
    memset(&record, 0, sizeof record);
    return true;
}

bool wifi_psk_protect(const char* passphrase, size_t length, char* out, size_t out_size) {
    // The second test keeps out_size minus the prefix length from wrapping below.
    if(length > WIFI_PASSPHRASE_SIZE || out_size <= wifi_psk_prefix_length) return false;
    uint8_t sealed[wifi_sealed_max];
    uint8_t* nonce = sealed;
    uint8_t* cipher = sealed + wifi_nonce_bytes;
    // For a 10-byte passphrase the nonce takes bytes 0 to 11, the ciphertext 12 to 21 and the tag
    // 22 to 37. Those 38 bytes become 52 base64 characters, 60 with prefix and terminator; a
    // 64-byte passphrase needs 132.
    uint8_t* tag = cipher + length;
    // Each call needs a fresh nonce: repeating one under the same key breaks GCM. The same
    // passphrase therefore gives a different text each time.
    if(!tavo_hal_random_fill(nonce, wifi_nonce_bytes)) return false;
    if(!wifi_gcm(MBEDTLS_GCM_ENCRYPT, nonce, reinterpret_cast<const uint8_t*>(passphrase), length, cipher, tag)) {
        return false;
    }
    memcpy(out, wifi_psk_prefix, wifi_psk_prefix_length);
    size_t written = 0;
    const size_t sealed_length = wifi_nonce_bytes + length + wifi_tag_bytes;
    // Writes the terminating zero too, and fails if the buffer is too small; `out` then already
    // holds the prefix, so ignore it on false.
    return mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out) + wifi_psk_prefix_length,
                                 out_size - wifi_psk_prefix_length, &written, sealed, sealed_length) == 0;
}

int wifi_psk_recover(const char* text, char* passphrase, size_t* length) {
    if(strncmp(text, wifi_psk_prefix, wifi_psk_prefix_length) != 0) return 0;
    const char* encoded = text + wifi_psk_prefix_length;
    const size_t encoded_length = strnlen(encoded, wifi_psk_text_max);
    uint8_t sealed[wifi_sealed_max];
    size_t sealed_length = 0;
    // The minimum length keeps the subtraction below from wrapping; exactly 28 bytes is an empty
    // passphrase.
    if(encoded_length >= wifi_psk_text_max ||
       mbedtls_base64_decode(sealed, sizeof sealed, &sealed_length, reinterpret_cast<const unsigned char*>(encoded),
                             encoded_length) != 0 ||
       sealed_length < wifi_nonce_bytes + wifi_tag_bytes) {
        return -1;
    }
    const size_t cipher_length = sealed_length - wifi_nonce_bytes - wifi_tag_bytes;
    uint8_t plain[WIFI_PASSPHRASE_SIZE];
    // Decrypts into a local buffer, so a form that fails to open leaves the caller's passphrase
    // and length unchanged.
    if(!wifi_gcm(MBEDTLS_GCM_DECRYPT, sealed, sealed + wifi_nonce_bytes, cipher_length, plain,
                 sealed + wifi_nonce_bytes + cipher_length)) {
        return -1;
    }
    // Clears the whole field first, so no tail of a longer, older passphrase remains. At 64 bytes
    // there is no terminator, and `length` is the only end mark.
    memset(passphrase, 0, WIFI_PASSPHRASE_SIZE);
    memcpy(passphrase, plain, cipher_length);
    memset(plain, 0, sizeof plain);
    *length = cipher_length;
    return 1;
}
