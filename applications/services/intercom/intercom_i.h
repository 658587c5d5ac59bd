#pragma once

/* The wire frame and the receive path, shared with the link's tests. */

#include "intercom.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_FRAME_SIZE 1024
#define INTERCOM_FRAME_DATA_SIZE 1019

typedef struct __attribute__((packed)) {
    uint8_t channel;
    uint16_t data_size;
    uint8_t data[INTERCOM_FRAME_DATA_SIZE];
    uint16_t check;
} IntercomFrame;

uint16_t intercom_crc16(const uint8_t* data, size_t size);
bool intercom_frame_is_valid(const IntercomFrame* frame);
/* What the receive thread does with one frame: the channel's callback for a valid frame, a
 * framing error for an invalid one. */
void intercom_frame_receive(Intercom* intercom, const IntercomFrame* frame);

#ifdef __cplusplus
}
#endif
