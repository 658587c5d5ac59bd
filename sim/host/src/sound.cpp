// The device starts (and after running dry starts again) only once kStartMs of sound wait, or
// what waits has waited that long, so that the SAI's blocks, which come a DMA half-buffer at a
// time, play without gaps and the end of a sound still plays. A virtual clock may run ahead of
// the host's: at most kMaxBufferedMs wait, beyond that the oldest samples go.
#include "sound.hpp"

#include "sim/host/board.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace sim::host {
namespace {

constexpr uint32_t kStartMs = 50;
constexpr uint32_t kMaxBufferedMs = 400;
// Set once the host has shown it has no sound device: a reset, which re-executes the process,
// does not ask (and say so) again.
constexpr const char* kNoSoundEnv = "ZELKORA_SIM_NO_SOUND";
constexpr Uint16 kDeviceSamples = 1024;

void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// ALSA's library prints its own lines on standard error while SDL probes for a device (and a
// host without one prints many); what matters is the one line of give_up(). SDL loads the
// library itself, so this takes the same instance and gives it a handler that prints nothing.
void quiet_alsa() {
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
    if (alsa == nullptr) return;
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    auto set_handler = reinterpret_cast<int (*)(Handler)>(dlsym(alsa, "snd_lib_error_set_handler"));
    if (set_handler) set_handler(ignore_alsa_message);
}

}  // namespace

void SoundSink::start() {
    if (getenv(kNoSoundEnv)) return;
    quiet_alsa();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return give_up("no sound device");
    dead_ = false;
}

void SoundSink::give_up(const char* what) {
    dead_ = true;
    setenv(kNoSoundEnv, "1", 1);
    fprintf(stderr, "zelkora-sim: %s (%s): the speaker is heard only in --audio-out and captures\n", what,
            SDL_GetError());
}

void SoundSink::feed(std::span<const int16_t> frames, uint32_t rate_hz) {
    if (dead_ || rate_hz == 0) return;
    rate_hz_ = rate_hz;
    std::lock_guard lk(mtx_);
    buffered_.insert(buffered_.end(), frames.begin(), frames.end());
    const size_t most = size_t(rate_hz) * kMaxBufferedMs / 1000;
    if (buffered_.size() > most) buffered_.erase(buffered_.begin(), buffered_.end() - ptrdiff_t(most));
}

void SoundSink::service() {
    const uint32_t rate = rate_hz_;
    if (dead_ || rate == 0 || rate == device_rate_hz_) return;
    if (device_) SDL_CloseAudioDevice(device_);
    SDL_AudioSpec want{};
    want.freq = int(rate);
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = kDeviceSamples;
    want.callback = pull;
    want.userdata = this;
    // No changes allowed: SDL converts to what the device takes.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (device_ == 0) return give_up("no sound device");
    device_rate_hz_ = rate;
    SDL_PauseAudioDevice(device_, 0);
}

void SoundSink::pull(void* self, Uint8* stream, int len) {
    mark_host_thread();
    auto* sink = static_cast<SoundSink*>(self);
    const size_t wanted = size_t(len) / sizeof(int16_t);
    std::lock_guard lk(sink->mtx_);
    // A short last part (the end of a sound after a dry spell) plays once it has waited as long.
    const size_t start_samples = size_t(sink->device_rate_hz_) * kStartMs / 1000;
    sink->waited_ = sink->buffered_.empty() ? 0 : sink->waited_ + wanted;
    if (sink->buffered_.size() >= start_samples || sink->waited_ >= start_samples) sink->playing_ = true;
    const size_t n = sink->playing_ ? std::min(wanted, sink->buffered_.size()) : 0;
    if (n < wanted) sink->playing_ = false;
    auto* out = reinterpret_cast<int16_t*>(stream);
    std::copy_n(sink->buffered_.begin(), n, out);
    sink->buffered_.erase(sink->buffered_.begin(), sink->buffered_.begin() + ptrdiff_t(n));
    std::fill(out + n, out + wanted, int16_t(0));
}

}  // namespace sim::host
