// The Lottie service: requests arrive one at a time on a one-slot queue; each task renders on
// its own loop timer, so a slow vector frame holds up only this thread.
#include "lottie_i.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "memmgr.h"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"

#define TAG "LottieSrv"

namespace {

// A frame's render and hand-off that take longer end the animation: the document is too heavy
// for this device, and every render holds up the service's other tasks and requests.
constexpr uint32_t lottie_frame_budget_ms = 200;

// Serves both timers of a task: the one-shot draws the first frame after a start, the periodic one
// the rest. Position follows the time that really passed, not the number of calls, so a late timer
// skips frames instead of slowing the animation.
void lottie_task_render(void* context) {
    LottieServiceTask* task = static_cast<LottieServiceTask*>(context);
    const uint32_t now = tavo_get_tick();
    // Unsigned subtraction stays right when the tick counter wraps between two frames.
    const uint32_t elapsed = now - task->last_frame_time;
    task->last_frame_time = now;
    task->current_frame = lottie_service_next_frame(task->current_frame, elapsed, task->fps, task->max_frame);
    // The fraction stays in current_frame and only the drawn frame is rounded. At 30 fps, 33 ms
    // advance by 0.99: frame 1 is drawn, and the missing 0.01 does not add up to drift.
    task->tvg_anim->frame(std::round(task->current_frame));
    task->tvg_canvas->update();
    task->tvg_canvas->draw(true);
    // Drawing may still be under way until sync returns, so the buffer is handed over after it.
    task->tvg_canvas->sync();
    task->callback(task->canvas_buf, task->callback_context);
    const uint32_t took = tavo_get_tick() - now;
    if(took > lottie_frame_budget_ms) {
        TAVO_LOG_E(TAG, "A frame took %lu ms, over its %lu ms: animation stopped", (unsigned long)took,
                   (unsigned long)lottie_frame_budget_ms);
        // Only the periodic timer stops; the source stays loaded, and the next start request arms
        // the timer again.
        tavo_event_loop_timer_stop(task->timer);
    }
}

// Builds a task without a source: calloc leaves loaded false and canvas_buf null, so start and
// get_info refuse until a source is set. The new task goes back through message.result, typed as a
// task pointer for this request alone.
bool lottie_handle_alloc(LottieService* service, LottieServiceMessage& message) {
    LottieServiceTask* task = static_cast<LottieServiceTask*>(calloc(1, sizeof(LottieServiceTask)));
    task->owner = service;
    task->callback = message.request.alloc.callback;
    task->callback_context = message.request.alloc.callback_context;
    task->timer = tavo_event_loop_timer_alloc(service->event_loop, lottie_task_render, TavoEventLoopTimerTypePeriodic,
                                              task);
    task->first_frame_timer =
        tavo_event_loop_timer_alloc(service->event_loop, lottie_task_render, TavoEventLoopTimerTypeOnce, task);
    // The task is raw calloc memory whose destructors never run, so it holds released pointers
    // that lottie_handle_free deletes by hand.
    task->tvg_anim = tvg::LottieAnimation::gen().release();
    task->tvg_canvas = tvg::SwCanvas::gen().release();
    tavo_check(task->tvg_anim && task->tvg_canvas);
    task->tvg_paint = task->tvg_anim->picture();
    // Pushed once: every later source loads into the same picture.
    tavo_check(task->tvg_canvas->push(tvg::cast(task->tvg_paint)) == tvg::Result::Success);
    *static_cast<LottieServiceTask**>(message.result) = task;
    return true;
}

bool lottie_handle_free(LottieService*, LottieServiceMessage& message) {
    LottieServiceTask* task = message.request.task.task;
    tavo_check(task->owner);
    // The timers go first, so that no render can meet a half-freed task. The canvas draws into
    // canvas_buf and therefore goes before the buffer.
    tavo_event_loop_timer_free(task->timer);
    tavo_event_loop_timer_free(task->first_frame_timer);
    delete task->tvg_canvas;
    delete task->tvg_anim;
    free(task->canvas_buf);
    free(task);
    return true;
}

// The frame count, duration and size a task can play: rlottie's documents may be long or
// large, and a zero duration would give an endless 0 ms timer.
bool lottie_source_playable(float frames, float duration, float width, float height) {
    if(!std::isfinite(frames) || !std::isfinite(duration) || frames < 1 || duration <= 0) return false;
    // Written as a negated "all in range" so that a NaN side, for which every comparison is false,
    // is refused too.
    if(!(width >= 1 && height >= 1 && width <= lottie_service_max_side && height <= lottie_service_max_side))
        return false;
    // The byte limit is tighter than the side limit: 256x256 and 512x128 both need 262144 bytes
    // and just fit, while 512x512 needs 1048576 and is refused.
    return size_t(width) * size_t(height) * 4 <= lottie_service_max_canvas_bytes;
}

// The picture holds a document the task cannot play: no source until the next one.
void lottie_task_unload(LottieServiceTask* task) {
    tavo_event_loop_timer_stop(task->timer);
    tavo_event_loop_timer_stop(task->first_frame_timer);
    task->loaded = false;
}

bool lottie_handle_set_source(LottieService*, LottieServiceMessage& message) {
    LottieServiceTask* task = message.request.task.task;
    const char* path = message.request.task.file_path;
    float width = 0, height = 0;
    if(task->tvg_paint->load(path) != tvg::Result::Success ||
       task->tvg_paint->size(&width, &height) != tvg::Result::Success) {
        TAVO_LOG_E(TAG, "Failed to load %s", path);
        return false;
    }
    const float frames = task->tvg_anim->totalFrame();
    const float duration = task->tvg_anim->duration();
    if(!lottie_source_playable(frames, duration, width, height)) {
        TAVO_LOG_E(TAG, "Unsupported animation %s: %.0fx%.0f, %.1f frames in %.3f s", path, double(width),
                   double(height), double(frames), double(duration));
        // The load has already replaced the picture's document, so the earlier source cannot be
        // played any more either.
        lottie_task_unload(task);
        return false;
    }
    const uint32_t w = uint32_t(width), h = uint32_t(height);
    const size_t size = size_t(w) * h * 4;
    // The new target is ready before the old one goes, so a failure leaves the task as it was.
    uint32_t* buffer = static_cast<uint32_t*>(memmgr_try_alloc(size));
    if(!buffer) {
        TAVO_LOG_E(TAG, "No memory for a %lux%lu frame", (unsigned long)w, (unsigned long)h);
        return false;
    }
    // ARGB8888 rows are 4 bytes a pixel without padding, as the widget's canvas takes them.
    tavo_check(task->tvg_canvas->target(buffer, w, w, h, tvg::SwCanvas::ARGB8888) == tvg::Result::Success);
    // The old buffer may go only now that the canvas no longer targets it.
    free(task->canvas_buf);
    task->canvas_buf = buffer;
    task->info = LottieServiceTaskInfo{int32_t(w), int32_t(h), size};
    // Frames count from 0, so 90 frames in 3 s give max_frame 89 and 30 fps. A periodic timer that
    // is already running keeps its old period until the next start.
    task->max_frame = frames - 1;
    task->fps = frames / duration;
    task->current_frame = 0;
    task->loaded = true;
    return true;
}

bool lottie_handle_override_slot(LottieService*, LottieServiceMessage& message) {
    LottieServiceTask* task = message.request.task.task;
    return task->tvg_anim->override(message.request.task.slot_str) == tvg::Result::Success;
}

bool lottie_handle_get_info(LottieService*, LottieServiceMessage& message) {
    LottieServiceTask* task = message.request.task.task;
    if(!task->loaded) return false;
    *message.request.task.task_info = task->info;
    return true;
}

// Starts or resumes: current_frame is kept, so a second start goes on from the frame reached,
// while set_source is what returns to frame 0.
bool lottie_handle_start(LottieService*, LottieServiceMessage& message) {
    LottieServiceTask* task = message.request.task.task;
    if(!task->loaded) return false;
    // Without this the first render would count the whole time since the last frame, or since
    // boot, as elapsed.
    task->last_frame_time = tavo_get_tick();
    if(std::ceil(task->max_frame) > 0)
        tavo_event_loop_timer_start(task->timer, lottie_service_frame_period_ms(task->fps));
    else
        tavo_event_loop_timer_stop(task->timer);  // a still picture after an animated one
    // The first frame comes through the loop instead of from within this request, so the caller
    // does not wait for a render.
    tavo_event_loop_timer_start(task->first_frame_timer, 0);
    return true;
}

typedef bool (*LottieRequestHandler)(LottieService* service, LottieServiceMessage& message);

// Indexed by request type, so the order must match the enum's values 0 to 5.
constexpr LottieRequestHandler lottie_request_handlers[LottieServiceRequestTypeCount] = {
    lottie_handle_alloc,        lottie_handle_free,     lottie_handle_set_source,
    lottie_handle_override_slot, lottie_handle_get_info, lottie_handle_start,
};

void lottie_message_handler(void* object, void* context) {
    LottieService* service = static_cast<LottieService*>(context);
    LottieServiceMessage message;
    tavo_check(tavo_message_queue_get(static_cast<TavoMessageQueue*>(object), &message, 0) == TavoStatusOk);
    tavo_check(message.type < LottieServiceRequestTypeCount);
    const bool result = lottie_request_handlers[message.type](service, message);
    // Alloc has already stored a task pointer through result; writing a bool there would damage
    // it.
    if(message.type != LottieServiceRequestTypeAlloc && message.result) *static_cast<bool*>(message.result) = result;
    // Must come last: result points into the waiting caller's stack frame, which may be gone once
    // the lock opens.
    tavo_api_lock_unlock(message.lock);
}

}  // namespace

