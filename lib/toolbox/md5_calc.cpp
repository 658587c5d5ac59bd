#include "md5_calc.h"

#include <stdlib.h>

#include <mbedtls/version.h>

#include <tavo_crash.h>

// Mbed TLS 2.x has int-returning "_ret" forms beside deprecated void ones; 3.x keeps only the
// int forms under the plain names.
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#define md5_tls_starts mbedtls_md5_starts
#define md5_tls_update mbedtls_md5_update
#define md5_tls_finish mbedtls_md5_finish
#else
#define md5_tls_starts mbedtls_md5_starts_ret
#define md5_tls_update mbedtls_md5_update_ret
#define md5_tls_finish mbedtls_md5_finish_ret
#endif

// MD5 in software cannot fail; a non-zero result would mean a broken library build.
void md5_calc_start(Md5Calc* md5) {
    tavo_check(md5);
    mbedtls_md5_init(&md5->context);
    tavo_check(md5_tls_starts(&md5->context) == 0);
}

void md5_calc_update(Md5Calc* md5, const void* data, size_t size) {
    tavo_check(md5 && (data || size == 0));
    tavo_check(md5_tls_update(&md5->context, static_cast<const unsigned char*>(data), size) == 0);
}

void md5_calc_finish(Md5Calc* md5, uint8_t output[MD5_DIGEST_SIZE]) {
    tavo_check(md5 && output);
    tavo_check(md5_tls_finish(&md5->context, output) == 0);
    mbedtls_md5_free(&md5->context);
}

void md5_calc_buffer(const void* data, size_t size, uint8_t output[MD5_DIGEST_SIZE]) {
    Md5Calc md5;
    md5_calc_start(&md5);
    md5_calc_update(&md5, data, size);
    md5_calc_finish(&md5, output);
}

bool md5_calc_file(File* file, const char* path, uint8_t output[MD5_DIGEST_SIZE], FS_Error* file_error) {
    tavo_check(file && path && output);
    bool result = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(result) {
        constexpr size_t buffer_size = 512;
        uint8_t* buffer = static_cast<uint8_t*>(malloc(buffer_size));
        Md5Calc md5;
        md5_calc_start(&md5);
        size_t got;
        while((got = storage_file_read(file, buffer, buffer_size)) > 0) {
            md5_calc_update(&md5, buffer, got);
        }
        result = storage_file_get_error(file) == FSE_OK;
        md5_calc_finish(&md5, output);
        free(buffer);
    }
    if(file_error) *file_error = storage_file_get_error(file);
    // A failed open holds the path on the service too, until it is closed.
    storage_file_close(file);
    return result;
}

bool md5_string_calc_file(File* file, const char* path, TavoString* output, FS_Error* file_error) {
    tavo_check(output);
    uint8_t digest[MD5_DIGEST_SIZE];
    if(!md5_calc_file(file, path, digest, file_error)) return false;
    tavo_string_reset(output);
    for(uint8_t byte : digest) tavo_string_cat_printf(output, "%02x", byte);
    return true;
}
