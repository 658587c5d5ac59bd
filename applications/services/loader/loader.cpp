/*
 * Starts, stops and tracks a single application thread, with the decisions made in the loader's
 * own thread. Public requests are packed into a message, put in a one-slot queue and waited on
 * until the loop has run the matching handler and released the lock; the application's end arrives
 * through the same queue. Since handlers and the stop timer share that loop, the application state
 * needs no mutex. At boot the record is created first, then the start hooks run to their end, then
 * the autorun application starts, and only then does the loop begin to serve requests.
 */
#include "loader.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "applications.h"
#include "memmgr.h"
#include "tavo_api_lock.h"
#include "tavo_crash.h"
#include "tavo_event_flag.h"
#include "tavo_event_loop.h"
#include "tavo_hal_memory.h"
#include "tavo_hal_power.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_record.h"
#include "tavo_thread.h"

namespace {

constexpr const char* loader_tag = "Loader";
constexpr uint32_t loader_hook_stack_size = 2048;
constexpr uint32_t loader_stop_retry_ms = 2;
// With a retry every 2 ms, an application gets about 1500 chances to take the exit signal before
// the loader gives up.
constexpr uint32_t loader_stop_grace_ms = 3000;

typedef enum {
    LoaderMessageTypeStart = 0,
    LoaderMessageTypeStop = 1,
    LoaderMessageTypeAppClosed = 2,
    LoaderMessageTypeLock = 3,
    LoaderMessageTypeUnlock = 4,
    LoaderMessageTypeIsLocked = 5,
    LoaderMessageTypeGetApplicationName = 6,
} LoaderMessageType;

struct LoaderMessageStartByName {
    const char* name;
    const char* args;
    TavoString* error_message;
};

struct LoaderMessageLoaderStatusResult {
    LoaderStatus value;
};

struct LoaderMessageBoolResult {
    bool value;
};

// The queue carries a copy, so answers travel through the second union's pointers into the waiting
// sender's stack. A null api_lock marks a message nobody waits for, as with AppClosed.
struct LoaderMessage {
    TavoApiLock api_lock;
    LoaderMessageType type;
    union {
        LoaderMessageStartByName start;
        TavoString* application_name;
    };
    union {
        LoaderMessageLoaderStatusResult* status_value;
        LoaderMessageBoolResult* bool_value;
    };
};

struct LoaderAppData {
    char* args;
    // Non-null from the start of an application until its closed handler has freed it; this is
    // what counts as locked.
    TavoThread* thread;
    bool insomniac;
};

} // namespace

struct Loader {
    TavoEventLoop* event_loop;
    TavoMessageQueue* queue;
    TavoPubSub* pubsub;
    LoaderAppData app;
    // A stop asked of a thread whose loop does not run yet: retried until the loop takes it.
    TavoEventLoopTimer* stop_timer;
    bool stop_remembered;
    uint32_t stop_remembered_at;
};

