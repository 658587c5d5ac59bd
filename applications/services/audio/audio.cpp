// The audio service: a file from storage is read in 4096-byte chunks into the halves of one
// buffer that the SAI's circular DMA plays; each half is refilled once it has been played.
// The end of the file, a failed read or a missed half stops the output at the next event.
#include "audio_i.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "toolbox/json_config.h"
#include "tavo_crash.h"
#include "tavo_hal_sai.h"
#include "tavo_log.h"
#include "tavo_record.h"

#define TAG "Audio"

namespace {

constexpr uint32_t audio_message_count = 8;
constexpr const char* audio_config_path = "/data/audio.json";
constexpr const char* audio_config_volume = "volume";
constexpr float audio_volume_default = 1.0F;
constexpr size_t audio_half_bytes = audio_half_samples * sizeof(int16_t);

// The loop's own event bits may still hold a half of the previous playback when a new one
// starts; the service reads this record, which a start clears, instead.
void audio_on_sai_isr(TavoHalSaiEvent event, void* context) {
    Audio* audio = static_cast<Audio*>(context);
    const uint32_t half = event == TavoHalSaiEventHalfTransfer ? AudioBufferIndexPing : AudioBufferIndexPong;
    {
        TavoCriticalGuard guard;
        audio->played_halves |= half;
    }
    tavo_event_loop_set_custom_event(audio->event_loop, half);
}

uint32_t audio_take_played_halves(Audio* audio) {
    TavoCriticalGuard guard;
    const uint32_t halves = audio->played_halves;
    audio->played_halves = 0;
    return halves;
}

// Fills one half from the file: whole samples, volume applied, the rest zeros (so a failed or
// short read never replays old samples). False when nothing could be read.
bool audio_fill_half(Audio* audio, int16_t* half) {
    size_t read = storage_file_read(audio->file, half, audio_half_bytes);
    if(read > audio_half_bytes) read = 0;
    if(read % sizeof(int16_t)) {
        TAVO_LOG_W(TAG, "Odd trailing byte of the sound ignored");
        read -= 1;
    }
    const size_t samples = read / sizeof(int16_t);
    audio_apply_volume(half, samples, audio->volume);
    memset(half + samples, 0, audio_half_bytes - read);
    return samples > 0;
}

void audio_halt(Audio* audio) {
    tavo_hal_sai_stop();
    if(storage_file_is_open(audio->file)) storage_file_close(audio->file);
}

bool audio_play(Audio* audio, const char* path) {
    tavo_hal_sai_stop();
    audio->should_stop = false;
    if(storage_file_is_open(audio->file) && !storage_file_close(audio->file)) return false;
    if(!storage_file_open(audio->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(audio->file);
        TAVO_LOG_E(TAG, "Failed to open file: %s", path);
        return false;
    }
    const bool first = audio_fill_half(audio, audio->buffer);
    if(first) audio_fill_half(audio, audio->buffer + audio_half_samples);
    if(!first) {
        TAVO_LOG_E(TAG, "Failed to load file data: %s", path);
        storage_file_close(audio->file);
        return false;
    }
    audio_take_played_halves(audio);
    if(!tavo_hal_sai_start()) {
        storage_file_close(audio->file);
        return false;
    }
    return true;
}

void audio_store_volume(Audio* audio, float volume, uint32_t ticket) {
    audio->volume = volume;
    const bool saved =
        json_config_write_single_number(audio_config_path, audio_config_volume, volume) == JsonConfigStatusOk;
    if(!saved) TAVO_LOG_E(TAG, "Failed to save volume");
    setting_save_end(audio->volume_save, ticket, saved);
    AudioEvent event = {AudioEventVolumeUpdate};
    tavo_pubsub_publish(audio->event_pubsub, &event);
}

void audio_message_handler(void* object, void* context) {
    Audio* audio = static_cast<Audio*>(context);
    AudioMessage message;
    if(tavo_message_queue_get(static_cast<TavoMessageQueue*>(object), &message, 0) != TavoStatusOk) return;
    bool result = true;
    switch(message.type) {
    case AudioMessageTypePlayFile:
        result = audio_play(audio, message.file_name);
        break;
    case AudioMessageTypeStop:
        audio->should_stop = true;
        break;
    case AudioMessageTypeSetVolume:
        audio_store_volume(audio, message.set_volume, message.ticket);
        break;
    case AudioMessageTypeGetVolume:
        *message.get_volume = audio->volume;
        break;
    default:
        tavo_crash("Unknown audio message");
    }
    if(message.result) *message.result = result;
    if(message.lock) tavo_api_lock_unlock(message.lock);
}

float audio_load_volume(void) {
    float volume = audio_volume_default;
    json_config_read_single_number(audio_config_path, audio_config_volume, &volume, &audio_volume_default);
    return audio_sanitize_volume(volume);
}

} // namespace

float audio_sanitize_volume(float volume) {
    if(!std::isfinite(volume)) return audio_volume_default;
    return std::fmin(std::fmax(volume, 0.0F), 1.0F);
}

void audio_apply_volume(int16_t* samples, size_t count, float volume) {
    if(volume >= 1.0F) return;
    for(size_t i = 0; i < count; i++) samples[i] = int16_t(roundf(float(samples[i]) * volume));
}

void audio_on_buffer_events(uint32_t, void* context) {
    Audio* audio = static_cast<Audio*>(context);
    const uint32_t events = audio_take_played_halves(audio);
    if(events == 0) return;  // only halves of a playback that has since been stopped
    if(audio->should_stop) {
        audio_halt(audio);
        return;
    }
    if((events & AudioBufferIndexBoth) == AudioBufferIndexBoth) {
        // Both halves played before either was refilled: the buffer holds stale samples.
        TAVO_LOG_W(TAG, "Possible SAI underrun");
        audio_halt(audio);
        return;
    }
    int16_t* half = (events & AudioBufferIndexPing) ? audio->buffer : audio->buffer + audio_half_samples;
    if(!audio_fill_half(audio, half)) audio->should_stop = true;
}

Audio* audio_alloc(void) {
    Audio* audio = static_cast<Audio*>(calloc(1, sizeof(Audio)));
    tavo_check(audio);
    audio->event_loop = tavo_event_loop_alloc();
    audio->message_queue = tavo_message_queue_alloc(audio_message_count, sizeof(AudioMessage));
    tavo_event_loop_subscribe_message_queue(audio->event_loop, audio->message_queue, TavoEventLoopEventIn,
                                            audio_message_handler, audio);
    audio->storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    audio->file = storage_file_alloc(audio->storage);
    audio->volume = audio_load_volume();
    audio->volume_save = setting_save_alloc();
    tavo_event_loop_set_custom_event_callback(audio->event_loop, audio_on_buffer_events, audio);
    tavo_hal_sai_set_buffer(audio->buffer, audio_buffer_samples);
    tavo_hal_sai_set_callback(audio_on_sai_isr, audio);
    audio->event_pubsub = tavo_pubsub_alloc();
    return audio;
}

int32_t audio_srv(void* context) {
    (void)context;
    Audio* audio = audio_alloc();
    TAVO_LOG_I(TAG, "Volume: %.2f", double(audio->volume));
    tavo_record_create(RECORD_AUDIO, audio);
    tavo_event_loop_run(audio->event_loop);
    tavo_crash("Audio service stopped");
}
