// Init, memory, log, tick, timers, animations, colours, areas, lock and file system.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lv_private.h"

// Keeps the process-wide core of the library in file-level state: a tick source, a linked list of
// timers, a linked list of animations and a list of file drivers. Time drives it: lv_timer_handler
// compares each timer's last run with the tick and calls the due ones, and one of those timers
// steps the animations, which pass new values to user callbacks. Callbacks may change either list
// while it is walked, so flags record changes and the walks restart from the head. lv_init must
// run before an animation starts, because it creates the timer that animations pause and resume.
lv_global_t lv_global;

namespace {

bool initialized;
lv_log_print_g_cb_t log_cb;
lv_tick_get_cb_t tick_cb;
lv_delay_cb_t delay_cb;
uint32_t sys_time;

struct TimerState {
    lv_timer_t* head;
    // created and deleted are cleared before each walk of the list and set by lv_timer_create and
    // lv_timer_delete, so the walk can tell that its saved next pointer may be stale.
    bool created;
    bool deleted;
    bool already_running;
    // Milliseconds lv_timer_periodic_handler waits before its next full pass. Set to 0 to force a
    // pass on its next call.
    uint32_t until_next;
    uint32_t periodic_last_tick;
} timers;

struct AnimState {
    lv_anim_t* head;
    lv_timer_t* timer;
    // Flips on each animation pass. An animation whose own copy equals this value has already been
    // stepped in the current pass.
    bool run_round;
    // Set by anim_mark_list_change and cleared before each animation is stepped; once set, the
    // pointer being walked may refer to freed memory.
    bool list_changed;
} anims;

lv_fs_drv_t* fs_drivers;

}  // namespace

// ---- memory ----
void* lv_malloc(size_t size) {
    // malloc(0) is fatal on the runtime heap.
    return malloc(size == 0 ? 1 : size);
}

// Returns null on failure without touching memory. A zero-size request still clears the single
// byte that lv_malloc obtained.
void* lv_malloc_zeroed(size_t size) {
    void* p = lv_malloc(size);
    if(p != nullptr) memset(p, 0, size == 0 ? 1 : size);
    return p;
}

// A size of 0 is raised to 1, so this call never acts as a free. A null data pointer allocates
// afresh, which lv_event_list_add uses for its first entry.
void* lv_realloc(void* data, size_t new_size) {
    return realloc(data, new_size == 0 ? 1 : new_size);
}

void lv_free(void* data) {
    free(data);
}

void lv_mem_monitor(lv_mem_monitor_t* mon_p) {
    // Cleared first, so fields that lv_mem_monitor_core leaves alone read as zero.
    memset(mon_p, 0, sizeof(*mon_p));
    lv_mem_monitor_core(mon_p);
}

// ---- log ----
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) {
    log_cb = print_cb;
}

// Messages below the configured level, or logged with no callback set, are dropped before
// formatting. The text is cut at 159 characters, and the finished line at 255.
void lv_log_add(lv_log_level_t level, const char* file, int line, const char* func, const char* format, ...) {
    if(level < LV_LOG_LEVEL || log_cb == nullptr) return;
    static const char* const names[] = {"Trace", "Info", "Warn", "Error", "User"};
    char msg[160];
    va_list args;
    va_start(args, format);
    vsnprintf(msg, sizeof(msg), format, args);
    va_end(args);
    // Only the part after the last slash is printed, so "src/ui/a.cpp" becomes "a.cpp".
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    uint32_t t = lv_tick_get();
    char buf[256];
    // The tick is shown as seconds and milliseconds, so 12345 prints as 12.345. Levels past the
    // end of the table print as "User".
    snprintf(buf, sizeof(buf), "[%s]\t(%u.%03u)\t %s: %s \t(in %s line #%d)\n", names[level < 5 ? level : 4],
             (unsigned)(t / 1000), (unsigned)(t % 1000), func, msg, base, line);
    // buf lives on this stack frame, so a callback that keeps the text must copy it.
    log_cb(level, buf);
}