namespace {

void loader_publish(Loader* loader, LoaderEventType type) {
    LoaderEvent event = {static_cast<uint8_t>(type)};
    tavo_pubsub_publish(loader->pubsub, &event);
}

// Blocks until the handler has run, so it must not be called from the loader's own thread, which
// would then wait for itself. The lock is made for this one call and freed here after the loader
// has released it.
void loader_send_message(Loader* loader, LoaderMessage* message) {
    tavo_check(loader);
    message->api_lock = tavo_event_flag_alloc();
    tavo_check(tavo_message_queue_put(loader->queue, message, TavoWaitForever) == TavoStatusOk);
    tavo_api_lock_wait_unlock(message->api_lock);
    tavo_event_flag_free(message->api_lock);
}

LoaderStatus loader_send_status_message(Loader* loader, LoaderMessage* message) {
    LoaderMessageLoaderStatusResult result{};
    message->status_value = &result;
    loader_send_message(loader, message);
    return result.value;
}

bool loader_send_bool_message(Loader* loader, LoaderMessage* message) {
    LoaderMessageBoolResult result{};
    message->bool_value = &result;
    loader_send_message(loader, message);
    return result.value;
}

// Hands the status back so that callers can log and return in one statement. Without an
// error_message the text is not formatted and the log holds just the number.
__attribute__((format(printf, 3, 4))) LoaderStatus loader_report(LoaderStatus status, TavoString* error_message,
                                                                 const char* format, ...) {
    if(error_message) {
        va_list args;
        va_start(args, format);
        tavo_string_vprintf(error_message, format, args);
        va_end(args);
        TAVO_LOG_E(loader_tag, "Status [%d]: %s", static_cast<int>(status), tavo_string_get_cstr(error_message));
    } else {
        TAVO_LOG_E(loader_tag, "Status [%d]", static_cast<int>(status));
    }
    return status;
}

struct AppTable {
    const ZelkoraInternalApplication* rows;
    const size_t* count;
};

// Matches the whole name, case included, against display name or appid. The tables are searched in
// the order listed, so the first hit wins over a later duplicate.
const ZelkoraInternalApplication* loader_find_application_by_name(const char* name) {
    const AppTable tables[] = {{ZELKORA_SETTINGS_APPS, &ZELKORA_SETTINGS_APPS_COUNT},
                               {ZELKORA_SYSTEM_APPS, &ZELKORA_SYSTEM_APPS_COUNT},
                               {ZELKORA_DEBUG_APPS, &ZELKORA_DEBUG_APPS_COUNT},
                               {ZELKORA_APPS, &ZELKORA_APPS_COUNT}};
    for(const AppTable& table : tables) {
        for(size_t i = 0; i < *table.count; i++) {
            const ZelkoraInternalApplication& row = table.rows[i];
            if(strcmp(row.name, name) == 0 || strcmp(row.appid, name) == 0) return &row;
        }
    }
    return nullptr;
}

// Turns the end of the thread into a queue message, so that join and free happen in the loader's
// thread. Other state changes are ignored, and no lock is set because no answer is awaited.
void loader_thread_state_callback(TavoThread*, TavoThreadState state, void* context) {
    tavo_check(context);
    if(state != TavoThreadStateStopped) return;
    auto* loader = static_cast<Loader*>(context);
    LoaderMessage message{};
    message.type = LoaderMessageTypeAppClosed;
    tavo_check(tavo_message_queue_put(loader->queue, &message, TavoWaitForever) == TavoStatusOk);
}

void loader_start_app_thread(Loader* loader, const ZelkoraInternalApplication& row) {
    TavoThread* thread = loader->app.thread;
    if(tavo_hal_memory_get_heap_track_mode() != TavoHalMemoryHeapTrackModeNone) {
        tavo_thread_enable_heap_trace(thread);
    } else {
        tavo_thread_disable_heap_trace(thread);
    }
    // Insomnia is held for the whole run unless the row carries the InsomniaSafe flag; the choice
    // is kept so that the closed handler undoes exactly what was done here.
    loader->app.insomniac = !(row.flags & ZelkoraInternalApplicationFlagInsomniaSafe);
    if(loader->app.insomniac) tavo_hal_power_insomnia_enter();
    tavo_thread_set_state_context(thread, loader);
    // Context and callback go in before the start; a thread that ended at once could otherwise
    // stop unseen and leave the loader locked.
    tavo_thread_set_state_callback(thread, loader_thread_state_callback);
    tavo_thread_start(thread);
}

void loader_start_internal_app(Loader* loader, const ZelkoraInternalApplication& row, const char* args) {
    TAVO_LOG_I(loader_tag, "Starting %s", row.name);
    loader_publish(loader, LoaderEventTypeApplicationBeforeLoad);
    tavo_check(loader->app.args == nullptr);
    // The caller's string is only lent until its call returns, so the thread gets its own copy,
    // freed after the join. Empty arguments become a null context.
    if(args && args[0] != '\0') loader->app.args = strdup(args);
    loader->app.thread = tavo_thread_alloc_ex(row.name, static_cast<uint32_t>(row.stack_size), row.app, loader->app.args);
    tavo_thread_set_appid(loader->app.thread, row.appid);
    loader_start_app_thread(loader, row);
}

LoaderStatus loader_start_internal(Loader* loader, const char* name, const char* args, TavoString* error_message) {
    // Still set between the end of a thread and its closed message, so a start in that gap is
    // refused too.
    if(loader->app.thread) {
        return loader_report(LoaderStatusErrorAppStarted, error_message,
                             "Loader is locked, please close the \"%s\" first",
                             tavo_thread_get_name(tavo_thread_get_id(loader->app.thread)));
    }
    const ZelkoraInternalApplication* row = loader_find_application_by_name(name);
    if(!row) return loader_report(LoaderStatusErrorUnknownApp, error_message, "Application \"%s\" not found", name);
    loader_start_internal_app(loader, *row, args);
    if(error_message) tavo_string_set_str(error_message, "App started");
    return LoaderStatusOk;
}

void loader_start_handler(Loader* loader, LoaderMessage* message) {
    message->status_value->value =
        loader_start_internal(loader, message->start.name, message->start.args, message->start.error_message);
}

bool loader_app_is_ending(TavoThread* thread) {
    const TavoThreadState state = tavo_thread_get_state(thread);
    return state == TavoThreadStateStopping || state == TavoThreadStateStopped;
}

void loader_forget_stop(Loader* loader) {
    if(!loader->stop_remembered) return;
    loader->stop_remembered = false;
    tavo_event_loop_timer_stop(loader->stop_timer);
}

// The thread may still be on its way to its loop, or past it and freeing what it used; the
// exit signal is handed over once the loop's handler is there, or dropped once it has ended.
void loader_stop_timer_callback(void* context) {
    auto* loader = static_cast<Loader*>(context);
    TavoThread* thread = loader->app.thread;
    if(!thread || loader_app_is_ending(thread) || tavo_thread_signal(thread, TavoSignalExit, nullptr)) {
        loader_forget_stop(loader);
    } else if(tavo_get_tick() - loader->stop_remembered_at >= tavo_ms_to_ticks(loader_stop_grace_ms)) {
        tavo_crash("Update app to support signals");
    }
}

void loader_remember_stop(Loader* loader) {
    // A repeated stop does not restart the grace period, which counts from the first undelivered
    // one.
    if(loader->stop_remembered) return;
    loader->stop_remembered = true;
    loader->stop_remembered_at = tavo_get_tick();
    tavo_event_loop_timer_start(loader->stop_timer, loader_stop_retry_ms);
}

void loader_stop_handler(Loader* loader, LoaderMessage* message) {
    LoaderStatus status = LoaderStatusErrorAppNotRunning;
    TavoThread* thread = loader->app.thread;
    if(thread) {
        status = LoaderStatusOk;
        // Signal first, look at the state second: a thread that ended in between is then seen as
        // ending and is not retried. The answer is Ok either way and does not wait for the
        // application to end.
        if(!tavo_thread_signal(thread, TavoSignalExit, nullptr) && !loader_app_is_ending(thread)) {
            loader_remember_stop(loader);
        }
    }
    message->status_value->value = status;
}

void loader_app_closed_handler(Loader* loader, LoaderMessage*) {
    tavo_check(loader->app.thread);
    // Without this a pending retry would carry over and send the exit signal to the next
    // application.
    loader_forget_stop(loader);
    // Joined before the clean-up, because the thread may use its arguments until it is gone.
    tavo_thread_join(loader->app.thread);
    TAVO_LOG_I(loader_tag, "App returned: %li", static_cast<long>(tavo_thread_get_return_code(loader->app.thread)));
    free(loader->app.args);
    loader->app.args = nullptr;
    if(loader->app.insomniac) tavo_hal_power_insomnia_exit();
    tavo_thread_free(loader->app.thread);
    // Cleared before the event goes out, so a start requested in response to it is not refused.
    loader->app.thread = nullptr;
    TAVO_LOG_I(loader_tag, "Application stopped. Free heap: %zu", memmgr_get_free_heap());
    loader_publish(loader, LoaderEventTypeApplicationStopped);
}

void loader_is_locked_handler(Loader* loader, LoaderMessage* message) {
    message->bool_value->value = loader->app.thread != nullptr;
}

void loader_do_get_application_name(Loader* loader, LoaderMessage* message) {
    message->bool_value->value = loader->app.thread != nullptr;
    if(loader->app.thread) {
        tavo_string_set_str(message->application_name,
                            tavo_thread_get_name(tavo_thread_get_id(loader->app.thread)));
    }
}

typedef void (*LoaderHandler)(Loader* loader, LoaderMessage* message);

// Index = message type. Locking the loader is not offered: those slots stay empty.
constexpr LoaderHandler loader_handlers[] = {
    loader_start_handler, loader_stop_handler,      loader_app_closed_handler,      nullptr,
    nullptr,              loader_is_locked_handler, loader_do_get_application_name,
};

void loader_message_queue_callback(void*, void* context) {
    auto* loader = static_cast<Loader*>(context);
    LoaderMessage message;
    tavo_check(tavo_message_queue_get(loader->queue, &message, 0) == TavoStatusOk);
    const size_t type = static_cast<size_t>(message.type);
    // Halts on a type past the table's end or one with an empty slot, Lock or Unlock, instead of
    // calling through a null pointer.
    tavo_check(type < sizeof(loader_handlers) / sizeof(loader_handlers[0]) && loader_handlers[type]);
    loader_handlers[type](loader, &message);
    // Comes last: once released, the sender may return, and the result and strings the message
    // points to may be gone.
    if(message.api_lock) tavo_api_lock_unlock(message.api_lock);
}

Loader* loader_alloc() {
    auto* loader = static_cast<Loader*>(malloc(sizeof(Loader)));
    loader->event_loop = tavo_event_loop_alloc();
    loader->stop_timer = tavo_event_loop_timer_alloc(loader->event_loop, loader_stop_timer_callback,
                                                     TavoEventLoopTimerTypePeriodic, loader);
    // One slot: a second sender blocks in the put until the loop has taken the first message.
    loader->queue = tavo_message_queue_alloc(1, sizeof(LoaderMessage));
    loader->pubsub = tavo_pubsub_alloc();
    tavo_event_loop_subscribe_message_queue(loader->event_loop, loader->queue, TavoEventLoopEventIn,
                                            loader_message_queue_callback, loader);
    tavo_record_create(RECORD_LOADER, loader);
    return loader;
}

int32_t loader_startup_hook_thread(void* context) {
    (*static_cast<const ZelkoraInternalOnStartHook*>(context))();
    return 0;
}

// All hooks run side by side; the first application starts only after every one returned.
void loader_do_on_start() {
    TAVO_LOG_I(loader_tag, "Executing system start hooks");
    TavoThread** threads = static_cast<TavoThread**>(
        malloc(sizeof(TavoThread*) * (ZELKORA_ON_SYSTEM_START_COUNT ? ZELKORA_ON_SYSTEM_START_COUNT : 1)));
    for(size_t i = 0; i < ZELKORA_ON_SYSTEM_START_COUNT; i++) {
        threads[i] = tavo_thread_alloc_ex("Hook thread", loader_hook_stack_size, loader_startup_hook_thread,
                                          const_cast<ZelkoraInternalOnStartHook*>(&ZELKORA_ON_SYSTEM_START[i]));
        tavo_thread_start(threads[i]);
    }
    // A hook must not send the loader a request and wait: the loop is not running yet, and this
    // join would wait for a hook that waits for the loop.
    for(size_t i = 0; i < ZELKORA_ON_SYSTEM_START_COUNT; i++) {
        tavo_thread_join(threads[i]);
        tavo_thread_free(threads[i]);
    }
    free(threads);
    TAVO_LOG_I(loader_tag, "All start hooks returned");
}

void loader_do_autorun(Loader* loader) {
    if(ZELKORA_AUTORUN_APP_NAME[0] == '\0') return;
    TAVO_LOG_I(loader_tag, "Starting autorun app: %s", ZELKORA_AUTORUN_APP_NAME);
    // Called directly, because a message would wait for a loop that is not running yet. A failure
    // is just logged and boot goes on.
    loader_start_internal(loader, ZELKORA_AUTORUN_APP_NAME, nullptr, nullptr);
}

} // namespace

