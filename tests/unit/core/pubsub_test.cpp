/*
 * Checks the delivery order of a publish/subscribe channel and its refusal of misuse. Publishing
 * calls the subscribers one after another, and each appends its mark and the message to a shared
 * trace, so order and omissions show up as text. Unsubscribing twice, or using a channel from its
 * own callback, must crash on a check and not hang.
 */
#include <string>

#include "core_fixture.hpp"
#include "tavo_pubsub.h"

namespace {

struct Subscriber {
    std::string* trace;
    char mark;
};

void deliver(const void* message, void* context) {
    auto* subscriber = static_cast<Subscriber*>(context);
    *subscriber->trace += subscriber->mark;
    *subscriber->trace += *static_cast<const char*>(message);
}

TEST(PubSub, NewestSubscriberFirstInThePublishersThread) {
    tavotest::run([] {
        std::string trace;
        // These live on the stack and are passed as contexts, so they must outlast their
        // subscriptions.
        Subscriber a{&trace, 'A'}, b{&trace, 'B'}, c{&trace, 'C'};
        TavoPubSub* channel = tavo_pubsub_alloc();
        TavoPubSubSubscription* sa = tavo_pubsub_subscribe(channel, deliver, &a);
        TavoPubSubSubscription* sb = tavo_pubsub_subscribe(channel, deliver, &b);
        TavoPubSubSubscription* sc = tavo_pubsub_subscribe(channel, deliver, &c);
        char message = '1';
        tavo_pubsub_publish(channel, &message);
        EXPECT_EQ(trace, "C1B1A1");
        // Removing the middle subscriber keeps the order of the others: the second publish adds
        // "C2A2" to "C1B1A1".
        tavo_pubsub_unsubscribe(channel, sb);
        message = '2';
        tavo_pubsub_publish(channel, &message);
        EXPECT_EQ(trace, "C1B1A1C2A2");
        tavo_pubsub_unsubscribe(channel, sa);
        tavo_pubsub_unsubscribe(channel, sc);
    });
}

TEST(PubSubDeathTest, MisuseCrashesInsteadOfDeadlocking) {
    struct Case {
        const char* name;
        void (*misuse)();
    };
    // Static because the captureless callbacks need the channel to call back into it.
    static TavoPubSub* channel;
    const Case cases[] = {
        {"unsubscribed twice",
         [] {
             channel = tavo_pubsub_alloc();
             TavoPubSubSubscription* s = tavo_pubsub_subscribe(channel, [](const void*, void*) {}, nullptr);
             tavo_pubsub_unsubscribe(channel, s);
             tavo_pubsub_unsubscribe(channel, s);
         }},
        {"publish from a callback on its own channel",
         [] {
             channel = tavo_pubsub_alloc();
             tavo_pubsub_subscribe(channel, [](const void*, void*) { tavo_pubsub_publish(channel, nullptr); }, nullptr);
             tavo_pubsub_publish(channel, nullptr);
         }},
        {"subscribe from a callback on its own channel",
         [] {
             channel = tavo_pubsub_alloc();
             tavo_pubsub_subscribe(channel, [](const void*, void*) {
                 // The callback runs while the publish below is still in progress, so changing the
                 // subscriber list from here must be refused.
                 tavo_pubsub_subscribe(channel, [](const void*, void*) {}, nullptr);
             }, nullptr);
             tavo_pubsub_publish(channel, nullptr);
         }},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(tavotest::run(c.misuse), ::testing::ExitedWithCode(3), "tavo_check failed") << c.name;
    }
}

}  // namespace
