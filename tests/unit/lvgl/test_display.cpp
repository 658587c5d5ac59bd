// Invalidation and refresh, layers, the global lock and the draw thread.
#include "lvgl_test.h"

using lvtest::advance;
using lvtest::Display;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with a fresh display and an
// empty flush list.
class Disp : public lvtest::Lvgl {
protected:
    Display d{160, 80, LV_COLOR_FORMAT_L8};
    // The screen is emptied while the display still exists, since d is destroyed only after
    // TearDown.
    void TearDown() override {
        lv_obj_clean(d.screen());
        Lvgl::TearDown();
    }
    // The opaque background makes the box visible, and local style 0 means the main part in its
    // default state. Areas are inclusive, so a box at 5,5 covers pixels 5 to 14 on both axes.
    lv_obj_t* box(lv_obj_t* parent, int32_t x, int32_t y, lv_color_t c) {
        lv_obj_t* o = lv_obj_create(parent);
        lv_obj_set_size(o, 10, 10);
        lv_obj_set_pos(o, x, y);
        lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(o, c, 0);
        return o;
    }
};

bool same(const lv_area_t& a, const lv_area_t& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

TEST_F(Disp, InvalidatedAreasAndOneFlushPerRefresh) {
    d.refresh();
    ASSERT_EQ(d.flushes.size(), 1u);
    EXPECT_TRUE(same(d.flushes[0], {0, 0, 159, 79}));
    d.refresh();
    EXPECT_EQ(d.flushes.size(), 1u) << "nothing invalid: no flush";

    lv_obj_t* a = box(d.screen(), 5, 5, lv_color_white());
    d.refresh();
    ASSERT_EQ(d.flushes.size(), 2u);
    EXPECT_TRUE(same(d.flushes[1], {5, 5, 14, 14}));
    EXPECT_EQ(*d.px(5, 5), 255);

    lv_obj_t* b = box(d.screen(), 100, 60, lv_color_white());
    d.refresh();
    lv_obj_set_x(a, 30);
    lv_obj_set_style_bg_color(b, lv_color_make(128, 128, 128), 0);
    d.refresh();
    // Both changes, old and new places, go out in one flush.
    ASSERT_EQ(d.flushes.size(), 4u);
    // The area is the bounding box of four squares: a's old place starts at 5,5 and b's square
    // ends at 109,69, with a's new place in between.
    EXPECT_TRUE(same(d.flushes[3], {5, 5, 109, 69}));
    EXPECT_EQ(*d.px(5, 5), 0);
    EXPECT_EQ(*d.px(30, 5), 255);
    EXPECT_EQ(*d.px(100, 60), 128);

    lv_obj_add_flag(a, LV_OBJ_FLAG_HIDDEN);
    d.refresh();
    EXPECT_TRUE(same(d.flushes.back(), {30, 5, 39, 14}));
    EXPECT_EQ(*d.px(30, 5), 0);

    // From the timer handler: the refresh timer runs every 16 ms.
    size_t before = d.flushes.size();
    lv_obj_set_y(b, 0);
    advance(16);
    EXPECT_EQ(d.flushes.size(), before + 1);
    // Two more refresh periods pass with nothing invalid, so the timer runs without flushing.
    advance(32);
    EXPECT_EQ(d.flushes.size(), before + 1);
}

TEST_F(Disp, LayersDrawInOrderAndReadyEventFollowsEachRefresh) {
    // Static because the captureless callback cannot reach a local, and reset below so that
    // repeated runs count from zero.
    static int ready;
    ready = 0;
    lv_display_add_event_cb(d.disp, [](lv_event_t*) { ready++; }, LV_EVENT_REFR_READY, nullptr);
    box(lv_display_get_layer_bottom(d.disp), 0, 0, lv_color_make(10, 10, 10));
    box(d.screen(), 2, 0, lv_color_make(20, 20, 20));
    box(lv_display_get_layer_top(d.disp), 4, 0, lv_color_make(30, 30, 30));
    box(lv_display_get_layer_sys(d.disp), 6, 0, lv_color_make(40, 40, 40));
    d.refresh();
    // Each box is 10 pixels wide and starts 2 pixels after the one beneath it, so each lower layer
    // shows for 2 pixels. The topmost covers columns 6 to 15, and column 16 is bare screen.
    const uint8_t expect[] = {10, 10, 20, 20, 30, 30, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 0};
    for(int x = 0; x < 17; x++) EXPECT_EQ(*d.px(x, 0), expect[x]) << x;
    // Nothing is invalid now, yet the ready event must still arrive a second time.
    d.refresh();
    EXPECT_EQ(ready, 2);
    EXPECT_EQ(lv_display_get_buf_active(d.disp)->data, d.buf.data());
    EXPECT_EQ(lv_obj_get_display(lv_display_get_layer_sys(d.disp)), d.disp);
}

TEST_F(Disp, TheLockIsTakenOnlyByTheTimerHandler) {
    // The count is compared as a difference, because earlier tests in the process may have taken
    // the lock already.
    uint32_t before = lv_host_lock_count();
    lv_group_t* g = lv_group_create();
    lv_obj_t* o = lv_obj_create(d.screen());
    lv_obj_set_flex_flow(o, LV_FLEX_FLOW_COLUMN);
    lv_obj_t* l = lv_label_create(o);
    lv_label_set_text(l, "AB");
    lv_group_add_obj(g, l);
    lv_obj_t* bar = lv_bar_create(o);
    lv_bar_set_value(bar, 20, LV_ANIM_ON);
    lv_obj_update_layout(o);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, o);
    lv_anim_set_exec_cb(&a, [](void* obj, int32_t v) { lv_obj_set_x((lv_obj_t*)obj, v); });
    lv_anim_start(&a);
    lv_timer_t* t = lv_timer_create([](lv_timer_t*) {}, 50, nullptr);
    lv_obj_invalidate(o);
    d.refresh();
    lv_timer_delete(t);
    lv_group_delete(g);
    lv_obj_delete(o);
    EXPECT_EQ(lv_host_lock_count(), before);
    lv_timer_handler();
    EXPECT_EQ(lv_host_lock_count(), before + 1);
    // The periodic handler runs the timer handler only when a timer is due (every 16 ms here).
    lv_timer_periodic_handler();
    uint32_t after_first = lv_host_lock_count();
    lv_timer_periodic_handler();
    EXPECT_EQ(lv_host_lock_count(), after_first);
    // The tick is moved directly because advance() would call lv_timer_handler() on each
    // millisecond, taking the lock itself and spoiling the count.
    lvtest::tick += 16;
    lv_timer_periodic_handler();
    EXPECT_EQ(lv_host_lock_count(), after_first + 1);
    // The lock is the OS layer's mutex, open to a timed take by the application.
    EXPECT_NE(LV_GLOBAL_DEFAULT()->lv_general_mutex.impl, nullptr);
}

TEST_F(Disp, DrawingRunsOnTheSwdrawThread) {
    const lv_thread_t* t = lv_host_last_thread();
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "swdraw");
    EXPECT_EQ(t->stack_size, 4096u);
    EXPECT_EQ(t->prio, LV_THREAD_PRIO_HIGH);
}

}  // namespace