// name, args and error_message are only borrowed until this returns. Ok means the thread was
// started, not that the application has finished its own setup.
LoaderStatus loader_start(Loader* loader, const char* name, const char* args, TavoString* error_message) {
    tavo_check(loader && name);
    LoaderMessage message{};
    message.type = LoaderMessageTypeStart;
    message.start = {name, args, error_message};
    return loader_send_status_message(loader, &message);
}

LoaderStatus loader_stop(Loader* loader) {
    LoaderMessage message{};
    message.type = LoaderMessageTypeStop;
    return loader_send_status_message(loader, &message);
}

bool loader_is_locked(Loader* loader) {
    LoaderMessage message{};
    message.type = LoaderMessageTypeIsLocked;
    return loader_send_bool_message(loader, &message);
}

bool loader_get_application_name(Loader* loader, TavoString* name) {
    tavo_check(name);
    LoaderMessage message{};
    message.type = LoaderMessageTypeGetApplicationName;
    message.application_name = name;
    return loader_send_bool_message(loader, &message);
}

// Reads the field directly instead of queueing, since it is set before the record appears.
TavoPubSub* loader_get_pubsub(Loader* loader) {
    tavo_check(loader);
    return loader->pubsub;
}

// Requests sent during the boot steps wait until the loop runs, so the autorun application gets
// its start ahead of them.
int32_t loader_srv(void*) {
    Loader* loader = loader_alloc();
    loader_do_on_start();
    loader_do_autorun(loader);
    tavo_event_loop_run(loader->event_loop);
    tavo_crash("Loader loop ended");
}
