#pragma once

/* A minimal Kermit sender for the coprocessor's serial bootloader: Send-Init, one file
 * "FIRMWA.RPS" in long data packets, End-of-File and Break, each after the receiver's ACK, with
 * type-1 block checks and control quoting, no retransmission and no time-outs of its own (the
 * caller watches the line). The caller feeds every received byte; the sender reads the image
 * and sends through the callbacks. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    /* Up to length bytes of the image; 0 at its end. */
    int32_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
    /* Sends the bytes; how many were sent. */
    int32_t (*comms_send)(void* context, const uint8_t* buffer, size_t length);
} kermit_io_t;

typedef struct {
    uint8_t* data; /* none when sz is 0 */
    int32_t sz;
} kermit_packet_t;

typedef enum : uint8_t {
    KERMIT_PACKET_TYPE_INIT = 'S',
    KERMIT_PACKET_TYPE_FILE = 'F',
    KERMIT_PACKET_TYPE_DATA = 'D',
    KERMIT_PACKET_TYPE_EOF = 'Z',
    KERMIT_PACKET_TYPE_BREAK = 'B',
    KERMIT_PACKET_TYPE_ACK = 'Y',
    KERMIT_PACKET_TYPE_NAK = 'N',
} kermit_packet_type_t;

typedef enum : uint8_t {
    KERMIT_PACKET_STATE_ERROR = 0,
    KERMIT_PACKET_STATE_WAIT_MARK = 1,
    KERMIT_PACKET_STATE_WAIT_LEN = 2,
    KERMIT_PACKET_STATE_WAIT_SEQ = 3,
    KERMIT_PACKET_STATE_WAIT_TYPE = 4,
    KERMIT_PACKET_STATE_WAIT_CONTENTS = 5,
    KERMIT_PACKET_STATE_WAIT_CHECKSUM = 6,
    KERMIT_PACKET_STATE_WAIT_END = 7,
} kermit_packet_state_t;

typedef enum : uint8_t {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
} kermit_file_transfer_state_t;

typedef struct {
    kermit_packet_t* contents;
    kermit_packet_type_t type;
    kermit_packet_state_t state;
    uint8_t seq;
    uint8_t len;       /* data bytes still expected */
    uint16_t checksum; /* the received block check, unchar'ed */
} kermit_rx_t;

typedef struct kermit_t kermit_t;

/* A NULL io is fatal. */
kermit_t* kermit_alloc(const kermit_io_t* io, void* context);
void kermit_free(kermit_t* kermit);
/* Sequence 0, lengths 94 and 9024, any received packet dropped, state IDLE. */
void kermit_reset_state(kermit_t* kermit);
/* Only in IDLE: sends the Send-Init packet; true when all of it was sent. */
bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds);
/* The receiver's bytes, one at a time; false at the first that fails the transfer. */
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length);
/* The transfer has not reached DONE. */
bool kermit_is_active(kermit_t* kermit);

#ifdef __cplusplus
}
#endif
