/*
 * Plays an animation by letting a Lottie service task render frames and copying them into a buffer
 * that an LVGL canvas shows. Setting a source loads it into the task, fits the buffer and the
 * canvas to the frame size and then starts the task. From then on frames arrive through
 * lottie_animation_copy_frame on the service's thread, and the gui lock keeps that copy apart from
 * LVGL's drawing.
 */
#include "lottie_animation.h"

#include <cstdlib>
#include <cstring>

#include "lottie.h"
#include "lv_os_tavo.h"
#include "memmgr.h"
#include "module_class.h"
#include "tavo_record.h"

struct LottieAnimation {
    Widget base;
    lv_obj_t* canvas;
    uint8_t* canvas_buf;
    size_t canvas_buf_size;
    LottieServiceTask* lottie_task;
};

namespace {

// Frames wait at most this long for the gui lock; a thread that holds it while it asks the
// Lottie service for something is never stuck behind a render.
constexpr uint32_t lottie_frame_lock_timeout_ms = 16;

// On the Lottie thread: a frame that cannot get the lock in time is dropped, so the previous
// one stays on screen.
void lottie_animation_copy_frame(const void* canvas_buf, void* context) {
    LottieAnimation* widget = static_cast<LottieAnimation*>(context);
    if(!lv_mutex_lock_timeout(&LV_GLOBAL_DEFAULT()->lv_general_mutex, lottie_frame_lock_timeout_ms)) return;
    const size_t task_size = lottie_service_task_frame_size(widget->lottie_task);
    // The two sizes can differ when the task already has a new source but the buffer is still the
    // old one: with 40000 and 20000 bytes, 20000 are copied. Before the first source the buffer
    // size is 0 and nothing is copied.
    const size_t size = task_size < widget->canvas_buf_size ? task_size : widget->canvas_buf_size;
    if(size > 0) {
        std::memcpy(widget->canvas_buf, canvas_buf, size);
        lv_obj_invalidate(widget->canvas);
    }
    lv_unlock();
}

void lottie_animation_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    LottieAnimation* widget = reinterpret_cast<LottieAnimation*>(obj);
    LottieService* service = static_cast<LottieService*>(tavo_record_open(RECORD_LOTTIE));
    widget->canvas = lv_canvas_create(obj);
    widget->lottie_task = lottie_service_task_alloc(service, lottie_animation_copy_frame, widget);
}

void lottie_animation_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    LottieAnimation* widget = reinterpret_cast<LottieAnimation*>(obj);
    // The task goes first because its callback writes to canvas_buf, and the record is closed last
    // because the task came from that service.
    lottie_service_task_free(widget->lottie_task);
    free(widget->canvas_buf);
    tavo_record_close(RECORD_LOTTIE);
}

const lv_obj_class_t lottie_animation_class =
    module_class("widget-lottie-animation", sizeof(LottieAnimation), LV_SIZE_CONTENT, LV_SIZE_CONTENT,
                 lottie_animation_constructor, lottie_animation_destructor);

}  // namespace

LottieAnimation* lottie_animation_alloc(Widget* parent) {
    return module_create<LottieAnimation>(&lottie_animation_class, parent);
}

void lottie_animation_free(LottieAnimation* widget) {
    lv_obj_delete(module_obj(widget));
}

Widget* lottie_animation_get_base(LottieAnimation* widget) {
    tavo_check(widget);
    return &widget->base;
}

// Call it with the gui lock held, as LVGL calls require; the lock also keeps the frame callback
// off the buffer while it is replaced.
bool lottie_animation_set_source(LottieAnimation* widget, const char* file_path) {
    tavo_check(widget && file_path);
    LottieServiceTaskInfo info;
    if(!lottie_service_task_set_source(widget->lottie_task, file_path) ||
       !lottie_service_task_get_info(widget->lottie_task, &info))
        return false;
    if(info.canvas_buf_size != widget->canvas_buf_size) {
        // The new buffer is taken before the old one is freed, so a failed allocation leaves the
        // canvas with a valid buffer.
        uint8_t* buffer = static_cast<uint8_t*>(memmgr_try_alloc(info.canvas_buf_size));
        if(!buffer) return false;
        free(widget->canvas_buf);
        widget->canvas_buf = buffer;
        widget->canvas_buf_size = info.canvas_buf_size;
    }
    // Done even when the buffer is kept: frames of 100x50 and 50x100 both take 20000 bytes at 4
    // bytes a pixel, but the canvas needs the new shape.
    lv_canvas_set_buffer(widget->canvas, widget->canvas_buf, info.canvas_width, info.canvas_height,
                         LV_COLOR_FORMAT_ARGB8888);
    // Tells LVGL that the colours are already multiplied by alpha, so it does not do so again. It
    // has to follow lv_canvas_set_buffer, which sets up the draw buffer's header afresh.
    lv_draw_buf_set_flag(lv_canvas_get_draw_buf(widget->canvas), LV_IMAGE_FLAGS_PREMULTIPLIED);
    return lottie_service_task_start(widget->lottie_task);
}

bool lottie_animation_override_slot(LottieAnimation* widget, const char* slot_str) {
    tavo_check(widget && slot_str);
    return lottie_service_task_override_slot(widget->lottie_task, slot_str);
}
