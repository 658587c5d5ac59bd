// Widgets: label, image, canvas and bar.
#include <cstdio>
#include <cstring>

#include "lv_private.h"

#ifndef LV_LABEL_DEFAULT_TEXT
#define LV_LABEL_DEFAULT_TEXT "Text"
#endif
// A circular scroll leaves this many spaces between the text's end and its next start.
#define LV_LABEL_WAIT_CHAR_COUNT 3
// Pixels a second when the label's style gives no animation duration.
#define LV_LABEL_DEF_SCROLL_SPEED 40

// ---- label ----
static void label_constructor(const lv_obj_class_t*, lv_obj_t* obj);
static void label_destructor(const lv_obj_class_t*, lv_obj_t* obj);
static void label_event(const lv_obj_class_t*, lv_event_t* e);

// The instance size is that of lv_label_t, so the object made for this class has room for the
// label's fields. That is what permits the casts from lv_obj_t* to lv_label_t* below.
const lv_obj_class_t lv_label_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = label_constructor,
    .destructor_cb = label_destructor,
    .event_cb = label_event,
    .user_data = nullptr,
    .name = "label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The heap's smallest payload: a short text costs no more in a buffer of this size, and a
// figure that gains a digit still fits it.
constexpr size_t kTextBufferMin = 8;

// Rounds small requests up to the minimum and reports the real capacity through `taken`, which
// lv_label_set_text_fmt later compares with the next text. "7" needs 2 bytes but gets 8, so
// "1234567" with its terminator still fits.
static char* text_buffer(size_t size, uint32_t* taken) {
    if(size < kTextBufferMin) size = kTextBufferMin;
    auto* t = (char*)lv_malloc(size);
    LV_ASSERT_NULL(t);
    *taken = (uint32_t)size;
    return t;
}

// An exact-size copy for image paths. No capacity is reported because a path is replaced as a
// whole and not rewritten in place.
static char* text_copy(const char* text) {
    size_t n = strlen(text) + 1;
    auto* t = (char*)lv_malloc(n);
    LV_ASSERT_NULL(t);
    memcpy(t, text, n);
    return t;
}

static char* label_text_copy(const char* text, uint32_t* taken) {
    size_t n = strlen(text) + 1;
    auto* t = text_buffer(n, taken);
    memcpy(t, text, n);
    return t;
}

static void label_refresh_scroll(lv_obj_t* obj);

// The common last step of the label's setters. A new text or mode can alter the pixels, the size
// the layout works with and the need to scroll, so all three are refreshed together.
static void label_changed(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    lv_obj_mark_layout_as_dirty(obj);
    label_refresh_scroll(obj);
}

static void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = (lv_label_t*)obj;
    // Even the default text is a heap copy, so the setters and the destructor can free it like any
    // later text the label owns.
    label->text = label_text_copy(LV_LABEL_DEFAULT_TEXT, &label->text_size);
    label->long_mode = LV_LABEL_LONG_WRAP;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
}

// Animation callback that moves the text. Its address together with the object also identifies the
// scroll animation, so lookups and deletions must pass this same function.
static void label_set_ofs_x_anim(void* obj, int32_t v) {
    ((lv_label_t*)obj)->offset.x = v;
    lv_obj_invalidate((lv_obj_t*)obj);
}

static void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = (lv_label_t*)obj;
    // The animation holds a bare pointer to the object and would go on writing to its offset after
    // the object is gone, so it is removed first.
    lv_anim_delete(obj, label_set_ofs_x_anim);
    // A static text belongs to the caller and must not be freed here.
    if(!label->static_txt) lv_free(label->text);
    label->text = nullptr;
    label->text_size = 0;
}

static bool label_scrolls(const lv_label_t* label) {
    return label->long_mode == LV_LABEL_LONG_SCROLL || label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
}

// The scrolling and clipping modes keep each line whole: the text is not wrapped.
static lv_text_flag_t label_flags(const lv_label_t* label) {
    // Flags are gathered in an int because joining enum values with | gives an int in C++, which
    // is cast back once at the end.
    int f = LV_TEXT_FLAG_NONE;
    if(label->recolor) f |= LV_TEXT_FLAG_RECOLOR;
    if(label_scrolls(label) || label->long_mode == LV_LABEL_LONG_CLIP) f |= LV_TEXT_FLAG_EXPAND;
    return (lv_text_flag_t)f;
}

