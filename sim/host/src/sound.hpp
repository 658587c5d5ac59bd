// The speaker on the host's sound device: 16-bit mono at the SAI's frame rate, through SDL2
// audio. The core hands over what the speaker plays; SDL's audio thread takes it.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

namespace sim::host {

class SoundSink {
public:
    // Window thread. Without a sound device the sink stays silent and says so once.
    void start();
    // Core: what the speaker plays.
    void feed(std::span<const int16_t> frames, uint32_t rate_hz);
    // Window thread, each frame: (re)opens the device at the rate the speaker plays at.
    void service();

private:
    static void pull(void* self, Uint8* stream, int len);
    void give_up(const char* what);

    std::atomic<bool> dead_{true};
    std::atomic<uint32_t> rate_hz_{0};
    uint32_t device_rate_hz_ = 0;
    SDL_AudioDeviceID device_ = 0;
    std::mutex mtx_;
    std::deque<int16_t> buffered_;
    bool playing_ = false;  // the device takes what waits, until it runs dry
    size_t waited_ = 0;     // samples' worth of device time that what waits has waited
};

}  // namespace sim::host
