// The engine's thread: one event loop serving the request queue and a periodic one-second loop
// timer that counts the current interval down.
#include "vimo_timer_i.h"

#include <algorithm>
#include <cstdlib>

#include "tavo_crash.h"
#include "tavo_log.h"

#define TAG "VimoTimer"

namespace {

constexpr uint32_t vimo_timer_stack_size = 1024;
constexpr uint32_t vimo_timer_period_ms = 1000;
// Bounds in seconds for the time left after an adjustment. They are signed 64-bit like the sums
// they are compared with, since std::clamp needs one common type and a sum may fall below zero.
constexpr int64_t vimo_timer_add_time_min_s = 300;
constexpr int64_t vimo_timer_add_time_max_s = 86400;
constexpr uint32_t vimo_timer_infinite_to_simple_s = 300;

// Indexed by VimoTimerState; the check in vimo_timer_state_name uses Rest as the last entry.
const char* const vimo_timer_state_names[] = {"Idle", "Work", "Rest"};

const char* vimo_timer_state_name(VimoTimerState state) {
    tavo_check(state <= VimoTimerStateRest);
    return vimo_timer_state_names[state];
}

// The callback runs on the engine's thread, inside a tick or a request handler. It must not call
// the public functions that post a request: they wait for this same thread and would never return.
// The event lives on the stack, so the callback has to copy what it wants to keep.
void vimo_timer_notify(VimoTimer* timer, const VimoTimerEvent& event) {
    if(timer->callback) timer->callback(&event, timer->callback_context);
}

void vimo_timer_notify_tick(VimoTimer* timer) {
    VimoTimerEvent event = {.type = VimoTimerEventTypeTick, .time = timer->time};
    vimo_timer_notify(timer, event);
}

void vimo_timer_notify_mode_changed(VimoTimer* timer) {
    TAVO_LOG_D(TAG, "Mode changed: %s", vimo_timer_get_mode_names()[timer->mode]);
    VimoTimerEvent event = {.type = VimoTimerEventTypeModeChanged, .mode = timer->mode};
    vimo_timer_notify(timer, event);
}

void vimo_timer_notify_state_changed(VimoTimer* timer) {
    TAVO_LOG_D(TAG, "State changed: %s", vimo_timer_state_name(timer->state));
    VimoTimerEvent event = {.type = VimoTimerEventTypeStateChanged, .state = timer->state};
    vimo_timer_notify(timer, event);
}

void vimo_timer_notify_interval_ended(VimoTimer* timer, bool is_force_ended) {
    TAVO_LOG_D(TAG, "Interval ended: %s", vimo_timer_state_name(timer->state));
    VimoTimerEvent event = {.type = VimoTimerEventTypeIntervalEnded, .is_force_ended = is_force_ended};
    vimo_timer_notify(timer, event);
}

// The next tick comes a full second after this call.
void vimo_timer_start_timer(VimoTimer* timer) {
    // Infinite mode has nothing to count down and gets no ticks, yet it still counts as running,
    // so pause, skip and added time work there too.
    if(timer->mode != VimoTimerModeInfinite) tavo_event_loop_timer_start(timer->timer, vimo_timer_period_ms);
    timer->timer_running = true;
    timer->waiting = false;
}

// Leaves the waiting flag alone; vimo_timer_next_state sets it after this call when the next
// interval has to wait for a Start.
void vimo_timer_stop_timer(VimoTimer* timer) {
    tavo_event_loop_timer_stop(timer->timer);
    timer->timer_running = false;
}

// Seconds to take off in one tick. Demo mode shortens a run by large steps that shrink towards the
// end: 1500 s falls by 60 down to 60, then goes to 30, 15, 10 and 5, and the last five seconds
// pass one by one, 33 ticks in all.
uint32_t vimo_timer_calc_delta(const VimoTimer* timer) {
    const uint32_t remain = timer->time.remain_s;
    uint32_t step = 1;
    if(timer->config.enable_demo_mode) {
        if(remain > 60) {
            step = 60;
        } else if(remain > 30) {
            step = 30;
        } else if(remain > 15) {
            step = 15;
        } else if(remain > 5) {
            step = 5;
        }
    }
    // Matters for a remainder of 0, where a step of 1 would make the unsigned subtraction wrap.
    return std::min(step, remain);
}

// Picks the state that follows without changing anything. It expects cycles_done to include the
// work interval that has just ended. With a cycle_count of 4 the counts 1, 2 and 3 lead to Rest,
// while 4 leads to Idle, so no rest follows the last work interval.
VimoTimerState vimo_timer_calc_state(const VimoTimer* timer) {
    switch(timer->state) {
    case VimoTimerStateIdle:
        return VimoTimerStateWork;
    case VimoTimerStateWork:
        return timer->mode == VimoTimerModeInterval && timer->cycles_done < timer->config.cycle_count
                   ? VimoTimerStateRest
                   : VimoTimerStateIdle;
    case VimoTimerStateRest:
        return VimoTimerStateWork;
    }
    tavo_crash("Unknown timer state");
}

// The configuration is kept in range, so this fits; the product is still taken in 64 bits.
uint32_t vimo_timer_interval_s(const VimoTimer* timer) {
    // Rest is the starting assumption; the state must already be the new one, and Idle never gets
    // here.
    uint32_t minutes = timer->config.rest_time_mn;
    if(timer->state == VimoTimerStateWork) {
        minutes = timer->mode == VimoTimerModeInterval ? timer->config.work_time_mn : timer->config.time_mn;
    }
    return uint32_t(std::min<uint64_t>(uint64_t(minutes) * 60, UINT32_MAX));
}

// Moves to the next state and sets up its interval. A forced move comes from Start or Skip and
// begins counting at once; an unforced one comes from a countdown that ran out and begins only
// with autostart enabled, otherwise the interval is prepared and left waiting.
void vimo_timer_next_state(VimoTimer* timer, bool force) {
    TAVO_LOG_I(TAG, "Current state: %s", vimo_timer_state_name(timer->state));
    // Must come before the state is chosen, because vimo_timer_calc_state compares this count with
    // the configured one. Leaving Idle begins a new run at 0, and finishing a rest leaves the
    // count as it is.
    if(timer->state == VimoTimerStateIdle || timer->mode != VimoTimerModeInterval) {
        timer->cycles_done = 0;
    } else if(timer->state == VimoTimerStateWork) {
        timer->cycles_done++;
    }
    timer->state = vimo_timer_calc_state(timer);
    timer->next_state_forced = force;
    if(timer->state == VimoTimerStateIdle) {
        vimo_timer_stop_timer(timer);
        // The end of a run is reported by this event alone; no state change or tick follows it.
        vimo_timer_notify_interval_ended(timer, force);
        return;
    }
    // Set before the branch, so a waiting interval already holds its full length: 25 minutes give
    // 1500 s left and 0 elapsed.
    timer->time = {.elapsed_s = 0, .remain_s = vimo_timer_interval_s(timer)};
    if(timer->config.enable_autostart || force) {
        vimo_timer_start_timer(timer);
        vimo_timer_notify_state_changed(timer);
        vimo_timer_notify_tick(timer);
    } else {
        vimo_timer_stop_timer(timer);
        // Makes the toggle request do nothing until a Start arrives. That Start finds a state
        // other than Idle and so begins this prepared interval instead of choosing another.
        timer->waiting = true;
        vimo_timer_notify_interval_ended(timer, false);
    }
}

void vimo_timer_callback(void* context) {
    VimoTimer* timer = static_cast<VimoTimer*>(context);
    // Zero is reported by its own tick and stays for one more period before the state moves on:
    // outside demo mode, 300 s take 300 ticks to reach 0, and the 301st call ends the interval.
    if(timer->time.remain_s == 0) {
        vimo_timer_next_state(timer, false);
        return;
    }
    const uint32_t step = vimo_timer_calc_delta(timer);
    timer->time.remain_s -= step;
    timer->time.elapsed_s += step;
    vimo_timer_notify_tick(timer);
}

// Gives an infinite run a countdown of 300 s, whatever amount was asked for. Only the running mode
// changes; the configuration keeps its own, which the next Start takes up again.
void vimo_timer_infinite_to_simple(VimoTimer* timer) {
    timer->mode = VimoTimerModeSimple;
    timer->time = {.elapsed_s = 0, .remain_s = vimo_timer_infinite_to_simple_s};
    vimo_timer_start_timer(timer);
    vimo_timer_notify_mode_changed(timer);
    vimo_timer_notify_state_changed(timer);
    vimo_timer_notify_tick(timer);
}

// Up to the next whole multiple of the amount, or down to the one below, within 5:00..24:00:00.
void vimo_timer_apply_added_time(VimoTimer* timer, int32_t add_time_mn) {
    const int64_t increment = int64_t(add_time_mn) * 60;
    const int64_t remain = timer->time.remain_s;
    // Below five minutes the clamp would turn a decrease into an increase, for example from 200 s
    // to 300 s, so the request is dropped.
    if(increment < 0 && remain < vimo_timer_add_time_min_s) return;
    // The amount must not be 0, which the request handler ensures. The remainder takes the sign of
    // the time left, so it is never negative, even for a negative amount.
    const int64_t modulo = remain % increment;
    int64_t change = increment;
    // With 1390 s left and steps of 5 minutes the remainder is 190: adding gives 110 more and
    // lands on 1500, taking away removes 190 and lands on 1200. From exactly 1500 the whole step
    // applies, to 1800 or 1200.
    if(modulo != 0) change = increment > 0 ? increment - modulo : -modulo;
    timer->time.remain_s =
        uint32_t(std::clamp(remain + change, vimo_timer_add_time_min_s, vimo_timer_add_time_max_s));
    // Restarts the period, so the new value stays for a full second before it is counted down.
    vimo_timer_start_timer(timer);
    vimo_timer_notify_tick(timer);
    TAVO_LOG_I(TAG, "Interval override");
}

void vimo_timer_start_message_handler(VimoTimer* timer, const VimoTimerMessageData*) {
    TAVO_LOG_I(TAG, "Starting");
    // Taken from the configuration before anything else, since both the choice of the next state
    // and the interval's length depend on the mode.
    timer->mode = timer->config.mode;
    vimo_timer_notify_mode_changed(timer);
    // A paused or waiting interval goes on with the time it has; its length is not computed again.
    if(timer->state != VimoTimerStateIdle) {
        vimo_timer_start_timer(timer);
        vimo_timer_notify_state_changed(timer);
        vimo_timer_notify_tick(timer);
        TAVO_LOG_I(TAG, "Resumed");
        return;
    }
    // Forced, so the first interval runs even with autostart disabled.
    vimo_timer_next_state(timer, true);
    TAVO_LOG_I(TAG, "Started");
}

// Sends no event. The old time and cycle count remain readable until the next Start, which leaves
// Idle and resets both.
void vimo_timer_stop_message_handler(VimoTimer* timer, const VimoTimerMessageData*) {
    vimo_timer_stop_timer(timer);
    timer->state = VimoTimerStateIdle;
    TAVO_LOG_I(TAG, "Stopped");
}

// The pointers in a request's data belong to the requesting thread, which stays blocked until the
// handler is done; that keeps them valid here.
void vimo_timer_get_config_message_handler(VimoTimer* timer, const VimoTimerMessageData* data) {
    *data->config = timer->config;
}

// Does not touch the interval in progress: new lengths apply from the next interval and a new mode
// from the next Start. Autostart, demo mode and the cycle count are read from the configuration
// when needed, so they count at once.
void vimo_timer_set_config_message_handler(VimoTimer* timer, const VimoTimerMessageData* data) {
    timer->config = *data->new_config;
    vimo_timer_config_clamp(&timer->config);
}

void vimo_timer_get_state_message_handler(VimoTimer* timer, const VimoTimerMessageData* data) {
    *data->state = timer->state;
}

void vimo_timer_get_time_message_handler(VimoTimer* timer, const VimoTimerMessageData* data) {
    *data->time = timer->time;
}

void vimo_timer_get_cycles_message_handler(VimoTimer* timer, const VimoTimerMessageData* data) {
    *data->cycles = {.done_count = timer->cycles_done, .total_count = timer->config.cycle_count};
}

// The swap happens on the thread that makes the calls, so once the request has returned, the
// previous callback is not called again. A null callback turns the events off.
void vimo_timer_set_callback_message_handler(VimoTimer* timer, const VimoTimerMessageData* data) {
    timer->callback = data->callback_info->callback;
    timer->callback_context = data->callback_info->context;
}

void vimo_timer_add_time_message_handler(VimoTimer* timer, const VimoTimerMessageData* data) {
    // A paused or waiting interval keeps its time. Zero has to stop here because the amount is
    // later used as a divisor.
    if(!timer->timer_running || data->add_time_mn == 0) return;
    if(timer->mode == VimoTimerModeInfinite) {
        // There is no countdown to shorten in infinite mode, so a negative amount has no effect.
        if(data->add_time_mn > 0) vimo_timer_infinite_to_simple(timer);
        return;
    }
    vimo_timer_apply_added_time(timer, data->add_time_mn);
}

// Only a running or paused interval: while Idle or waiting for the next Start, a resume would
// start an interval nobody was shown, or leave Idle into a new run.
void vimo_timer_toggle_message_handler(VimoTimer* timer, const VimoTimerMessageData*) {
    if(timer->state == VimoTimerStateIdle || timer->waiting) return;
    if(timer->timer_running) {
        vimo_timer_stop_timer(timer);
        TAVO_LOG_I(TAG, "Paused");
    } else {
        vimo_timer_start_timer(timer);
        TAVO_LOG_I(TAG, "Resumed");
    }
}

void vimo_timer_skip_message_handler(VimoTimer* timer, const VimoTimerMessageData*) {
    // Skipping works only while counting; a paused or waiting interval stays where it is.
    if(timer->timer_running) vimo_timer_next_state(timer, true);
}

// Takes requests without waiting until the queue is empty, so the loop gets back to its timer.
void vimo_timer_message_queue_callback(void*, void* context) {
    VimoTimer* timer = static_cast<VimoTimer*>(context);
    VimoTimerMessage message;
    while(tavo_message_queue_get(timer->message_queue, &message, 0) == TavoStatusOk) {
        tavo_check(message.type < VimoTimerMessageTypeMax);
        vimo_timer_message_handlers[message.type](timer, &message.data);
        // Must come last: from here on the requester may free the lock and leave the scope that
        // the data points into.
        tavo_api_lock_unlock(message.lock);
    }
}

int32_t vimo_timer_thread(void* context) {
    VimoTimer* timer = static_cast<VimoTimer*>(context);
    timer->event_loop = tavo_event_loop_alloc();
    timer->timer =
        tavo_event_loop_timer_alloc(timer->event_loop, vimo_timer_callback, TavoEventLoopTimerTypePeriodic, timer);
    // One slot is enough, as each requester waits for its answer anyway and further ones block
    // while putting their message.
    timer->message_queue = tavo_message_queue_alloc(1, sizeof(VimoTimerMessage));
    timer->config = vimo_timer_config_default;
    tavo_event_loop_subscribe_message_queue(timer->event_loop, timer->message_queue, TavoEventLoopEventIn,
                                            vimo_timer_message_queue_callback, timer);
    // Releases vimo_timer_alloc only now that the queue, the loop timer and the default
    // configuration exist, so the first request finds them all.
    tavo_api_lock_unlock(timer->ready);
    // Returns once vimo_timer_free stops the loop. The queue is then unsubscribed and the timer
    // freed while the loop they are attached to still exists.
    tavo_event_loop_run(timer->event_loop);
    tavo_event_loop_unsubscribe(timer->event_loop, timer->message_queue);
    tavo_event_loop_timer_free(timer->timer);
    tavo_event_loop_free(timer->event_loop);
    tavo_message_queue_free(timer->message_queue);
    return 0;
}

// Turns a message into a blocking call: it returns after the engine's thread has run the handler.
// Each request brings its own lock, so callers on different threads cannot wake one another, and
// pointers to the caller's locals may be passed as data.
void vimo_timer_request(VimoTimer* timer, VimoTimerMessageType type, VimoTimerMessageData data) {
    tavo_check(timer);
    VimoTimerMessage message = {.type = type, .data = data, .lock = tavo_event_flag_alloc()};
    tavo_check(tavo_message_queue_put(timer->message_queue, &message, TavoWaitForever) == TavoStatusOk);
    tavo_api_lock_wait_unlock(message.lock);
    tavo_event_flag_free(message.lock);
}

} // namespace