// Measures with LV_COORD_MAX as the width limit, so the result is the text's natural width. The
// scroll code compares that with the label's content width.
static lv_point_t label_text_size(lv_obj_t* obj) {
    auto* label = (lv_label_t*)obj;
    lv_point_t size;
    lv_text_get_size(&size, label->text, lv_obj_get_style_text_font(obj, 0), lv_obj_get_style_text_letter_space(obj, 0),
                     lv_obj_get_style_text_line_space(obj, 0), LV_COORD_MAX, label_flags(label));
    return size;
}

// The scroll distance and the second copy drawn in label_event both use this gap. They must agree,
// or the text would jump when a round ends. With a space 4 pixels wide the gap is 12.
static int32_t label_circular_gap(lv_obj_t* obj) {
    return lv_font_get_glyph_width(lv_obj_get_style_text_font(obj, 0), ' ', ' ') * LV_LABEL_WAIT_CHAR_COUNT;
}

// Removes the animation and puts the text back at its start. A repaint is requested only if the
// text had been moved, as otherwise the picture is unchanged.
static void label_stop_scroll(lv_obj_t* obj) {
    auto* label = (lv_label_t*)obj;
    lv_anim_delete(obj, label_set_ofs_x_anim);
    if(label->offset.x != 0) lv_obj_invalidate(obj);
    label->offset.x = 0;
}

// A text wider than the label scrolls in the scroll modes: back and forth, or round (with a
// gap) in the circular one. The speed is the style's animation duration in pixels a second; a
// style animation gives the pause before the start and between two rounds. A running scroll
// keeps its place when the text or size changes.
static void label_refresh_scroll(lv_obj_t* obj) {
    auto* label = (lv_label_t*)obj;
    if(label->text == nullptr) return;
    lv_area_t txt;
    lv_obj_get_content_coords(obj, &txt);
    const int32_t width = lv_area_get_width(&txt);
    const lv_point_t size = label_text_size(obj);
    // A text that fits exactly does not scroll, nor does a label without any content width.
    // Leaving through label_stop_scroll also ends a scroll begun under an earlier text, size or
    // mode.
    if(!label_scrolls(label) || size.x <= width || width <= 0) return label_stop_scroll(obj);
    const bool circular = label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
    // For a text 150 wide in a label 100 wide, back and forth ends at -50, where the text's right
    // edge meets the label's. Circular with a gap of 12 ends at -162, where the second copy stands
    // exactly where the first began, so the restart is not seen.
    const int32_t end = circular ? -size.x - label_circular_gap(obj) : width - size.x;
    uint32_t speed = lv_obj_get_style_anim_duration(obj, 0);
    if(speed == 0) speed = LV_LABEL_DEF_SCROLL_SPEED;
    // Pixels become milliseconds: 162 pixels at 40 a second take 4050 ms. The lower limit of 1
    // keeps the duration from being zero at very high speeds.
    const uint32_t duration = LV_MAX(1u, (uint32_t)LV_ABS(end) * 1000u / speed);
    lv_anim_t* current = lv_anim_get(obj, label_set_ofs_x_anim);
    // A scroll with the same distance and duration is left alone, so frequent refreshes do not
    // restart it. On the way back the start and end values may be swapped, so the back and forth
    // mode also accepts `end` as the start value.
    if(current && current->duration == (int32_t)duration &&
       (current->end_value == end || (!circular && current->start_value == end)))
        return;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, label_set_ofs_x_anim);
    lv_anim_set_values(&a, 0, end);
    lv_anim_set_duration(&a, duration);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    if(!circular) lv_anim_set_playback_duration(&a, duration);
    if(const lv_anim_t* pause = lv_obj_get_style_anim(obj, 0)) {
        // A delay is stored in an animation as a negative elapsed time, so negating it gives the
        // delay back: -500 becomes 500 ms.
        lv_anim_set_delay(&a, (uint32_t)-pause->act_time);
        lv_anim_set_repeat_delay(&a, pause->repeat_delay);
        lv_anim_set_playback_delay(&a, pause->playback_delay);
    }
    // Taking over the elapsed time keeps the text in place, because the speed is the same: at 40
    // pixels a second, 1000 ms means 40 pixels in both the old and the new scroll. This holds only
    // on the outward run and while the time lies within the new duration; otherwise the scroll
    // starts afresh.
    if(current && current->act_time < (int32_t)duration && !current->playback_now) {
        a.act_time = current->act_time;
        // Applying the start value at once would throw the text back to offset 0 for a moment.
        a.early_apply = 0;
    }
    lv_anim_start(&a);
}

