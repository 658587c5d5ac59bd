/* The engine's object and its requests. Only the thread "VimoTimer" touches the state. */
#pragma once

#include "vimo_timer.h"

#include "tavo_api_lock.h"
#include "tavo_event_loop.h"
#include "tavo_message_queue.h"
#include "tavo_thread.h"

typedef struct {
    VimoTimerCallback callback;
    void* context;
} VimoTimerCallbackInfo;

typedef enum : uint8_t {
    VimoTimerMessageTypeStart = 0,
    VimoTimerMessageTypeStop = 1,
    VimoTimerMessageTypeGetConfig = 2,
    VimoTimerMessageTypeSetConfig = 3,
    VimoTimerMessageTypeGetState = 4,
    VimoTimerMessageTypeGetTime = 5,
    VimoTimerMessageTypeGetCycles = 6,
    VimoTimerMessageTypeSetCallback = 7,
    VimoTimerMessageTypeAddTime = 8,
    VimoTimerMessageTypeToggle = 9,
    VimoTimerMessageTypeSkip = 10,
    /* Not a request but the number of types, and so the length of the handler table; a new type
       goes before it. */
    VimoTimerMessageTypeMax = 11,
} VimoTimerMessageType;

/* Which member is valid follows from the message's type. The pointers lead to storage that has to
   stay alive until the request is answered. */
typedef union {
    VimoTimerConfig* config;
    const VimoTimerConfig* new_config;
    VimoTimerState* state;
    VimoTimerTime* time;
    VimoTimerCycles* cycles;
    const VimoTimerCallbackInfo* callback_info;
    int32_t add_time_mn;
} VimoTimerMessageData;

typedef struct {
    VimoTimerMessageType type;
    VimoTimerMessageData data;
    TavoApiLock lock;
} VimoTimerMessage;

struct VimoTimer {
    TavoThread* thread;
    TavoEventLoop* event_loop;
    TavoEventLoopTimer* timer;
    TavoMessageQueue* message_queue;
    TavoApiLock ready; /* set by the engine's thread once its queue is subscribed */
    VimoTimerCallback callback;
    void* callback_context;
    uint32_t cycles_done;
    VimoTimerConfig config;
    VimoTimerTime time;
    /* The mode in force. A new config.mode is applied at the next Start, so the two can differ for
       a while. */
    VimoTimerMode mode;
    VimoTimerState state;
    bool timer_running;
    bool next_state_forced;
    bool waiting; /* an interval ended without autostart: the next one waits for Start */
};

typedef void (*VimoTimerMessageHandler)(VimoTimer* timer, const VimoTimerMessageData* data);

/* Has room for one handler per request type, 0 to 10; an entry left out of the definition would be
   a null pointer. */
extern const VimoTimerMessageHandler vimo_timer_message_handlers[VimoTimerMessageTypeMax];