// Indexed by the message type, so the order must match VimoTimerMessageType exactly.
const VimoTimerMessageHandler vimo_timer_message_handlers[VimoTimerMessageTypeMax] = {
    vimo_timer_start_message_handler,      vimo_timer_stop_message_handler,
    vimo_timer_get_config_message_handler, vimo_timer_set_config_message_handler,
    vimo_timer_get_state_message_handler,  vimo_timer_get_time_message_handler,
    vimo_timer_get_cycles_message_handler, vimo_timer_set_callback_message_handler,
    vimo_timer_add_time_message_handler,   vimo_timer_toggle_message_handler,
    vimo_timer_skip_message_handler,
};

VimoTimer* vimo_timer_alloc(void) {
    // The zeroed memory matters: the engine starts out not running, not waiting and without a
    // callback.
    VimoTimer* timer = static_cast<VimoTimer*>(calloc(1, sizeof(VimoTimer)));
    timer->ready = tavo_event_flag_alloc();
    timer->thread = tavo_thread_alloc_ex("VimoTimer", vimo_timer_stack_size, vimo_timer_thread, timer);
    tavo_thread_start(timer->thread);
    tavo_api_lock_wait_unlock(timer->ready);
    tavo_event_flag_free(timer->ready);
    timer->ready = nullptr;
    return timer;
}

