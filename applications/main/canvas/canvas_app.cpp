// The HTTP server thread draws under widget_list_mutex and never waits on the canvas thread: it
// records each element's requested timeout and raises a custom event bit once the mutex is free;
// the canvas thread applies the recorded timeouts, runs the expiries and answers Back. Lock order:
// the mutex, then the gui lock (the gui thread's input callback takes neither).
#include "canvas_app.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "image.h"
#include "label.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_kernel.h"
#include "tavo_mutex.h"
#include "tavo_record.h"

namespace {

constexpr uint32_t canvas_record_retry_ms = 10;
// A loop timer waits forever on an interval of TavoWaitForever, so the longest one is one less.
constexpr uint64_t canvas_timer_max_ms = TavoWaitForever - 1ULL;

typedef enum : uint32_t {
    CanvasAppEventExit = 1U << 0,
    CanvasAppEventSetTimeout = 1U << 1,
} CanvasAppEvent;

struct CanvasWidgetTimeoutContext {
    CanvasApp* canvas;
    char* id;
};

struct CanvasWidget {
    TavoEventLoopTimer* timeout_timer;
    CanvasWidgetTimeoutContext* timeout_context;
    CanvasElementType type;
    union {
        Image* image;
        Label* label;
    };
    // Set by a draw, applied (and cleared) by the canvas thread.
    bool timeout_requested;
    uint32_t requested_timeout;
};

using CanvasId = std::basic_string<char, std::char_traits<char>, TavoAllocator<char>>;

struct CanvasIdHash {
    size_t operator()(const CanvasId& id) const {
        return std::hash<std::string_view>{}(std::string_view(id.data(), id.size()));
    }
};

using CanvasWidgetsDict = std::unordered_map<CanvasId, CanvasWidget, CanvasIdHash, std::equal_to<CanvasId>,
                                             TavoAllocator<std::pair<const CanvasId, CanvasWidget>>>;

} // namespace

struct CanvasApp {
    TavoEventLoop* event_loop;
    TavoMutex* widget_list_mutex;
    Gui* gui;
    CanvasWidgetsDict widgets;
    // None until the first draw, then the owner's.
    TavoString* app_id;
    // Set under the mutex once the loop stops: no draw lands after that.
    bool closing;
};

namespace {

class CanvasLock {
public:
    explicit CanvasLock(CanvasApp* canvas) : mutex_(canvas->widget_list_mutex) {
        tavo_check(tavo_mutex_acquire(mutex_, TavoWaitForever) == TavoStatusOk);
    }
    ~CanvasLock() {
        tavo_check(tavo_mutex_release(mutex_) == TavoStatusOk);
    }
    CanvasLock(const CanvasLock&) = delete;
    CanvasLock& operator=(const CanvasLock&) = delete;

private:
    TavoMutex* mutex_;
};

Widget* canvas_root(CanvasApp* canvas, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(canvas->gui, GuiLayerIdMain), display);
}

void canvas_widget_delete(CanvasWidget& widget) {
    if(widget.type == CanvasElementTypeImage) {
        image_free(widget.image);
    } else {
        label_free(widget.label);
    }
}

// Canvas thread: a freed timer never calls back, so the context goes with it.
void canvas_widget_free_timer(CanvasWidget& widget) {
    if(widget.timeout_timer == nullptr) return;
    tavo_event_loop_timer_free(widget.timeout_timer);
    widget.timeout_timer = nullptr;
    free(widget.timeout_context->id);
    free(widget.timeout_context);
    widget.timeout_context = nullptr;
}

// Canvas thread, with the mutex held.
void canvas_close(CanvasApp* canvas) {
    canvas->closing = true;
    tavo_event_loop_stop(canvas->event_loop);
}

