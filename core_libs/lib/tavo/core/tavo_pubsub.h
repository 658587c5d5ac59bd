#pragma once

/* A channel on which a publisher hands a message pointer to every subscribed callback,
 * synchronously, in the publisher's thread, newest subscriber first. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavoPubSub TavoPubSub;
typedef struct TavoPubSubSubscription TavoPubSubSubscription;

typedef void (*TavoPubSubCallback)(const void* message, void* context);

TavoPubSub* tavo_pubsub_alloc(void);
TavoPubSubSubscription* tavo_pubsub_subscribe(TavoPubSub* pubsub, TavoPubSubCallback callback, void* context);
void tavo_pubsub_unsubscribe(TavoPubSub* pubsub, TavoPubSubSubscription* subscription);
/* Callbacks run under the channel's mutex: one that publishes or (un)subscribes on the same
 * channel crashes. */
void tavo_pubsub_publish(TavoPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