// ---- tick ----
void lv_tick_set_cb(lv_tick_get_cb_t cb) {
    tick_cb = cb;
}
void lv_delay_set_cb(lv_delay_cb_t cb) {
    delay_cb = cb;
}
void lv_tick_inc(uint32_t tick_period) {
    sys_time += tick_period;
}
// A registered callback replaces the internal counter entirely; lv_tick_inc then has no effect on
// the time returned here.
uint32_t lv_tick_get(void) {
    return tick_cb ? tick_cb() : sys_time;
}
uint32_t lv_tick_elaps(uint32_t prev_tick) {
    // Unsigned subtraction stays right across wraparound: from 0xFFFFFFF0 to 0x10 gives 32.
    // Compare times through this function rather than comparing raw ticks.
    return lv_tick_get() - prev_tick;
}
void lv_delay_ms(uint32_t ms) {
    if(delay_cb) {
        delay_cb(ms);
        return;
    }
    // Without a delay callback this spins and returns only after the tick has moved on by ms, so
    // something must advance the tick meanwhile.
    uint32_t start = lv_tick_get();
    while(lv_tick_elaps(start) < ms) {
    }
}

// ---- lock ----
void lv_lock(void) {
    lv_mutex_lock(&lv_global.lv_general_mutex);
}
void lv_unlock(void) {
    lv_mutex_unlock(&lv_global.lv_general_mutex);
}

// ---- init ----
void lv_init(void) {
    // Repeated calls do nothing, so the mutex and the animation timer are set up once.
    if(initialized) return;
    LV_ASSERT(lv_mutex_init(&lv_global.lv_general_mutex) == LV_RESULT_OK);
    lv_anim_core_init();
    lv_draw_sw_init();
    initialized = true;
}

bool lv_is_initialized(void) {
    return initialized;
}

// ---- colours and areas ----
uint8_t lv_color_format_get_bpp(lv_color_format_t cf) {
    switch(cf) {
        case LV_COLOR_FORMAT_I1: return 1;
        case LV_COLOR_FORMAT_I2: return 2;
        case LV_COLOR_FORMAT_I4: return 4;
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_A8:
        case LV_COLOR_FORMAT_I8: return 8;
        case LV_COLOR_FORMAT_RGB565: return 16;
        case LV_COLOR_FORMAT_RGB888: return 24;
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888:
        case LV_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: return 32;
        // Formats not listed give 0 bits, and therefore 0 bytes from lv_color_format_get_size.
        default: return 0;
    }
}
uint8_t lv_color_format_get_size(lv_color_format_t cf) {
    // Rounds up to whole bytes: 24 bits give 3, and 1, 2 or 4 bits all give 1, so this can't be
    // used to compute the row length of packed formats.
    return (lv_color_format_get_bpp(cf) + 7) >> 3;
}
lv_color_t lv_color_hex(uint32_t c) {
    // Input is 0xRRGGBB and the top byte is ignored. The struct starts with blue, so 0x112233 is
    // stored as 0x33, 0x22, 0x11.
    return lv_color_t{(uint8_t)(c & 0xFF), (uint8_t)((c >> 8) & 0xFF), (uint8_t)((c >> 16) & 0xFF)};
}
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) {
    return lv_color_t{b, g, r};
}
lv_color_t lv_color_white(void) {
    return lv_color_make(0xFF, 0xFF, 0xFF);
}
lv_color_t lv_color_black(void) {
    return lv_color_make(0, 0, 0);
}
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) {
    // mix is the weight of the first colour: 255 yields c1, 0 yields c2. For channels 200 and 100
    // with mix 128, (200 * 128 + 100 * 127) / 255 = 150.
    auto ch = [mix](uint32_t a, uint32_t b) { return (uint8_t)LV_UDIV255(a * mix + b * (255U - mix)); };
    return lv_color_t{ch(c1.blue, c2.blue), ch(c1.green, c2.green), ch(c1.red, c2.red)};
}
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl) {
    // lvl is the share of black: 0 leaves the colour as it is, 255 gives pure black.
    // lv_color_lighten does the same with white.
    return lv_color_mix(lv_color_black(), c, lvl);
}
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t lvl) {
    return lv_color_mix(lv_color_white(), c, lvl);
}
uint8_t lv_color_luminance(lv_color_t c) {
    // The weights add up to 256, so the shift by 8 normalises the sum and white gives exactly 255.
    return (uint8_t)((c.red * 77 + c.green * 151 + c.blue * 28) >> 8);
}
bool lv_color_eq(lv_color_t c1, lv_color_t c2) {
    return c1.red == c2.red && c1.green == c2.green && c1.blue == c2.blue;
}
uint32_t lv_color_to_u32(lv_color_t c) {
    // The result is 0xAARRGGBB with alpha forced to opaque.
    return 0xFF000000u | ((uint32_t)c.red << 16) | ((uint32_t)c.green << 8) | c.blue;
}