void canvas_element_timeout(void* context) {
    auto* timeout_context = static_cast<CanvasWidgetTimeoutContext*>(context);
    tavo_check(timeout_context != nullptr);
    CanvasApp* canvas = timeout_context->canvas;
    CanvasLock lock(canvas);
    auto found = canvas->widgets.find(CanvasId(timeout_context->id));
    tavo_check(found != canvas->widgets.end());
    canvas_widget_free_timer(found->second);
    gui_lock(canvas->gui);
    canvas_widget_delete(found->second);
    gui_unlock(canvas->gui);
    canvas->widgets.erase(found);
    if(canvas->widgets.empty()) canvas_close(canvas);
}

void canvas_widget_start_timer(CanvasApp* canvas, const CanvasId& id, CanvasWidget& widget, uint32_t seconds) {
    if(widget.timeout_timer == nullptr) {
        auto* context = static_cast<CanvasWidgetTimeoutContext*>(calloc(1, sizeof(CanvasWidgetTimeoutContext)));
        context->canvas = canvas;
        context->id = static_cast<char*>(malloc(id.size() + 1));
        memcpy(context->id, id.c_str(), id.size() + 1);
        widget.timeout_context = context;
        widget.timeout_timer = tavo_event_loop_timer_alloc(canvas->event_loop, canvas_element_timeout,
                                                           TavoEventLoopTimerTypeOnce, context);
    }
    const uint64_t interval = std::min<uint64_t>(uint64_t{seconds} * 1000U, canvas_timer_max_ms);
    tavo_event_loop_timer_start(widget.timeout_timer, static_cast<uint32_t>(interval));
}

// Canvas thread: every timeout the draws recorded since the last pass.
void canvas_apply_timeouts(CanvasApp* canvas) {
    CanvasLock lock(canvas);
    for(auto& [id, widget] : canvas->widgets) {
        if(!widget.timeout_requested) continue;
        widget.timeout_requested = false;
        if(widget.requested_timeout != 0) {
            canvas_widget_start_timer(canvas, id, widget, widget.requested_timeout);
        } else {
            canvas_widget_free_timer(widget);
        }
    }
}

void canvas_app_custom_event_callback(uint32_t events, void* context) {
    auto* canvas = static_cast<CanvasApp*>(context);
    if(events & CanvasAppEventSetTimeout) canvas_apply_timeouts(canvas);
    if(events & CanvasAppEventExit) {
        CanvasLock lock(canvas);
        canvas_close(canvas);
    }
}

// Gui thread, under the gui lock: only raises a bit.
bool canvas_app_input_callback(const InputEvent* event, void* context) {
    tavo_check(context != nullptr);
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    tavo_event_loop_set_custom_event(static_cast<CanvasApp*>(context)->event_loop, CanvasAppEventExit);
    return true;
}

bool canvas_element_is_valid(const CanvasElement& element) {
    if(element.element_id == nullptr) return false;
    if(element.display != GuiDisplayIdFront && element.display != GuiDisplayIdBack) return false;
    if(element.type == CanvasElementTypeImage) return element.image.file_path != nullptr;
    return element.type == CanvasElementTypeText && element.text.text_str != nullptr;
}

// Under the gui lock: an existing element keeps its widget (and its display).
void canvas_widget_draw(CanvasApp* canvas, CanvasWidget& widget, const CanvasElement& element, bool created) {
    Widget* root = canvas_root(canvas, element.display);
    Widget* base;
    if(element.type == CanvasElementTypeImage) {
        if(created) widget.image = image_alloc(root);
        // An undecodable file shows the placeholder and still counts as drawn.
        image_set_source(widget.image, tavo_string_get_cstr(element.image.file_path));
        base = image_get_base(widget.image);
    } else {
        if(created) widget.label = label_alloc(root);
        label_set_text(widget.label, element.text.text_str);
        base = label_get_base(widget.label);
    }
    widget_set_pos(base, element.x, element.y);
}