// Fills the descriptor from the object's styles for the given part. The text, flags and offsets
// are not set here; label_event adds them afterwards.
void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* d) {
    lv_draw_label_dsc_init(d);
    d->base.obj = obj;
    d->base.part = part;
    d->opa = lv_obj_get_style_text_opa(obj, part);
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    // Multiplies the text's opacity by that inherited from the object and its parents: 128 with
    // 128 gives 64. Nearly opaque values skip this, since even 255 with 255 would come out as 254.
    if(opa < LV_OPA_MAX) d->opa = (lv_opa_t)((d->opa * opa) >> 8);
    d->color = lv_obj_get_style_text_color(obj, part);
    d->font = lv_obj_get_style_text_font(obj, part);
    d->letter_space = lv_obj_get_style_text_letter_space(obj, part);
    d->line_space = lv_obj_get_style_text_line_space(obj, part);
    d->align = lv_obj_get_style_text_align(obj, part);
}

static void label_event(const lv_obj_class_t*, lv_event_t* e) {
    // The base class handles the event first, and any result but OK ends the handling before the
    // object is touched again.
    if(lv_obj_event_base(&lv_label_class, e) != LV_RESULT_OK) return;
    auto* obj = (lv_obj_t*)e->current_target;
    auto* label = (lv_label_t*)obj;
    if(e->code == LV_EVENT_GET_SELF_SIZE) {
        auto* p = (lv_point_t*)e->param;
        int32_t max_w;
        // With content sizing the width follows from the text, so the current width cannot serve
        // as the wrap limit; the maximum width style does. A width fixed by style or set by a
        // layout is used as it is, and only the height follows the text.
        if(lv_obj_get_style_width(obj, 0) == LV_SIZE_CONTENT && !obj->w_layout)
            max_w = lv_obj_resolve_size(obj, lv_obj_get_style_max_width(obj, 0), true);
        else
            max_w = lv_obj_get_content_width(obj);
        lv_point_t size;
        lv_text_get_size(&size, label->text, lv_obj_get_style_text_font(obj, 0), lv_obj_get_style_text_letter_space(obj, 0),
                         lv_obj_get_style_text_line_space(obj, 0), max_w, label_flags(label));
        // The size is only raised, so a larger one already reported by the base class is kept.
        p->x = LV_MAX(p->x, size.x);
        p->y = LV_MAX(p->y, size.y);
    } else if(e->code == LV_EVENT_SIZE_CHANGED || e->code == LV_EVENT_STYLE_CHANGED) {
        // A new size changes the width to compare with, and a style may change the font, spacing
        // or speed, so the scroll is worked out again.
        label_refresh_scroll(obj);
    } else if(e->code == LV_EVENT_DRAW_MAIN) {
        auto* layer = (lv_layer_t*)e->param;
        lv_draw_label_dsc_t d;
        lv_obj_init_draw_label_dsc(obj, LV_PART_MAIN, &d);
        d.text = label->text;
        d.flag = label_flags(label);
        lv_area_t txt;
        lv_obj_get_content_coords(obj, &txt);
        lv_area_t saved = layer->_clip_area, clip;
        // Narrows the clip to the object, so that moved or overlong text does not paint over its
        // neighbours. If nothing is visible the layer's clip has not yet been touched and needs no
        // restoring.
        if(!lv_area_intersect(&clip, &saved, &obj->coords)) return;
        layer->_clip_area = clip;
        // Only scrolling labels pay for measuring here. The others get a zero size, which leaves
        // `wider` false and their own alignment in force.
        const lv_point_t size = label_scrolls(label) ? label_text_size(obj) : lv_point_t{0, 0};
        const bool wider = size.x > lv_area_get_width(&txt);
        // A scrolled text starts at the left: centring it would cut its start.
        if(wider) d.align = LV_TEXT_ALIGN_LEFT;
        d.ofs_x = label->offset.x;
        d.ofs_y = label->offset.y;
        lv_draw_label(layer, &d, &txt);
        if(wider && label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR) {
            // The second copy follows the first after the gap. With the first at -100, a width of
            // 150 and a gap of 12, it starts at 62 and moves in as the first moves out.
            d.ofs_x = label->offset.x + size.x + label_circular_gap(obj);
            lv_draw_label(layer, &d, &txt);
        }
        // The layer is shared with the objects drawn after this one, so its clip must be put back.
        layer->_clip_area = saved;
    }
}

