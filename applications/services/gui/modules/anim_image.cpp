// The animated image: one frame buffer, filled from the card frame by frame at the file's fps.
// The frame timer (an LVGL timer, on the gui thread under the gui lock) only asks for the next
// frame; the gui thread reads it from the card once LVGL's handler has released the lock, so a
// slow card holds up no thread that draws. Frames are read in sequence; only a range start
// seeks.
#include <cstdlib>

#include "anim_format.h"
#include "anim_image_i.h"
#include "gui_i.h"
#include "image.h"
#include "memmgr.h"
#include "module_class.h"
#include "storage.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_mutex.h"
#include "tavo_record.h"

#define TAG "AnimImage"

// One frame read, pending on the gui's loop. The widget takes `mutex` (which the read holds on
// the card) to change its file or buffer; a widget that goes while a read is pending leaves this
// to the read to free.
struct AnimImageRead {
    TavoMutex* mutex;
    AnimImage* anim;  // null once the widget is gone
    uint32_t index;   // the frame asked for
    bool seek;        // it starts a range: seek to it first
    bool queued;      // under the gui lock
    bool stale;       // the source or the position changed since it was asked for
    bool failing;     // the card failed the last read: said once, until a read works again
};

namespace {

// A card out of service fails every frame: the failure is logged when it starts, not per frame.
bool anim_image_read_failed(AnimImageRead* read, const char* what) {
    if(!read->failing) TAVO_LOG_E(TAG, "%s", what);
    read->failing = true;
    return false;
}

// On the gui thread, the read's mutex held.
bool anim_image_read_from_card(AnimImage* anim, AnimImageRead* read) {
    if(read->seek) {
        const uint64_t offset = ANIM_FORMAT_HEADER_SIZE + uint64_t(read->index) * anim->frame_size;
        if(offset > UINT32_MAX || !storage_file_seek(anim->file, uint32_t(offset), true)) {
            return anim_image_read_failed(read, "Failed to seek animation file");
        }
    }
    if(storage_file_read(anim->file, anim->canvas_buf, anim->frame_size) != anim->frame_size) {
        return anim_image_read_failed(read, "Failed to read a frame from file");
    }
    read->failing = false;
    return true;
}

// Under the gui lock: the frame just read is shown; on to the next one.
void anim_image_show_frame(AnimImage* anim) {
    lv_obj_invalidate(anim->canvas);
    const uint32_t shown = anim->current_idx++;
    if(anim->frame_rate == 0) lv_timer_pause(anim->timer);  // a still picture is read once
    if(shown != anim->current_range.end_idx) return;
    if(anim->has_waiting_range) {
        anim->current_range = anim->waiting_range;
        anim->has_waiting_range = false;
    }
    anim->current_idx = anim->current_range.begin_idx;
    if(!anim->current_range.loop) lv_timer_pause(anim->timer);
}

void anim_image_read_free(AnimImageRead* read) {
    tavo_mutex_free(read->mutex);
    free(read);
}

// A pending call on the gui's loop: outside the gui lock.
void anim_image_read_frame(void* context) {
    AnimImageRead* read = static_cast<AnimImageRead*>(context);
    tavo_check(tavo_mutex_acquire(read->mutex, TavoWaitForever) == TavoStatusOk);
    const bool done = read->anim && !read->stale && anim_image_read_from_card(read->anim, read);
    tavo_mutex_release(read->mutex);
    lv_lock();
    read->queued = false;
    if(read->anim == nullptr) {
        lv_unlock();
        anim_image_read_free(read);
        return;
    }
    if(done && !read->stale) anim_image_show_frame(read->anim);
    lv_unlock();
}

// The read pending, if any, is for a frame no longer wanted; the caller holds the gui lock.
void anim_image_drop_read(AnimImage* anim) {
    tavo_check(tavo_mutex_acquire(anim->read->mutex, TavoWaitForever) == TavoStatusOk);
    anim->read->stale = true;
    tavo_mutex_release(anim->read->mutex);
}

// On the gui thread, under the gui lock. While a read is still pending the card is behind and
// this tick's frame is skipped.
void anim_image_tick(lv_timer_t* timer) {
    AnimImage* anim = static_cast<AnimImage*>(lv_timer_get_user_data(timer));
    AnimImageRead* read = anim->read;
    if(read->queued) return;
    read->index = anim->current_idx;
    read->seek = anim->current_idx == anim->current_range.begin_idx;
    read->stale = false;
    read->queued = true;
    tavo_event_loop_pend_callback(anim->gui->event_loop, anim_image_read_frame, read);
}

// The next frame is asked for at the next pass of the gui's timers.
void anim_image_resume(AnimImage* anim) {
    lv_timer_resume(anim->timer);
    lv_timer_ready(anim->timer);
}

void anim_image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    AnimImage* anim = reinterpret_cast<AnimImage*>(obj);
    anim->canvas = lv_canvas_create(obj);
    anim->timer = lv_timer_create(anim_image_tick, 1000, anim);
    lv_timer_set_repeat_count(anim->timer, -1);
    lv_timer_pause(anim->timer);
    anim->file = storage_file_alloc(static_cast<Storage*>(tavo_record_open(RECORD_STORAGE)));
    anim->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    anim->read = static_cast<AnimImageRead*>(calloc(1, sizeof(AnimImageRead)));
    anim->read->mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
    anim->read->anim = anim;
}

