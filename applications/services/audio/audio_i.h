/* The audio service's object and its messages. Only "AudioSrv" touches the state; the SAI
 * interrupt only sets the loop's custom event bits. */
#pragma once

#include "audio.h"
#include "storage.h"

#include "tavo_api_lock.h"
#include "tavo_event_flag.h"
#include "tavo_event_loop.h"
#include "tavo_message_queue.h"

constexpr uint32_t audio_buffer_samples = 4096;
constexpr uint32_t audio_half_samples = audio_buffer_samples / 2;

typedef enum : uint32_t {
    AudioBufferIndexPing = 1, /* the first half */
    AudioBufferIndexPong = 2, /* the second half */
    AudioBufferIndexBoth = 3,
} AudioBufferIndex;

typedef enum : uint8_t {
    AudioMessageTypePlayFile = 0,
    AudioMessageTypeStop = 1,
    AudioMessageTypeSetVolume = 2,
    AudioMessageTypeGetVolume = 3,
} AudioMessageType;

typedef struct {
    AudioMessageType type;
    TavoApiLock lock; /* null when the caller does not wait */
    bool* result;     /* null when nobody reads it */
    uint32_t ticket;  /* of a volume to save */
    union {
        const char* file_name;
        float set_volume;
        float* get_volume;
    };
} AudioMessage;

struct Audio {
    TavoEventLoop* event_loop;
    TavoMessageQueue* message_queue;
    Storage* storage;
    File* file;
    TavoPubSub* event_pubsub;
    int16_t buffer[audio_buffer_samples];
    float volume;
    SettingSave* volume_save;
    bool should_stop;
    uint32_t played_halves; /* AudioBufferIndex bits from the SAI since the last start */
};

/* Builds the service's object on the calling thread (its loop's owner) and hands the SAI its
 * buffer and callback; the entry then creates the record and runs the loop. */
Audio* audio_alloc(void);
/* One custom event: runs for the halves recorded in `played_halves` (the bits are ignored). */
void audio_on_buffer_events(uint32_t events, void* context);
/* roundf(sample x volume) in place; samples are untouched at volume 1. */
void audio_apply_volume(int16_t* samples, size_t count, float volume);
/* A loaded volume: non-finite gives the default, the rest is clamped to 0..1. */
float audio_sanitize_volume(float volume);