lv_obj_t* lv_label_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_label_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Gives the label its own copy of the text. Null means the current text: an owned one is just
// refreshed, while a static one is turned into an owned copy.
void lv_label_set_text(lv_obj_t* obj, const char* text) {
    auto* label = (lv_label_t*)obj;
    if(text == nullptr) text = label->text;
    // The caller may have edited the label's own buffer in place. No copy is needed then, but size
    // and scroll must still follow the new content.
    if(text == label->text && !label->static_txt) {
        label_changed(obj);
        return;
    }
    uint32_t taken = 0;
    // The copy is made before the old buffer is freed, because `text` may point into that buffer.
    char* copy = label_text_copy(text, &taken);
    if(!label->static_txt) lv_free(label->text);
    label->text = copy;
    label->text_size = taken;
    label->static_txt = 0;
    label_changed(obj);
}

void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // Measuring uses up an argument list, and the text is formatted afterwards from the same
    // arguments, so the first pass works on a copy.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // The count from vsnprintf leaves out the terminator: "12.5" gives 4, so 5 bytes are needed. A
    // negative result, meaning an error, is taken as length 0.
    const size_t size = (size_t)(n < 0 ? 0 : n) + 1;
    auto* label = (lv_label_t*)obj;
    // A text that fits the label's own buffer goes there: a label updated again and again (a
    // figure) keeps its one block instead of landing elsewhere in the heap each time.
    if(label->text != nullptr && !label->static_txt && label->text_size >= size) {
        vsnprintf(label->text, size, fmt, args);
        va_end(args);
        label_changed(obj);
        return;
    }
    uint32_t taken = 0;
    auto* t = text_buffer(size, &taken);
    vsnprintf(t, size, fmt, args);
    va_end(args);
    if(!label->static_txt) lv_free(label->text);
    label->text = t;
    label->text_size = taken;
    label->static_txt = 0;
    label_changed(obj);
}

// Keeps the pointer without copying, so the string must stay valid for as long as the label shows
// it. The flag stops later setters from freeing it or formatting into it.
void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    auto* label = (lv_label_t*)obj;
    if(!label->static_txt) lv_free(label->text);
    label->static_txt = 1;
    label->text_size = 0;
    label->text = (char*)(text ? text : "");
    label_changed(obj);
}

// The mode decides both wrapping and scrolling, so the change may alter the label's height and
// start or stop its animation.
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode) {
    ((lv_label_t*)obj)->long_mode = long_mode;
    label_changed(obj);
}

void lv_label_set_recolor(lv_obj_t* obj, bool en) {
    ((lv_label_t*)obj)->recolor = en;
    label_changed(obj);
}

// Returns the label's current buffer, not a copy. A later setter may free or overwrite it, so
// callers should not hold on to the pointer.
char* lv_label_get_text(const lv_obj_t* obj) { return ((const lv_label_t*)obj)->text; }
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) {
    return (lv_label_long_mode_t)((const lv_label_t*)obj)->long_mode;
}

// ---- image ----
static void image_constructor(const lv_obj_class_t*, lv_obj_t* obj);
static void image_destructor(const lv_obj_class_t*, lv_obj_t* obj);
static void image_event(const lv_obj_class_t*, lv_event_t* e);

const lv_obj_class_t lv_image_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = image_constructor,
    .destructor_cb = image_destructor,
    .event_cb = image_event,
    .user_data = nullptr,
    .name = "image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_image_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* img = (lv_image_t*)obj;
    // LV_SCALE_NONE stands for original size, so both axes must be set to it for an image to
    // appear unscaled by default.
    img->scale_x = LV_SCALE_NONE;
    img->scale_y = LV_SCALE_NONE;
    img->antialias = 1;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(obj, LV_OBJ_FLAG_ADV_HITTEST);
}

