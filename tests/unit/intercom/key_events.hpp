// A subscriber of "input_events" that keeps what it saw, with the tick (host memory).
#pragma once

#include <vector>

#include "input.h"
#include "tavo_kernel.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"

namespace linktest {

struct Seen {
    InputEvent event;
    uint32_t tick;
};

// Subscribes with its own address as context, so an object must not be copied or moved. The
// destructor unsubscribes, so no event reaches a dead object.
class Events {
public:
    Events() : pubsub(static_cast<TavoPubSub*>(tavo_record_open(RECORD_INPUT_EVENTS))) {
        subscription = tavo_pubsub_subscribe(pubsub, on_event, this);
    }
    ~Events() { tavo_pubsub_unsubscribe(pubsub, subscription); }
    // Returns a copy in arrival order, which events that come later do not change.
    std::vector<Seen> of(InputKey key) const {
        std::vector<Seen> out;
        for(const Seen& s : seen) {
            if(s.event.key == key) out.push_back(s);
        }
        return out;
    }
    static std::vector<InputType> types(const std::vector<Seen>& events) {
        std::vector<InputType> out;
        for(const Seen& s : events) out.push_back(s.event.type);
        return out;
    }
    size_t count(InputType type) const {
        size_t n = 0;
        for(const Seen& s : seen) n += s.event.type == type;
        return n;
    }
    std::vector<Seen> seen;

private:
    static void on_event(const void* message, void* context) {
        // Copies the event, because the message is only lent for the call, and stamps it with the
        // tick of delivery.
        static_cast<Events*>(context)->seen.push_back({*static_cast<const InputEvent*>(message), tavo_get_tick()});
    }
    TavoPubSub* pubsub;
    TavoPubSubSubscription* subscription;
};

}  // namespace linktest