void lv_area_set(lv_area_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    *a = lv_area_t{x1, y1, x2, y2};
}
int32_t lv_area_get_width(const lv_area_t* a) {
    // Both corners belong to the area, so x1 = 10 and x2 = 19 is 10 wide. An x2 one less than x1
    // means a width of 0.
    return a->x2 - a->x1 + 1;
}
int32_t lv_area_get_height(const lv_area_t* a) {
    return a->y2 - a->y1 + 1;
}
bool lv_area_intersect(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2) {
    // Built in a local first, so res may be the same object as a1 or a2. res is written even when
    // the areas don't overlap; it then holds inverted corners, and only the return value tells.
    lv_area_t r{LV_MAX(a1->x1, a2->x1), LV_MAX(a1->y1, a2->y1), LV_MIN(a1->x2, a2->x2), LV_MIN(a1->y2, a2->y2)};
    *res = r;
    return r.x1 <= r.x2 && r.y1 <= r.y2;
}
// Gives the smallest rectangle holding both, including any gap between them. res may alias an
// input here too.
void lv_area_join(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2) {
    lv_area_t r{LV_MIN(a1->x1, a2->x1), LV_MIN(a1->y1, a2->y1), LV_MAX(a1->x2, a2->x2), LV_MAX(a1->y2, a2->y2)};
    *res = r;
}
bool lv_area_is_in(const lv_area_t* ain, const lv_area_t* aholder, int32_t radius) {
    LV_UNUSED(radius);
    return ain->x1 >= aholder->x1 && ain->y1 >= aholder->y1 && ain->x2 <= aholder->x2 && ain->y2 <= aholder->y2;
}
void lv_area_move(lv_area_t* a, int32_t dx, int32_t dy) {
    a->x1 += dx;
    a->x2 += dx;
    a->y1 += dy;
    a->y2 += dy;
}

// Maps x linearly from one range to another, clamping outside the input range. Either range may
// run backwards: x = 5 from 0..10 to 100..0 gives 5 * -100 / 10 + 100 = 50.
int32_t lv_map(int32_t x, int32_t min_in, int32_t max_in, int32_t min_out, int32_t max_out) {
    // These four checks clamp for rising and falling input ranges. They also catch an empty range,
    // where x at or above it gives max_out and x below it gives min_out, so the division below
    // never sees zero.
    if(max_in >= min_in && x >= max_in) return max_out;
    if(max_in >= min_in && x <= min_in) return min_out;
    if(max_in <= min_in && x <= max_in) return max_out;
    if(max_in <= min_in && x >= min_in) return min_out;
    int64_t delta_in = (int64_t)max_in - min_in;
    int64_t delta_out = (int64_t)max_out - min_out;
    return (int32_t)(((int64_t)x - min_in) * delta_out / delta_in + min_out);
}

// ---- timers ----
lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data) {
    auto* t = (lv_timer_t*)lv_malloc_zeroed(sizeof(lv_timer_t));
    LV_ASSERT_NULL(t);
    t->period = period;
    t->timer_cb = timer_xcb;
    t->user_data = user_data;
    // A negative count means no limit, since only positive counts are decremented and only 0 ends
    // a timer.
    t->repeat_count = -1;
    t->auto_delete = 1;
    // Counting starts now, so the first run comes one full period after creation unless
    // lv_timer_ready is called.
    t->last_run = lv_tick_get();
    // New timers go to the head, so within a pass the newest is checked first.
    t->_next = timers.head;
    timers.head = t;
    timers.created = true;
    timers.until_next = 0;
    return t;
}

// Looks the timer up by address and does nothing if it isn't listed. The timer is freed here, so
// the caller's pointer is dead afterwards.
void lv_timer_delete(lv_timer_t* timer) {
    for(lv_timer_t** p = &timers.head; *p; p = &(*p)->_next) {
        if(*p == timer) {
            *p = timer->_next;
            timers.deleted = true;
            lv_free(timer);
            return;
        }
    }
}

void lv_timer_pause(lv_timer_t* timer) {
    timer->paused = 1;
}
void lv_timer_resume(lv_timer_t* timer) {
    timer->paused = 0;
    // The cached wait was computed while this timer was left out and may be far too long, so it is
    // dropped.
    timers.until_next = 0;
}
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb) {
    timer->timer_cb = timer_cb;
}
void lv_timer_set_period(lv_timer_t* timer, uint32_t period) {
    timer->period = period;
}
void lv_timer_ready(lv_timer_t* timer) {
    // Backdates the last run to just over one period ago, so the timer counts as due. A paused
    // timer still won't run until it is resumed.
    timer->last_run = lv_tick_get() - timer->period - 1;
    timers.until_next = 0;
}
void lv_timer_reset(lv_timer_t* timer) {
    timer->last_run = lv_tick_get();
}
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) {
    timer->repeat_count = repeat_count;
}
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete) {
    timer->auto_delete = auto_delete;
}
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data) {
    timer->user_data = user_data;
}
void* lv_timer_get_user_data(lv_timer_t* timer) {
    return timer->user_data;
}
bool lv_timer_get_paused(lv_timer_t* timer) {
    return timer->paused;
}