// Only file paths are copies owned by the image; other sources are borrowed. The type must
// therefore match the pointer whenever this runs, and both are reset together so that a second
// call frees nothing.
static void image_free_src(lv_image_t* img) {
    if(img->src_type == LV_IMAGE_SRC_FILE) lv_free((void*)img->src);
    img->src = nullptr;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
}

static void image_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    image_free_src((lv_image_t*)obj);
}

// Where the untransformed image lies: placed in the content by its inner alignment; scaling then
// works around the pivot from there and may draw outside the object.
static lv_area_t image_draw_coords(const lv_image_t* img) {
    lv_area_t content;
    lv_obj_get_content_coords(&img->obj, &content);
    // Free space goes negative when the image is larger than the content. Content 100 wide and an
    // image of 40 leave 60, so centring shifts by 30; an image of 140 leaves -40 and shifts by
    // -20, sticking out equally on both sides.
    const int32_t free_w = lv_area_get_width(&content) - img->w, free_h = lv_area_get_height(&content) - img->h;
    int32_t dx = free_w / 2, dy = free_h / 2;
    switch((lv_image_align_t)img->align) {
        case LV_IMAGE_ALIGN_TOP_LEFT: dx = 0; dy = 0; break;
        case LV_IMAGE_ALIGN_TOP_MID: dy = 0; break;
        case LV_IMAGE_ALIGN_TOP_RIGHT: dx = free_w; dy = 0; break;
        case LV_IMAGE_ALIGN_BOTTOM_LEFT: dx = 0; dy = free_h; break;
        case LV_IMAGE_ALIGN_BOTTOM_MID: dy = free_h; break;
        case LV_IMAGE_ALIGN_BOTTOM_RIGHT: dx = free_w; dy = free_h; break;
        case LV_IMAGE_ALIGN_LEFT_MID: dx = 0; break;
        case LV_IMAGE_ALIGN_RIGHT_MID: dx = free_w; break;
        // Centre, and values without a case of their own, keep the halved offsets set above.
        default: break;
    }
    const int32_t x = content.x1 + dx, y = content.y1 + dy;
    // Areas include their last pixel, hence the -1: 40 pixels from x 10 end at 49.
    return lv_area_t{x, y, x + img->w - 1, y + img->h - 1};
}

static void image_event(const lv_obj_class_t*, lv_event_t* e) {
    if(lv_obj_event_base(&lv_image_class, e) != LV_RESULT_OK) return;
    auto* obj = (lv_obj_t*)e->current_target;
    auto* img = (lv_image_t*)obj;
    // Without a source or a size there is nothing to measure or draw. The base class has already
    // had the event by then.
    if(img->src == nullptr || img->w == 0 || img->h == 0) return;
    if(e->code == LV_EVENT_GET_SELF_SIZE) {
        // The source's size, not the scaled one: scaling draws outside the object.
        auto* p = (lv_point_t*)e->param;
        p->x = img->w;
        p->y = img->h;
    } else if(e->code == LV_EVENT_REFR_EXT_DRAW_SIZE) {
        lv_area_t c = image_draw_coords(img), t;
        // Finds where the scaled image lands and joins that to the area passed in, which can only
        // grow by it. Without this, parts scaled beyond the object would be left out of its
        // drawing area.
        lv_image_area_transformed(&t, &c, img->w, img->h, img->scale_x, img->scale_y, &img->pivot);
        lv_area_join((lv_area_t*)e->param, (lv_area_t*)e->param, &t);
    } else if(e->code == LV_EVENT_DRAW_MAIN) {
        auto* layer = (lv_layer_t*)e->param;
        lv_draw_image_dsc_t d;
        lv_obj_init_draw_image_dsc(obj, LV_PART_MAIN, &d);
        d.src = img->src;
        d.scale_x = img->scale_x;
        d.scale_y = img->scale_y;
        d.pivot = img->pivot;
        d.antialias = img->antialias;
        lv_area_t c = image_draw_coords(img);
        lv_draw_image(layer, &d, &c);
    }
}