// With the mutex held; `timed` is set when the canvas thread has a timeout to apply.
bool canvas_element_update(CanvasApp* canvas, const CanvasElement& element, bool& timed) {
    if(!canvas_element_is_valid(element)) return false;
    CanvasId id(element.element_id);
    auto found = canvas->widgets.find(id);
    const bool created = found == canvas->widgets.end();
    if(!created && found->second.type != element.type) return false;
    if(created && canvas->widgets.size() >= CANVAS_ELEMENTS_MAX) return false;
    if(created) {
        CanvasWidget fresh{};
        fresh.type = element.type;
        found = canvas->widgets.emplace(std::move(id), fresh).first;
    }
    CanvasWidget& widget = found->second;
    gui_lock(canvas->gui);
    canvas_widget_draw(canvas, widget, element, created);
    gui_unlock(canvas->gui);
    if(element.timeout != 0 || widget.timeout_timer != nullptr || widget.timeout_requested) {
        widget.timeout_requested = true;
        widget.requested_timeout = element.timeout;
        timed = true;
    }
    return true;
}

// Takes the canvas for `app_id` when it has no owner yet; false when another one owns it.
bool canvas_claim(CanvasApp* canvas, const char* app_id) {
    if(canvas->app_id == nullptr) {
        canvas->app_id = tavo_string_alloc_set_str(app_id);
        return true;
    }
    return tavo_string_equal_str(canvas->app_id, app_id);
}

CanvasApp* canvas_app_alloc() {
    auto* canvas = new(calloc(1, sizeof(CanvasApp))) CanvasApp{};
    canvas->event_loop = tavo_event_loop_alloc();
    tavo_event_loop_set_custom_event_callback(canvas->event_loop, canvas_app_custom_event_callback, canvas);
    canvas->widget_list_mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
    canvas->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    gui_lock(canvas->gui);
    gui_layer_add_input_callback(gui_get_layer(canvas->gui, GuiLayerIdMain), canvas_app_input_callback, canvas);
    gui_unlock(canvas->gui);
    return canvas;
}

void canvas_app_free(CanvasApp* canvas) {
    gui_lock(canvas->gui);
    gui_layer_remove_input_callback(gui_get_layer(canvas->gui, GuiLayerIdMain), canvas_app_input_callback);
    for(auto& [id, widget] : canvas->widgets) {
        canvas_widget_free_timer(widget);
        canvas_widget_delete(widget);
    }
    gui_unlock(canvas->gui);
    tavo_record_close(RECORD_GUI);
    canvas->widgets.clear();
    if(canvas->app_id != nullptr) tavo_string_free(canvas->app_id);
    tavo_event_loop_free(canvas->event_loop);
    tavo_mutex_free(canvas->widget_list_mutex);
    canvas->~CanvasApp();
    free(canvas);
}

} // namespace

bool canvas_show_elements(CanvasApp* canvas, const char* app_id, const CanvasElementsArray* elements) {
    tavo_check(canvas != nullptr);
    tavo_check(app_id != nullptr);
    tavo_check(elements != nullptr);
    bool result = true;
    bool timed = false;
    {
        CanvasLock lock(canvas);
        if(canvas->closing || !canvas_claim(canvas, app_id)) return false;
        for(const CanvasElement& element : *elements) {
            if(!canvas_element_update(canvas, element, timed)) {
                result = false;
                break;
            }
        }
    }
    // The record is held, so the loop outlives this even when the canvas stopped meanwhile.
    if(timed) tavo_event_loop_set_custom_event(canvas->event_loop, CanvasAppEventSetTimeout);
    return result;
}

bool canvas_is_closing(CanvasApp* canvas) {
    tavo_check(canvas != nullptr);
    CanvasLock lock(canvas);
    return canvas->closing;
}

int32_t canvas_app(void*) {
    CanvasApp* canvas = canvas_app_alloc();
    tavo_record_create(RECORD_CANVAS, canvas);
    tavo_event_loop_run(canvas->event_loop);
    {
        // Also after the loader's stop, which ends the loop without this thread's help.
        CanvasLock lock(canvas);
        canvas->closing = true;
    }
    // A caller that still holds the record is about to get false and close it.
    while(!tavo_record_destroy(RECORD_CANVAS)) tavo_delay_ms(canvas_record_retry_ms);
    canvas_app_free(canvas);
    return 0;
}
