// Runs a test body with "Gui" and what it stands on: the storage service on a fresh card, the
// power and light sensor services, both display services on the board's panel models, and the
// "input_events" channel (published by the test itself in place of the input service).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "gui.h"
#include "storage.h"
#include "tavo_pubsub.h"

namespace guitest {

struct Rig {
    Gui* gui;
    Storage* storage;
    TavoPubSub* input_events;
};

// Files put on the card first: card path -> bytes.
using Files = std::vector<std::pair<std::string, std::string>>;

// What a test joins to the rig in place of the defaults.
struct Extras {
    std::function<void()> before_scheduler = nullptr;
    // Starts what publishes "input_events" and returns that channel; by default the rig makes
    // the channel itself.
    std::function<TavoPubSub*()> input_events = nullptr;
};

void run(const std::function<void(Rig&)>& body, const Files& files = {}, const Extras& extras = {});

// Publishes the event on "input_events" and waits until the gui thread has routed it.
void publish(Rig& rig, InputKey key, InputType type);

// Waits (simulated time) until `done` holds, at most max_ms; whether it did.
bool wait_for(const std::function<bool()>& done, uint32_t max_ms);

// Starts a service or application thread with a NULL context.
void start(const char* name, const char* appid, int32_t (*entry)(void*));

// The SAI and "AudioSrv" (the dummy application opens its record).
void start_audio();

using Bytes = std::vector<uint8_t>;
constexpr size_t front_size = 72 * 16 * 3;
constexpr size_t back_width = 160, back_height = 80;

// A copy of the display's frame buffer, taken under the gui lock.
Bytes frame_of(Rig& rig, GuiDisplayId display);

// Lets the gui refresh twice.
void refresh();

// The frames of both displays (front, back) showing `text` as a centred Label on the Main layer.
std::pair<Bytes, Bytes> centred_text(Rig& rig, const char* text);

bool blank(const Bytes& frame);

}  // namespace guitest