// Takes opacity, recolouring and blend mode from the styles. The source, scale and pivot are
// properties of the widget, so image_event adds them.
void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* d) {
    lv_draw_image_dsc_init(d);
    d->base.obj = obj;
    d->base.part = part;
    d->opa = lv_obj_get_style_image_opa(obj, part);
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    if(opa < LV_OPA_MAX) d->opa = (lv_opa_t)((d->opa * opa) >> 8);
    d->recolor = lv_obj_get_style_image_recolor(obj, part);
    d->recolor_opa = lv_obj_get_style_image_recolor_opa(obj, part);
    d->blend_mode = lv_obj_get_style_blend_mode(obj, part);
}

lv_obj_t* lv_image_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_image_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_image_set_src(lv_obj_t* obj, const void* src) {
    auto* img = (lv_image_t*)obj;
    // Marks the old picture's area while the old size still applies; the call at the end covers
    // the new one.
    lv_obj_invalidate(obj);
    if(src == nullptr) {
        image_free_src(img);
        // A zero size makes image_event skip measuring and drawing until a source is set again.
        img->w = img->h = 0;
        lv_obj_mark_layout_as_dirty(obj);
        return;
    }
    lv_image_header_t header;
    // The header is read before anything is changed, so an unreadable source leaves the previous
    // image in place.
    if(lv_image_decoder_get_info(src, &header) != LV_RESULT_OK) {
        LV_LOG_WARN("failed to get image info");
        return;
    }
    lv_image_src_t type = lv_image_src_get_type(src);
    if(type == LV_IMAGE_SRC_FILE) {
        // An unchanged path keeps its present copy. For a new one the copy is made before the old
        // path is freed, as `src` may point into it.
        if(!(img->src_type == LV_IMAGE_SRC_FILE && strcmp((const char*)img->src, (const char*)src) == 0)) {
            char* copy = text_copy((const char*)src);
            image_free_src(img);
            img->src = copy;
        }
    } else {
        // Setting the same pointer again is useful: the header is still read afresh, so a buffer
        // that has changed its size or format is picked up.
        if(img->src != src) image_free_src(img);
        img->src = src;
    }
    img->src_type = type;
    img->cf = header.cf;
    img->w = header.w;
    img->h = header.h;
    // Each successful call moves the pivot back to the centre, (20, 10) for a 41 by 20 image. A
    // custom pivot must therefore be set after the source.
    img->pivot = lv_point_t{img->w / 2, img->h / 2};
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_invalidate(obj);
}

const void* lv_image_get_src(lv_obj_t* obj) { return ((lv_image_t*)obj)->src; }

static void image_transform_changed(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    lv_obj_mark_layout_as_dirty(obj);
}
void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom) {
    // Scaling changes the area the image covers, so it is invalidated before the change and again
    // after it. Otherwise shrinking could leave remains of the larger picture. The other scale
    // setters and the pivot setter do the same.
    lv_obj_invalidate(obj);
    ((lv_image_t*)obj)->scale_x = (int32_t)zoom;
    ((lv_image_t*)obj)->scale_y = (int32_t)zoom;
    image_transform_changed(obj);
}
void lv_image_set_scale_x(lv_obj_t* obj, uint32_t zoom) {
    lv_obj_invalidate(obj);
    ((lv_image_t*)obj)->scale_x = (int32_t)zoom;
    image_transform_changed(obj);
}
void lv_image_set_scale_y(lv_obj_t* obj, uint32_t zoom) {
    lv_obj_invalidate(obj);
    ((lv_image_t*)obj)->scale_y = (int32_t)zoom;
    image_transform_changed(obj);
}
void lv_image_set_pivot(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_obj_invalidate(obj);
    ((lv_image_t*)obj)->pivot = lv_point_t{x, y};
    image_transform_changed(obj);
}
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align) {
    ((lv_image_t*)obj)->align = align;
    image_transform_changed(obj);
}

void lv_image_set_antialias(lv_obj_t* obj, bool antialias) {
    ((lv_image_t*)obj)->antialias = antialias;
    // Smoothing changes pixels but not geometry, so a repaint is enough and the layout stays
    // valid.
    lv_obj_invalidate(obj);
}

