/*
 * Holds the checks on an update stage: image size, the first two vector words, a manifest
 * signature and file digests. update_stage_digest produces the 32 raw bytes that both
 * update_signature_valid and update_digest_matches take, while the expected values arrive as hex
 * text and go through decode_hex. The functions keep no state between calls, and malformed hex
 * gives false just as a mismatch does.
 */
#include "update_stage.h"

#include <cstring>

#include <mbedtls/ecdsa.h>
#include <mbedtls/sha256.h>

#include "update_trusted_key.h"

namespace {

// Works at any alignment; bytes 00 00 27 20 give 0x20270000. Widening before the shift keeps the
// top byte out of the sign bit of an int.
uint32_t load_le32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

int hex_digit(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// N comes from the output array, so the text must be exactly 2 * N digits, in either case; "3f"
// becomes 3 << 4 | 15 = 63. A bad digit midway leaves raw partly written.
template <size_t N>
bool decode_hex(const char* hex, uint8_t (&raw)[N]) {
    if(strlen(hex) != 2 * N) return false;
    for(size_t i = 0; i < N; i++) {
        const int high = hex_digit(hex[2 * i]), low = hex_digit(hex[2 * i + 1]);
        if(high < 0 || low < 0) return false;
        raw[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// Mbed TLS's ECDSA state for one verification, released whatever the outcome.
struct EcdsaCheck {
    mbedtls_ecp_group group;
    mbedtls_ecp_point key;
    mbedtls_mpi r, s;
    // Initialising all four first lets the destructor free them however early the verification
    // stops.
    EcdsaCheck() {
        mbedtls_ecp_group_init(&group);
        mbedtls_ecp_point_init(&key);
        mbedtls_mpi_init(&r);
        mbedtls_mpi_init(&s);
    }
    ~EcdsaCheck() {
        mbedtls_mpi_free(&s);
        mbedtls_mpi_free(&r);
        mbedtls_ecp_point_free(&key);
        mbedtls_ecp_group_free(&group);
    }
    // A copy would share the library's allocations and free them twice.
    EcdsaCheck(const EcdsaCheck&) = delete;
    EcdsaCheck& operator=(const EcdsaCheck&) = delete;
};

}  // namespace

extern "C" {

bool update_stage_size_valid(uint64_t size) { return size >= 1 && size <= UPDATE_STAGE_SIZE_MAX; }

// Reads just 8 bytes at vectors; size is that of the whole image, which need not be loaded yet.
bool update_stage_entry_valid(const uint8_t* vectors, uint64_t size) {
    if(size < 8 || size > UPDATE_STAGE_SIZE_MAX) return false;
    const uint32_t sp = load_le32(vectors), pc = load_le32(vectors + 4);
    // A full descending stack: its first push lands just below sp.
    const bool sp_in_ram = sp > UPDATE_STAGE_RAM_BASE && sp <= UPDATE_STAGE_RAM_BASE + UPDATE_STAGE_RAM_SIZE;
    // Bit 0 marks Thumb code and is not part of the address. For a 0x1000-byte image, 0x20000009
    // is the lowest accepted pc, just past the two words, and 0x20000FFF the highest.
    const uint32_t entry = pc & ~1u;
    const bool pc_in_image = (pc & 1u) != 0 && entry >= UPDATE_STAGE_RAM_BASE + 8 &&
                             entry < UPDATE_STAGE_RAM_BASE + size;
    return sp_in_ram && pc_in_image;
}

bool update_signature_valid(const uint8_t digest[UPDATE_STAGE_DIGEST_SIZE], const char* signature_hex) {
    uint8_t raw[UPDATE_STAGE_SIGNATURE_SIZE];
    if(!decode_hex(signature_hex, raw)) return false;
    EcdsaCheck check;
    constexpr size_t half = UPDATE_STAGE_SIGNATURE_SIZE / 2;
    // The order matters: the curve must be loaded before the key point can be read, and the point
    // is confirmed to lie on it before use. The first nonzero result ends the chain with false.
    return mbedtls_ecp_group_load(&check.group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
           mbedtls_ecp_point_read_binary(&check.group, &check.key, update_trusted_key,
               sizeof(update_trusted_key)) == 0 &&
           mbedtls_ecp_check_pubkey(&check.group, &check.key) == 0 &&
           mbedtls_mpi_read_binary(&check.r, raw, half) == 0 &&
           mbedtls_mpi_read_binary(&check.s, raw + half, half) == 0 &&
           mbedtls_ecdsa_verify(&check.group, digest, UPDATE_STAGE_DIGEST_SIZE, &check.key, &check.r, &check.s) == 0;
}

// An empty digest_hex, as a manifest without that member gives, fails on its length.
bool update_digest_matches(const uint8_t digest[UPDATE_STAGE_DIGEST_SIZE], const char* digest_hex) {
    uint8_t raw[UPDATE_STAGE_DIGEST_SIZE];
    return decode_hex(digest_hex, raw) && memcmp(raw, digest, sizeof(raw)) == 0;
}

void update_stage_digest(const void* data, size_t size, uint8_t digest[UPDATE_STAGE_DIGEST_SIZE]) {
    // The final 0 selects SHA-256 rather than SHA-224.
    mbedtls_sha256_ret(static_cast<const unsigned char*>(data), size, digest, 0);
}

}  // extern "C"