void anim_image_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    AnimImage* anim = reinterpret_cast<AnimImage*>(obj);
    lv_timer_delete(anim->timer);
    AnimImageRead* read = anim->read;
    tavo_check(tavo_mutex_acquire(read->mutex, TavoWaitForever) == TavoStatusOk);
    free(anim->canvas_buf);
    storage_file_free(anim->file);
    read->anim = nullptr;
    tavo_mutex_release(read->mutex);
    if(!read->queued) anim_image_read_free(read);
    tavo_record_close(RECORD_GUI);
    tavo_record_close(RECORD_STORAGE);
}

}  // namespace

const lv_obj_class_t anim_image_class =
    module_class("widget-anim-image", sizeof(AnimImage), LV_SIZE_CONTENT, LV_SIZE_CONTENT, anim_image_constructor,
                 anim_image_destructor);

namespace {

// Opens and checks the file; the frame buffer is resized only once the header holds.
bool anim_image_load(AnimImage* anim, const char* path) {
    if(!storage_file_open(anim->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TAVO_LOG_E(TAG, "Failed to open file %s", path);
        return false;
    }
    uint8_t header[ANIM_FORMAT_HEADER_SIZE];
    if(storage_file_read(anim->file, header, sizeof(header)) != sizeof(header)) {
        TAVO_LOG_E(TAG, "Failed to read file header");
        return false;
    }
    AnimFormatInfo info;
    if(!anim_format_parse_header(header, storage_file_size(anim->file), &info)) return false;
    // Every frame is read and shown whole: one larger than the display would only cost card time.
    const lv_display_t* display = lv_obj_get_display(&anim->base.base);
    const int32_t display_width = lv_display_get_horizontal_resolution(display);
    const int32_t display_height = lv_display_get_vertical_resolution(display);
    if(info.width > uint32_t(display_width) || info.height > uint32_t(display_height)) {
        TAVO_LOG_E(TAG, "Animation of %lux%lu is larger than its display (%ldx%ld)", (unsigned long)info.width,
                   (unsigned long)info.height, (long)display_width, (long)display_height);
        return false;
    }
    uint8_t* buffer = static_cast<uint8_t*>(memmgr_try_alloc(info.frame_size));
    if(!buffer) {
        TAVO_LOG_E(TAG, "No memory for a frame of %zu bytes", info.frame_size);
        return false;
    }
    free(anim->canvas_buf);
    anim->canvas_buf = buffer;
    anim->frame_rate = info.fps;
    anim->frame_count = info.frame_count;
    anim->frame_size = info.frame_size;
    lv_canvas_set_buffer(anim->canvas, buffer, int32_t(info.width), int32_t(info.height),
                         info.bytes_per_pixel == 3 ? LV_COLOR_FORMAT_RGB888 : LV_COLOR_FORMAT_L8);
    lv_timer_set_period(anim->timer, anim_format_frame_period_ms(&info));
    return true;
}

AnimImage* anim_of(AnimImage* anim) {
    tavo_check(anim);
    return anim;
}

}  // namespace

AnimImage* anim_image_alloc(Widget* parent) {
    return module_create<AnimImage>(&anim_image_class, parent);
}

void anim_image_free(AnimImage* anim) {
    lv_obj_delete(module_obj(anim));
}

Widget* anim_image_get_base(AnimImage* anim) {
    return &anim_of(anim)->base;
}

bool anim_image_set_source(AnimImage* anim, const char* path) {
    tavo_check(anim && path);
    anim->is_loaded = false;
    lv_timer_pause(anim->timer);
    // The file and the buffer change: wait for a read on the card, and drop one still pending.
    AnimImageRead* read = anim->read;
    tavo_check(tavo_mutex_acquire(read->mutex, TavoWaitForever) == TavoStatusOk);
    read->stale = true;
    if(storage_file_is_open(anim->file)) storage_file_close(anim->file);
    const bool loaded = anim_image_load(anim, path);
    if(!loaded) storage_file_close(anim->file);
    tavo_mutex_release(read->mutex);
    if(!loaded) {
        lv_image_set_src(anim->canvas, &image_placeholder);
        return false;
    }
    anim->is_loaded = true;
    anim_image_set_range(anim, 0, anim->frame_count - 1, true, false);
    return true;
}

void anim_image_set_range(AnimImage* anim, uint32_t begin, uint32_t end, bool loop, bool wait_end) {
    tavo_check(anim && end >= begin);
    if(!anim->is_loaded) return;
    const uint32_t last = anim->frame_count - 1;
    const AnimImageRange range{begin < last ? begin : last, end < last ? end : last, loop};
    if(wait_end) {
        anim->waiting_range = range;
        anim->has_waiting_range = true;
        if(anim->frame_rate != 0) lv_timer_resume(anim->timer);
        return;
    }
    anim_image_drop_read(anim);
    anim->current_range = range;
    anim->current_idx = range.begin_idx;
    anim->has_waiting_range = false;
    anim_image_resume(anim);
}

void anim_image_set_loop(AnimImage* anim, bool loop) {
    anim_of(anim)->current_range.loop = loop;
}

void anim_image_start(AnimImage* anim) {
    if(anim_of(anim)->is_loaded && anim->frame_rate != 0) lv_timer_resume(anim->timer);
}

void anim_image_stop(AnimImage* anim) {
    if(anim_of(anim)->is_loaded) lv_timer_pause(anim->timer);
}

void anim_image_rewind(AnimImage* anim) {
    if(!anim_of(anim)->is_loaded) return;
    anim_image_drop_read(anim);
    anim->has_waiting_range = false;
    anim->current_idx = anim->current_range.begin_idx;
}