// ---- canvas ----
const lv_obj_class_t lv_canvas_class = {
    .base_class = &lv_image_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "canvas",
    .width_def = 0,
    .height_def = 0,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_canvas_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The canvas class has no callbacks of its own; its construction, drawing and cleanup come from
// the image class it is based on.
lv_obj_t* lv_canvas_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_canvas_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Stores the caller's pointer without copying the buffer, so the buffer must outlive its use by
// the canvas.
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf) {
    auto* c = (lv_canvas_t*)obj;
    c->draw_buf = draw_buf;
    // The draw buffer starts like an image descriptor, so it serves as the image source.
    lv_image_set_src(obj, draw_buf);
}

void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
    auto* c = (lv_canvas_t*)obj;
    // The stride is the length of a row in bytes and may include padding, so the buffer must hold
    // stride times height bytes, not just width times height pixels.
    uint32_t stride = lv_draw_buf_width_to_stride((uint32_t)w, cf);
    lv_draw_buf_init(&c->static_buf, (uint32_t)w, (uint32_t)h, cf, stride, buf, stride * (uint32_t)h);
    // The descriptor lives inside the widget and so lasts as long as it does. The pixel memory
    // remains the caller's.
    lv_canvas_set_draw_buf(obj, &c->static_buf);
}

lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj) { return ((lv_canvas_t*)obj)->draw_buf; }

// Colours are stored as blue, green, red. Opacity is kept only in ARGB8888: L8 and RGB888 have no
// place for it, and XRGB8888 gets a full fourth byte. Other formats are left unwritten.
static void px_write(uint8_t* p, lv_color_format_t cf, lv_color_t c, lv_opa_t opa) {
    switch(cf) {
        case LV_COLOR_FORMAT_L8: p[0] = lv_color_luminance(c); break;
        case LV_COLOR_FORMAT_RGB888: p[0] = c.blue, p[1] = c.green, p[2] = c.red; break;
        case LV_COLOR_FORMAT_XRGB8888: p[0] = c.blue, p[1] = c.green, p[2] = c.red, p[3] = 0xFF; break;
        case LV_COLOR_FORMAT_ARGB8888: p[0] = c.blue, p[1] = c.green, p[2] = c.red, p[3] = opa; break;
        default: break;
    }
}

void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
    lv_draw_buf_t* b = lv_canvas_get_draw_buf(obj);
    // Points outside the buffer are ignored, so shapes may run over the edge. Negative values must
    // be refused before the casts to unsigned, which would make them huge.
    if(b == nullptr || x < 0 || y < 0 || x >= (int32_t)b->header.w || y >= (int32_t)b->header.h) return;
    px_write((uint8_t*)lv_draw_buf_goto_xy(b, (uint32_t)x, (uint32_t)y), (lv_color_format_t)b->header.cf, color, opa);
    lv_obj_invalidate(obj);
}

// Overwrites every pixel and does not blend, so a low opacity in ARGB8888 makes the canvas itself
// see-through.
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
    lv_draw_buf_t* b = lv_canvas_get_draw_buf(obj);
    if(b == nullptr) return;
    auto cf = (lv_color_format_t)b->header.cf;
    uint32_t px = lv_color_format_get_size(cf);
    for(uint32_t y = 0; y < b->header.h; y++) {
        // Each row's start is looked up anew because the stride may be longer than the row's
        // pixels.
        auto* p = (uint8_t*)lv_draw_buf_goto_xy(b, 0, y);
        for(uint32_t x = 0; x < b->header.w; x++, p += px) px_write(p, cf, color, opa);
    }
    lv_obj_invalidate(obj);
}

void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer) {
    lv_draw_buf_t* b = lv_canvas_get_draw_buf(obj);
    LV_ASSERT_NULL(b);
    // Clearing the layer empties its task list, which lv_canvas_finish_layer tests to see whether
    // anything was drawn.
    memset(layer, 0, sizeof(*layer));
    layer->draw_buf = b;
    layer->color_format = (lv_color_format_t)b->header.cf;
    // Drawing coordinates start at the canvas's own corner, not the screen's. A canvas 100 wide
    // covers x 0 to 99, and the clip starts as the whole buffer.
    layer->buf_area = lv_area_t{0, 0, (int32_t)b->header.w - 1, (int32_t)b->header.h - 1};
    layer->_clip_area = layer->buf_area;
}