// Returns 0 once the period has passed, which also avoids an unsigned underflow: a period of 30
// with 12 elapsed leaves 18, and with 45 elapsed leaves 0.
static uint32_t timer_remaining(const lv_timer_t* t) {
    uint32_t elp = lv_tick_elaps(t->last_run);
    return elp >= t->period ? 0 : t->period - elp;
}

// Runs the timer if it is due and retires it when its count reaches 0. The result is true when it
// was due, which tells lv_timer_handler that a callback may have changed the list.
static bool timer_exec(lv_timer_t* t) {
    if(t->paused) return false;
    bool exec = false;
    if(timer_remaining(t) == 0) {
        // The count drops before the callback so a timer deleted inside it still ends.
        int32_t original = t->repeat_count;
        if(t->repeat_count > 0) t->repeat_count--;
        // Set before the callback, so the period is measured from start to start and a callback
        // may override it with lv_timer_ready.
        t->last_run = lv_tick_get();
        // A count that was already 0 runs no callback; the timer only goes on to be retired below.
        if(t->timer_cb && original != 0) t->timer_cb(t);
        exec = true;
    }
    // If anything was deleted, t itself may be freed, so it isn't read. A surviving timer with
    // count 0 is retired when the handler walks the list again.
    if(!timers.deleted && t->repeat_count == 0) {
        if(t->auto_delete)
            lv_timer_delete(t);
        else
            t->paused = 1;
    }
    return exec;
}

uint32_t lv_timer_handler(void) {
    // A callback that calls the handler again gets 1 back at once instead of starting a nested
    // walk.
    if(timers.already_running) return 1;
    timers.already_running = true;
    // The general lock is held for the whole pass, callbacks included, so a slow callback delays
    // other threads waiting in lv_lock.
    lv_lock();
    lv_timer_t* act;
    do {
        timers.deleted = false;
        timers.created = false;
        act = timers.head;
        while(act) {
            lv_timer_t* next = act->_next;
            // After a run that changed the list, next may be freed or new timers missed. Breaking
            // with act non-null makes the outer loop start again from the head; timers that have
            // just run are normally no longer due, so they are passed over.
            if(timer_exec(act) && (timers.created || timers.deleted)) break;
            act = next;
        }
    } while(act);
    // Stays at the maximum when every timer is paused or none exist; otherwise it becomes the
    // shortest remaining wait.
    uint32_t next_ms = 0xFFFFFFFFu;
    for(lv_timer_t* t = timers.head; t; t = t->_next) {
        if(!t->paused) next_ms = LV_MIN(next_ms, timer_remaining(t));
    }
    timers.until_next = next_ms;
    lv_unlock();
    timers.already_running = false;
    return next_ms;
}

void lv_timer_periodic_handler(void) {
    if(lv_tick_elaps(timers.periodic_last_tick) >= timers.until_next) {
        lv_timer_handler();
        timers.periodic_last_tick = lv_tick_get();
    }
}

// ---- animations ----
static void anim_mark_list_change() {
    anims.list_changed = true;
    if(anims.head == nullptr)
        lv_timer_pause(anims.timer);
    else
        lv_timer_resume(anims.timer);
}

static void anim_exec(lv_anim_t* a, int32_t v) {
    a->current_value = v;
    if(a->exec_cb) a->exec_cb(a->var, v);
    if(a->custom_exec_cb) a->custom_exec_cb(a, v);
}

static void anim_remove(lv_anim_t* a) {
    for(lv_anim_t** p = &anims.head; *p; p = &(*p)->_next) {
        if(*p == a) {
            *p = a->_next;
            return;
        }
    }
}

