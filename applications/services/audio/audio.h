/* The audio service: plays raw signed 16-bit little-endian mono files at the SAI's rate and
 * keeps the system volume (0..1, "/data/audio.json"). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "tavo_pubsub.h"
#include "toolbox/setting_save.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_AUDIO "audio"

typedef struct Audio Audio;

typedef enum : uint8_t {
    AudioEventVolumeUpdate = 0,
} AudioEventType;

typedef struct {
    AudioEventType type;
} AudioEvent;

/* Stops any playback and starts `path`; false when it cannot be opened or holds no sample. */
bool audio_play_file(Audio* audio, const char* path);
/* The output stops at the next half-buffer event; does not wait. */
void audio_stop(Audio* audio);
/* 0..1, stored and published; another value is misuse (fatal). Does not wait for the save; the
 * ticket is for audio_wait_volume_saved. */
uint32_t audio_set_volume(Audio* audio, float volume);
/* Waits up to timeout_ms until the volume of that ticket is saved. */
SettingSaveResult audio_wait_volume_saved(Audio* audio, uint32_t ticket, uint32_t timeout_ms);
/* Called on the service's thread after each save of the volume (one callback; NULL removes it). */
void audio_on_volume_saved(Audio* audio, SettingSaveCallback callback, void* context);
float audio_get_volume(Audio* audio);
/* AudioEvent messages. */
TavoPubSub* audio_get_pubsub(Audio* audio);

int32_t audio_srv(void* context);

#ifdef __cplusplus
}
#endif