// With max_frame 89 at 30 fps, 100 ms after frame 88 gives 91, which wraps to 2. A frame equal to
// max_frame is kept, and a max_frame that is zero, negative or NaN gives 0.
float lottie_service_next_frame(float current_frame, uint32_t elapsed_ms, float fps, float max_frame) {
    if(!(max_frame > 0)) return 0;
    float frame = current_frame + float(double(elapsed_ms) / 1000.0 * double(fps));
    if(frame > max_frame) frame = std::fmod(frame, max_frame);
    return frame;
}

// 30 fps gives 33 ms, the fraction being cut off. 2000 fps is held at 1 ms and 0.01 fps at 60000
// ms.
uint32_t lottie_service_frame_period_ms(float fps) {
    return uint32_t(std::clamp(1000.0 / double(fps), 1.0, 60000.0));
}

// The record is created last, so a client that finds the service also finds its queue subscribed
// and ThorVG initialised. Zero worker threads make ThorVG render on the calling thread.
LottieService* lottie_service_alloc(void) {
    LottieService* service = static_cast<LottieService*>(calloc(1, sizeof(LottieService)));
    service->event_loop = tavo_event_loop_alloc();
    service->message_queue = tavo_message_queue_alloc(1, sizeof(LottieServiceMessage));
    tavo_event_loop_subscribe_message_queue(service->event_loop, service->message_queue, TavoEventLoopEventIn,
                                            lottie_message_handler, service);
    if(tvg::Initializer::init(0, tvg::CanvasEngine::Sw) != tvg::Result::Success) tavo_crash("ThorVG init failed");
    tavo_record_create(RECORD_LOTTIE, service);
    return service;
}

int32_t lottie_srv(void* context) {
    (void)context;
    LottieService* service = lottie_service_alloc();
    tavo_event_loop_run(service->event_loop);
    tavo_crash("Lottie service stopped");
}
