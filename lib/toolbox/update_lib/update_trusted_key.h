#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The public key whose signatures the device accepts on update stages: an uncompressed P-256
 * point (0x04, X, Y). The build writes its definition from the signing key it is given. */
extern const uint8_t update_trusted_key[65];

#ifdef __cplusplus
}
#endif