// Called when a leg reaches its end: it either finishes and frees the animation or rewinds it for
// the next leg. After the first case the pointer is dead, and list_changed is set to say so.
static void anim_completed(lv_anim_t* a) {
    // Only forward legs count. With a repeat count of 1 and playback, the forward leg brings it to
    // 0, the reverse leg still runs, and the end of that one finishes the animation.
    if(!a->playback_now && a->repeat_cnt > 0 && a->repeat_cnt != LV_ANIM_REPEAT_INFINITE) a->repeat_cnt--;
    if(a->repeat_cnt == 0 && (a->playback_duration == 0 || a->playback_now)) {
        // Removed first so the completed callback sees the animation as gone.
        anim_remove(a);
        anim_mark_list_change();
        if(a->completed_cb) a->completed_cb(a);
        if(a->deleted_cb) a->deleted_cb(a);
        lv_free(a);
        return;
    }
    // Negative time is a delay still to be waited out: a repeat_delay of 200 starts the next leg
    // at -200. Time overshot in the finished leg is discarded.
    a->act_time = -(int32_t)a->repeat_delay;
    if(a->playback_duration != 0) {
        if(!a->playback_now) a->act_time = -(int32_t)a->playback_delay;
        a->playback_now = !a->playback_now;
        // Reversing swaps both the end values and the two durations, so the path functions need no
        // notion of direction. The next reversal swaps them back.
        int32_t tmp = a->start_value;
        a->start_value = a->end_value;
        a->end_value = tmp;
        tmp = a->duration;
        a->duration = (int32_t)a->playback_duration;
        a->playback_duration = (uint32_t)tmp;
    }
}

// Steps each animation once per pass: adds the elapsed time, fires the start callback when the
// delay ends, applies a changed value and handles the end of a leg.
static void anim_timer_cb(lv_timer_t*) {
    anims.run_round = !anims.run_round;
    lv_anim_t* a = anims.head;
    while(a) {
        anims.list_changed = false;
        if(a->run_round != anims.run_round) {
            a->run_round = anims.run_round;
            uint32_t elaps = lv_tick_elaps(a->last_timer_run);
            a->last_timer_run = lv_tick_get();
            a->act_time += (int32_t)elaps;
            if(!a->start_cb_called && a->act_time >= 0) {
                // Without early_apply, the relative offset is read only when the delay is over, so
                // it reflects the value at that moment. With early_apply, lv_anim_start has
                // already added it.
                if(!a->early_apply && a->get_value_cb) {
                    int32_t shift = a->get_value_cb(a);
                    a->start_value += shift;
                    a->end_value += shift;
                }
                if(a->start_cb) a->start_cb(a);
                a->start_cb_called = 1;
            }
            if(!anims.list_changed && a->act_time >= 0) {
                int32_t original = a->act_time;
                // Path callbacks see a time no later than the duration, so a late tick lands on
                // the end value: 530 ms into a 500 ms animation is evaluated at 500. The real time
                // is put back afterwards.
                if(a->act_time > a->duration) a->act_time = a->duration;
                int32_t v = a->path_cb ? a->path_cb(a) : lv_anim_path_linear(a);
                a->act_time = original;
                // Unchanged values are not sent again, which spares the user callback when a slow
                // animation moves less than one unit per pass.
                if(v != a->current_value) anim_exec(a, v);
                if(!anims.list_changed && a->act_time >= a->duration) anim_completed(a);
            }
        }
        // A callback that changed the list invalidates `a`: start over, done ones are skipped.
        a = anims.list_changed ? anims.head : a->_next;
    }
}

void lv_anim_core_init(void) {
    anims.timer = lv_timer_create(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr);
    // Stays paused until the first lv_anim_start, so an idle program has no animation timer to
    // wake for.
    lv_timer_pause(anims.timer);
}

void lv_anim_init(lv_anim_t* a) {
    // Clears everything, so call this before any setter. The defaults run 0 to 100 in 500 ms,
    // once, applying the start value immediately.
    memset(a, 0, sizeof(*a));
    a->duration = 500;
    a->start_value = 0;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
    a->early_apply = 1;
}
void lv_anim_set_var(lv_anim_t* a, void* var) { a->var = var; }
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb) { a->exec_cb = exec_cb; }
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb) { a->custom_exec_cb = exec_cb; }
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration) { a->duration = (int32_t)duration; }
void lv_anim_set_time(lv_anim_t* a, uint32_t duration) { a->duration = (int32_t)duration; }
// The delay is stored as negative elapsed time; the animation begins when act_time climbs to 0.
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) { a->act_time = -(int32_t)delay; }
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
    a->start_value = start;
    a->current_value = INT32_MIN;
    a->end_value = end;
}
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb) { a->path_cb = path_cb; }
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb) { a->start_cb = start_cb; }
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb) { a->completed_cb = completed_cb; }
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb) { a->deleted_cb = deleted_cb; }
void lv_anim_set_get_value_cb(lv_anim_t* a, lv_anim_get_value_cb_t cb) { a->get_value_cb = cb; }
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t d) { a->playback_duration = d; }
void lv_anim_set_playback_time(lv_anim_t* a, uint32_t d) { a->playback_duration = d; }
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t d) { a->playback_delay = d; }
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt) { a->repeat_cnt = cnt; }
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t d) { a->repeat_delay = d; }
void lv_anim_set_early_apply(lv_anim_t* a, bool en) { a->early_apply = en; }
void lv_anim_set_user_data(lv_anim_t* a, void* user_data) { a->user_data = user_data; }
void* lv_anim_get_user_data(const lv_anim_t* a) { return a->user_data; }
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    a->parameter.bezier3 = lv_anim_bezier3_para_t{x1, y1, x2, y2};
}

