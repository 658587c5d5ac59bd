/*
 * Keeps a linked list of subscriptions per channel and calls them in list order when a message is
 * published. Subscribe, unsubscribe and publish each hold the channel's mutex through a scoped
 * guard, so the list cannot change during a publish, and a slow callback holds up other threads
 * that use the channel.
 */
#include "tavo_pubsub.h"

#include <cstdlib>

#include "tavo_crash.h"
#include "tavo_mutex.h"
#include "tavo_thread.h"

// Also the handle given to the subscriber, valid until it is unsubscribed, which frees it.
struct TavoPubSubSubscription {
    TavoPubSubCallback callback;
    void* callback_context;
    TavoPubSubSubscription* next;
};

struct TavoPubSub {
    TavoPubSubSubscription* items; // newest first
    TavoMutex* mutex;
};

namespace {

// The mutex is not recursive: a callback touching its own channel would deadlock, so it crashes.
class TavoPubSubLock {
public:
    explicit TavoPubSubLock(TavoPubSub* pubsub) : mutex(pubsub->mutex) {
        tavo_check(tavo_mutex_get_owner(mutex) != tavo_thread_get_current_id());
        tavo_check(tavo_mutex_acquire(mutex, TavoWaitForever) == TavoStatusOk);
    }
    ~TavoPubSubLock() {
        tavo_check(tavo_mutex_release(mutex) == TavoStatusOk);
    }
    TavoPubSubLock(const TavoPubSubLock&) = delete;
    TavoPubSubLock& operator=(const TavoPubSubLock&) = delete;

private:
    TavoMutex* mutex;
};

} // namespace

TavoPubSub* tavo_pubsub_alloc(void) {
    auto* pubsub = static_cast<TavoPubSub*>(calloc(1, sizeof(TavoPubSub)));
    pubsub->mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
    return pubsub;
}

TavoPubSubSubscription* tavo_pubsub_subscribe(TavoPubSub* pubsub, TavoPubSubCallback callback, void* context) {
    tavo_check(pubsub != nullptr && callback != nullptr);
    TavoPubSubLock lock(pubsub);
    auto* subscription = static_cast<TavoPubSubSubscription*>(calloc(1, sizeof(TavoPubSubSubscription)));
    *subscription = {callback, context, pubsub->items};
    pubsub->items = subscription;
    return subscription;
}

void tavo_pubsub_unsubscribe(TavoPubSub* pubsub, TavoPubSubSubscription* subscription) {
    tavo_check(pubsub != nullptr && subscription != nullptr);
    bool found = false;
    {
        TavoPubSubLock lock(pubsub);
        // link points at the pointer leading to the current item, so the first item is unlinked
        // like the others. The given handle is compared by address and read only after a match.
        for(TavoPubSubSubscription** link = &pubsub->items; *link != nullptr; link = &(*link)->next) {
            if(*link == subscription) {
                *link = subscription->next;
                free(subscription);
                found = true;
                break;
            }
        }
    }
    // Checked once the lock's scope has ended; a handle that is not on this channel crashes.
    tavo_check(found);
}

void tavo_pubsub_publish(TavoPubSub* pubsub, void* message) {
    tavo_check(pubsub != nullptr);
    TavoPubSubLock lock(pubsub);
    for(TavoPubSubSubscription* item = pubsub->items; item != nullptr; item = item->next) {
        // The message pointer is passed on as it is, so the callbacks all see the same object.
        item->callback(message, item->callback_context);
    }
}
