// The audio requests: each puts one message on the service's queue; play and get wait for
// the service's answer.
#include "audio_i.h"

#include <cmath>

#include "tavo_crash.h"

namespace {

// Turns each request into a message for the audio service's thread, which alone changes the
// playback and volume. Requests that need an answer carry pointers to the caller's locals and
// block on a lock until the service has filled them; stop and set volume return once queued,
// though a full queue makes them wait for room.
void audio_post(Audio* audio, AudioMessage& message) {
    tavo_check(audio);
    tavo_check(tavo_message_queue_put(audio->message_queue, &message, TavoWaitForever) == TavoStatusOk);
}

// Must not run on the service's own thread, for example from the volume callback: the loop that
// would release the lock would be the one waiting.
void audio_call(Audio* audio, AudioMessage& message) {
    message.lock = tavo_event_flag_alloc();
    audio_post(audio, message);
    tavo_api_lock_wait_unlock(message.lock);
    tavo_event_flag_free(message.lock);
}

AudioMessage audio_message(AudioMessageType type) {
    AudioMessage message{};
    message.type = type;
    return message;
}

} // namespace

bool audio_play_file(Audio* audio, const char* path) {
    tavo_check(audio && path);
    bool result = false;
    AudioMessage message = audio_message(AudioMessageTypePlayFile);
    // The path is borrowed, not copied; it stays valid because the caller waits.
    message.file_name = path;
    message.result = &result;
    audio_call(audio, message);
    return result;
}

void audio_stop(Audio* audio) {
    AudioMessage message = audio_message(AudioMessageTypeStop);
    audio_post(audio, message);
}

uint32_t audio_set_volume(Audio* audio, float volume) {
    // Checked here because the service stores the value without clamping it.
    tavo_check(std::isfinite(volume) && volume >= 0.0F && volume <= 1.0F);
    AudioMessage message = audio_message(AudioMessageTypeSetVolume);
    message.set_volume = volume;
    // Taken before posting, so the message carries the ticket that the service reports once the
    // save ends.
    message.ticket = setting_save_request(audio->volume_save);
    audio_post(audio, message);
    return message.ticket;
}

SettingSaveResult audio_wait_volume_saved(Audio* audio, uint32_t ticket, uint32_t timeout_ms) {
    tavo_check(audio);
    return setting_save_wait(audio->volume_save, ticket, timeout_ms);
}

void audio_on_volume_saved(Audio* audio, SettingSaveCallback callback, void* context) {
    tavo_check(audio);
    setting_save_set_callback(audio->volume_save, callback, context);
}

float audio_get_volume(Audio* audio) {
    float volume = 0.0F;
    AudioMessage message = audio_message(AudioMessageTypeGetVolume);
    message.get_volume = &volume;
    audio_call(audio, message);
    return volume;
}

TavoPubSub* audio_get_pubsub(Audio* audio) {
    tavo_check(audio);
    return audio->event_pubsub;
}