void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer) {
    if(layer->draw_task_head == nullptr) return;
    // The queued tasks must have reached the buffer before the repaint is requested, or the screen
    // could show the canvas half drawn.
    lv_draw_layer_wait(layer);
    lv_obj_invalidate(obj);
}

// ---- bar ----
static void bar_constructor(const lv_obj_class_t*, lv_obj_t* obj);
static void bar_event(const lv_obj_class_t*, lv_event_t* e);

// The default size is 20 times as wide as it is high, apart from rounding, so a bar is horizontal
// unless it is resized.
const lv_obj_class_t lv_bar_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = bar_constructor,
    .destructor_cb = nullptr,
    .event_cb = bar_event,
    .user_data = nullptr,
    .name = "bar",
    .width_def = LV_DPI_DEF * 2,
    .height_def = LV_DPI_DEF / 10,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_bar_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static void bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* bar = (lv_bar_t*)obj;
    bar->min_value = 0;
    bar->max_value = 100;
    bar->cur_value = 0;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CHECKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

static void bar_event(const lv_obj_class_t*, lv_event_t* e) {
    if(lv_obj_event_base(&lv_bar_class, e) != LV_RESULT_OK) return;
    if(e->code != LV_EVENT_DRAW_MAIN) return;
    auto* obj = (lv_obj_t*)e->current_target;
    auto* bar = (lv_bar_t*)obj;
    int32_t range = bar->max_value - bar->min_value;
    // At the minimum nothing is filled. The range test also keeps the divisions below from
    // dividing by zero.
    if(range <= 0 || bar->cur_value <= bar->min_value) return;
    lv_area_t a;
    lv_obj_get_content_coords(obj, &a);
    int32_t w = lv_area_get_width(&a), h = lv_area_get_height(&a);
    // The 64-bit type widens the products below: 200 pixels times 30,000,000 is 6,000,000,000, too
    // much for 32 bits.
    int64_t v = bar->cur_value - bar->min_value;
    // The shape decides the direction, and a square counts as horizontal. A bar 200 wide with a
    // range of 0 to 100 and a value of 25 fills 50 pixels, from x1 to x1 + 49.
    if(w >= h) {
        int32_t len = (int32_t)(w * v / range);
        // Division rounds down, so a small value can give no pixels: 1 of 1000 on a width of 200
        // is 0. Going on would make an area that ends before it starts.
        if(len <= 0) return;
        a.x2 = a.x1 + len - 1;
    } else {
        int32_t len = (int32_t)(h * v / range);
        if(len <= 0) return;
        // A vertical bar grows upwards from its bottom edge, so the top is moved: a length of 30
        // sets y1 to y2 - 29.
        a.y1 = a.y2 - len + 1;
    }
    lv_draw_rect_dsc_t d;
    lv_obj_init_draw_rect_dsc(obj, LV_PART_INDICATOR, &d);
    lv_draw_rect((lv_layer_t*)e->param, &d, &a);
}

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_bar_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// The animation argument is unnamed and ignored: the new value applies at once. Values outside the
// range are pulled to its nearest end, and an unchanged value causes no repaint.
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t) {
    auto* bar = (lv_bar_t*)obj;
    value = LV_CLAMP(bar->min_value, value, bar->max_value);
    if(bar->cur_value == value) return;
    bar->cur_value = value;
    lv_obj_invalidate(obj);
}

void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    auto* bar = (lv_bar_t*)obj;
    // Reversed limits are swapped, so `min` is not above `max` when the current value is clamped.
    // Equal limits are accepted, and bar_event then draws no indicator.
    if(min > max) {
        int32_t t = min;
        min = max;
        max = t;
    }
    bar->min_value = min;
    bar->max_value = max;
    // The current value must stay within the range: 80 becomes 50 when the range shrinks to 0 to
    // 50. Widening the range later does not bring the old value back.
    bar->cur_value = LV_CLAMP(min, bar->cur_value, max);
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) { return ((const lv_bar_t*)obj)->cur_value; }
int32_t lv_bar_get_min_value(const lv_obj_t* obj) { return ((const lv_bar_t*)obj)->min_value; }
int32_t lv_bar_get_max_value(const lv_obj_t* obj) { return ((const lv_bar_t*)obj)->max_value; }