lv_anim_t* lv_anim_start(const lv_anim_t* a) {
    // Starting replaces a running animation with the same target and callback, so two can't fight
    // over one value. Animations that use only custom_exec_cb are not replaced.
    if(a->exec_cb != nullptr) lv_anim_delete(a->var, a->exec_cb);
    auto* n = (lv_anim_t*)lv_malloc(sizeof(lv_anim_t));
    LV_ASSERT_NULL(n);
    *n = *a;
    // The template is copied, so it may live on the caller's stack. If it names itself as the
    // target, that pointer must follow the copy.
    if(a->var == a) n->var = n;
    // Matching the current round keeps an animation started inside a callback from being stepped
    // in that same pass.
    n->run_round = anims.run_round;
    n->last_timer_run = lv_tick_get();
    n->start_cb_called = 0;
    n->playback_now = 0;
    // A marker unlikely to equal a computed value, so the first step isn't skipped as unchanged.
    n->current_value = INT32_MIN;
    // Applies the start value now, even if a delay follows. The new animation is not in the list
    // yet, so lv_anim_delete and lv_anim_get can't find it from within these callbacks.
    if(n->early_apply) {
        if(n->get_value_cb) {
            int32_t shift = n->get_value_cb(n);
            n->start_value += shift;
            n->end_value += shift;
        }
        anim_exec(n, n->start_value);
    }
    n->_next = anims.head;
    anims.head = n;
    anim_mark_list_change();
    return n;
}

// A null var or a null exec_cb matches anything, so passing null for both removes every animation.
// deleted_cb runs for each match after it is unlinked and before it is freed; completed_cb is not
// called.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb) {
    bool deleted = false;
    lv_anim_t** p = &anims.head;
    while(*p) {
        lv_anim_t* a = *p;
        if((a->var == var || var == nullptr) && (a->exec_cb == exec_cb || exec_cb == nullptr)) {
            *p = a->_next;
            if(a->deleted_cb) a->deleted_cb(a);
            lv_free(a);
            deleted = true;
            anim_mark_list_change();
        } else {
            p = &a->_next;
        }
    }
    return deleted;
}

void lv_anim_delete_all(void) {
    while(anims.head) {
        lv_anim_t* a = anims.head;
        anims.head = a->_next;
        lv_free(a);
    }
    anim_mark_list_change();
}

lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
    for(lv_anim_t* a = anims.head; a; a = a->_next) {
        // Here only exec_cb can be a wildcard; a null var matches just animations whose var is
        // null.
        if(a->var == var && (a->exec_cb == exec_cb || exec_cb == nullptr)) return a;
    }
    return nullptr;
}

// Counts the whole list, including animations still waiting out a delay.
uint16_t lv_anim_count_running(void) {
    uint16_t n = 0;
    for(lv_anim_t* a = anims.head; a; a = a->_next) n++;
    return n;
}

// Turns progress on the 0 to 1024 scale into a value. For 0 to 100 at step 256 this is 25600 /
// 1024 = 25. The 64-bit product keeps wide value ranges from overflowing.
static int32_t anim_apply_step(const lv_anim_t* a, int32_t step) {
    int64_t v = (int64_t)step * ((int64_t)a->end_value - a->start_value);
    return (int32_t)((v >> LV_BEZIER_VAL_SHIFT) + a->start_value);
}

static int32_t anim_bezier(const lv_anim_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    int32_t t = lv_map(a->act_time, 0, a->duration, 0, LV_BEZIER_VAL_MAX);
    return anim_apply_step(a, lv_cubic_bezier(t, x1, y1, x2, y2));
}