// The thread frees its own loop, timer and queue before the join returns, and only then may the
// object go. No request may be pending or made from here on, since nobody would answer it.
void vimo_timer_free(VimoTimer* timer) {
    tavo_check(timer);
    tavo_event_loop_stop(timer->event_loop);
    tavo_check(tavo_thread_join(timer->thread));
    tavo_thread_free(timer->thread);
    free(timer);
}

void vimo_timer_start(VimoTimer* timer) {
    vimo_timer_request(timer, VimoTimerMessageTypeStart, {});
}

void vimo_timer_stop(VimoTimer* timer) {
    vimo_timer_request(timer, VimoTimerMessageTypeStop, {});
}

void vimo_timer_toggle(VimoTimer* timer) {
    vimo_timer_request(timer, VimoTimerMessageTypeToggle, {});
}

void vimo_timer_skip(VimoTimer* timer) {
    vimo_timer_request(timer, VimoTimerMessageTypeSkip, {});
}

void vimo_timer_add_time(VimoTimer* timer, int32_t time_mn) {
    vimo_timer_request(timer, VimoTimerMessageTypeAddTime, {.add_time_mn = time_mn});
}

void vimo_timer_get_config(VimoTimer* timer, VimoTimerConfig* config) {
    tavo_check(config);
    vimo_timer_request(timer, VimoTimerMessageTypeGetConfig, {.config = config});
}

