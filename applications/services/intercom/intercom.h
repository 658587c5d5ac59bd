#pragma once

/* The framed serial link to the radio coprocessor: sixteen channels of 1024-byte frames with a
 * CRC-16 over USART1, a sync handshake, one transmitter shared by all senders and a receive
 * thread that hands each payload to its channel's callback. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tavo_pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INTERCOM "intercom"

typedef enum {
    IntercomChannelInput = 0,
    IntercomChannelWifi = 1,
    IntercomChannelWifiData = 2,
    IntercomChannelStatusLights = 3,
    IntercomChannelCli = 4,
    IntercomChannelBle = 5,
    IntercomChannelCryptoBackup = 6,
    IntercomChannelDebug = 15,
    IntercomChannelMax = 16,
} IntercomChannel;

typedef enum {
    IntercomErrorSync = 0,
    IntercomErrorFraming = 1,
    IntercomErrorTransmit = 2,
} IntercomError;

typedef enum : uint8_t {
    IntercomEventTypeError = 0,
} IntercomEventType;

typedef struct {
    IntercomEventType type;
    union {
        const char* message;
    };
} IntercomEvent;

typedef struct Intercom Intercom;

/* Runs in "IntercomRxSrv" with a pointer into the receive frame: copy what you keep. */
typedef void (*IntercomRxCallback)(const void* data, size_t size, void* context);

int32_t intercom_srv(void* context);

void intercom_set_rx_callback(Intercom* intercom, IntercomChannel channel, IntercomRxCallback callback,
                              void* context);
/* Bytes handed to the transmitter: data_size, or fewer when timeout (ms) ran out first. */
size_t intercom_tx(Intercom* intercom, IntercomChannel channel, const void* data, size_t data_size,
                   uint32_t timeout);
TavoPubSub* intercom_get_pubsub(Intercom* intercom);
void intercom_error_handling_enable(Intercom* intercom);
void intercom_error_handling_disable(Intercom* intercom);

#ifdef __cplusplus
}
#endif