int32_t lv_anim_path_linear(const lv_anim_t* a) {
    // 125 ms of 500 maps to 256, a quarter of the scale. A duration of 0 maps straight to the end,
    // because lv_map clamps before dividing.
    return anim_apply_step(a, lv_map(a->act_time, 0, a->duration, 0, LV_BEZIER_VAL_MAX));
}
int32_t lv_anim_path_ease_in(const lv_anim_t* a) {
    return anim_bezier(a, LV_BEZIER_VAL_FLOAT(0.42), 0, LV_BEZIER_VAL_MAX, LV_BEZIER_VAL_MAX);
}
int32_t lv_anim_path_ease_out(const lv_anim_t* a) {
    return anim_bezier(a, 0, 0, LV_BEZIER_VAL_FLOAT(0.58), LV_BEZIER_VAL_MAX);
}
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) {
    return anim_bezier(a, LV_BEZIER_VAL_FLOAT(0.42), 0, LV_BEZIER_VAL_FLOAT(0.58), LV_BEZIER_VAL_MAX);
}
int32_t lv_anim_path_step(const lv_anim_t* a) {
    return a->act_time >= a->duration ? a->end_value : a->start_value;
}
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a) {
    const lv_anim_bezier3_para_t& p = a->parameter.bezier3;
    return anim_bezier(a, p.x1, p.y1, p.x2, p.y2);
}

// Curve from (0,0) to (1024,1024) with control points (x1,y1) and (x2,y2): y at the given x.
int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    if(x <= 0) return 0;
    if(x >= LV_BEZIER_VAL_MAX) return LV_BEZIER_VAL_MAX;
    const double m = LV_BEZIER_VAL_MAX;
    auto coord = [](double t, double p1, double p2) {
        double u = 1.0 - t;
        return 3.0 * u * u * t * p1 + 3.0 * u * t * t * p2 + t * t * t;
    };
    double tx = x / m, px1 = x1 / m, px2 = x2 / m;
    double lo = 0.0, hi = 1.0, t = tx;
    // The curve gives x and y as functions of t, so t is found by bisection: each round halves the
    // interval around the point where the curve's x equals tx. This needs x to rise with t, which
    // holds when x1 and x2 lie within 0 to 1024. y1 and y2 may go outside it to overshoot.
    for(int i = 0; i < 40; i++) {
        t = (lo + hi) / 2.0;
        if(coord(t, px1, px2) < tx)
            lo = t;
        else
            hi = t;
    }
    return (int32_t)std::lround(coord(t, y1 / m, y2 / m) * m);
}

// ---- file system ----
void lv_fs_drv_init(lv_fs_drv_t* drv) {
    memset(drv, 0, sizeof(*drv));
}

void lv_fs_drv_register(lv_fs_drv_t* drv) {
    // The driver object itself is linked, not copied, so it must stay alive and be registered only
    // once. A later driver with the same letter hides an earlier one.
    drv->_next = fs_drivers;
    fs_drivers = drv;
}

lv_fs_drv_t* lv_fs_get_drv(char letter) {
    for(lv_fs_drv_t* d = fs_drivers; d; d = d->_next) {
        if(d->letter == letter) return d;
    }
    return nullptr;
}

lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode) {
    // Cleared before any check, so after a failed open the file has no driver and lv_fs_close
    // reports an invalid parameter.
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    if(path == nullptr) return LV_FS_RES_INV_PARAM;
    char letter = LV_FS_DEFAULT_DRIVE_LETTER;
    // A single character before a colon picks the driver and is stripped: "S:img/a.bin" opens
    // "img/a.bin" on drive S. Other paths go whole to the default drive.
    if(path[0] != '\0' && path[1] == ':') {
        letter = path[0];
        path += 2;
    }
    lv_fs_drv_t* drv = lv_fs_get_drv(letter);
    if(drv == nullptr) return LV_FS_RES_NOT_EX;
    if(drv->ready_cb && !drv->ready_cb(drv)) return LV_FS_RES_HW_ERR;
    if(drv->open_cb == nullptr) return LV_FS_RES_NOT_IMP;
    void* fd = drv->open_cb(drv, path, mode);
    if(fd == nullptr) return LV_FS_RES_UNKNOWN;
    file_p->file_d = fd;
    file_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p) {
    if(file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t res = file_p->drv->close_cb ? file_p->drv->close_cb(file_p->drv, file_p->file_d) : LV_FS_RES_NOT_IMP;
    // The handle is cleared even when closing fails or isn't implemented, so a second close is
    // rejected rather than reaching the driver again.
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br) {
    uint32_t dummy = 0;
    // Callers may pass null for br. The driver still gets a valid pointer, and the count starts at
    // 0 for a driver that fails before setting it.
    if(br == nullptr) br = &dummy;
    *br = 0;
    if(file_p->drv == nullptr || file_p->drv->read_cb == nullptr) return LV_FS_RES_NOT_IMP;
    lv_fs_res_t res = file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, br);
    // A driver reporting more than was asked for is capped, so callers can rely on the count
    // staying within their buffer size.
    if(*br > btr) *br = btr;
    return res;
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence) {
    if(file_p->drv == nullptr || file_p->drv->seek_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos) {
    if(file_p->drv == nullptr || file_p->drv->tell_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

// ---- event lists ----
void lv_event_list_add(lv_event_list_t* list, lv_event_cb_t cb, lv_event_code_t filter, void* user_data,
                       lv_event_dsc_t** out) {
    auto* dsc = (lv_event_dsc_t*)lv_malloc(sizeof(lv_event_dsc_t));
    LV_ASSERT_NULL(dsc);
    *dsc = lv_event_dsc_t{cb, user_data, (uint32_t)filter};
    // Only the pointer array is reallocated. Each descriptor has its own allocation, so the
    // address returned through out stays valid as the list grows.
    auto** arr = (lv_event_dsc_t**)lv_realloc(list->dsc, sizeof(lv_event_dsc_t*) * (list->cnt + 1));
    LV_ASSERT_NULL(arr);
    arr[list->cnt++] = dsc;
    list->dsc = arr;
    if(out) *out = dsc;
}

// Removes only the first handler with this callback, whatever its filter or user data. The rest
// move down one place and keep their order.
bool lv_event_list_remove(lv_event_list_t* list, lv_event_cb_t cb) {
    for(uint32_t i = 0; i < list->cnt; i++) {
        if(list->dsc[i]->cb == cb) {
            lv_free(list->dsc[i]);
            memmove(&list->dsc[i], &list->dsc[i + 1], sizeof(lv_event_dsc_t*) * (list->cnt - i - 1));
            list->cnt--;
            return true;
        }
    }
    return false;
}

void lv_event_list_free(lv_event_list_t* list) {
    for(uint32_t i = 0; i < list->cnt; i++) lv_free(list->dsc[i]);
    lv_free(list->dsc);
    list->dsc = nullptr;
    list->cnt = 0;
}

// Calls matching handlers in the order they were added. Each call serves one kind: those
// registered with the preprocess bit or those without it, so the sender needs two calls to reach
// both.
lv_result_t lv_event_list_send(lv_event_list_t* list, lv_event_t* e, bool preprocess) {
    for(uint32_t i = 0; i < list->cnt; i++) {
        lv_event_dsc_t* dsc = list->dsc[i];
        bool pre = (dsc->filter & LV_EVENT_PREPROCESS) != 0;
        uint32_t filter = dsc->filter & ~(uint32_t)LV_EVENT_PREPROCESS;
        if(pre != preprocess) continue;
        if(filter != LV_EVENT_ALL && filter != (uint32_t)e->code) continue;
        e->user_data = dsc->user_data;
        dsc->cb(e);
        // Checked before the list is touched again, because the list may have gone away along with
        // the deleted object.
        if(e->deleted) return LV_RESULT_INVALID;
        if(e->stop_processing) return LV_RESULT_OK;
        // The callback may have removed handlers; stop when the list shrank under us.
        if(i >= list->cnt) break;
    }
    return LV_RESULT_OK;
}

lv_event_code_t lv_event_get_code(lv_event_t* e) {
    return (lv_event_code_t)(e->code & ~LV_EVENT_PREPROCESS);
}
void* lv_event_get_target(lv_event_t* e) { return e->original_target; }
void* lv_event_get_current_target(lv_event_t* e) { return e->current_target; }
lv_obj_t* lv_event_get_target_obj(lv_event_t* e) { return (lv_obj_t*)e->original_target; }
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e) { return (lv_obj_t*)e->current_target; }
void* lv_event_get_param(lv_event_t* e) { return e->param; }
void* lv_event_get_user_data(lv_event_t* e) { return e->user_data; }
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e) {
    return e->code == LV_EVENT_SCROLL_BEGIN ? (lv_anim_t*)e->param : nullptr;
}
lv_layer_t* lv_event_get_layer(lv_event_t* e) {
    // Relies on the draw event codes being contiguous in the enum, from DRAW_MAIN_BEGIN to
    // DRAW_POST_END. For other codes param is something else, so null is returned.
    bool draw = e->code >= LV_EVENT_DRAW_MAIN_BEGIN && e->code <= LV_EVENT_DRAW_POST_END;
    return draw ? (lv_layer_t*)e->param : nullptr;
}
void lv_event_stop_processing(lv_event_t* e) { e->stop_processing = 1; }
void lv_event_stop_bubbling(lv_event_t* e) { e->stop_bubbling = 1; }