// The caller's structure is read while the request blocks and copied, so it may be changed or
// dropped afterwards.
void vimo_timer_set_config(VimoTimer* timer, const VimoTimerConfig* config) {
    tavo_check(config && config->mode < VimoTimerModeMax);
    vimo_timer_request(timer, VimoTimerMessageTypeSetConfig, {.new_config = config});
}

VimoTimerState vimo_timer_get_state(VimoTimer* timer) {
    VimoTimerState state = VimoTimerStateIdle;
    vimo_timer_request(timer, VimoTimerMessageTypeGetState, {.state = &state});
    return state;
}

// The total comes from the current configuration, not from the one the run began with.
void vimo_timer_get_cycles(VimoTimer* timer, VimoTimerCycles* cycles) {
    tavo_check(cycles);
    vimo_timer_request(timer, VimoTimerMessageTypeGetCycles, {.cycles = cycles});
}

void vimo_timer_set_callback(VimoTimer* timer, VimoTimerCallback callback, void* context) {
    // May live on the stack, because the handler copies both fields before the request returns;
    // the context itself must outlive its registration.
    const VimoTimerCallbackInfo info = {.callback = callback, .context = context};
    vimo_timer_request(timer, VimoTimerMessageTypeSetCallback, {.callback_info = &info});
}
