// Shared test fixture: one lv_init per process, a virtual tick, the memory drive of
// lv_host_fs.h on 'C', and displays with a whole-screen buffer whose flushes are recorded.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "lv_host_fs.h"
#include "lvgl.h"

namespace lvtest {

extern uint32_t tick;
void advance(uint32_t ms);  // moves the tick and runs the timer handler every millisecond

struct Display {
    lv_display_t* disp = nullptr;
    std::vector<uint8_t> buf;
    std::vector<lv_area_t> flushes;
    Display(int32_t w, int32_t h, lv_color_format_t cf);
    ~Display();
    const uint8_t* px(int32_t x, int32_t y) const;
    lv_obj_t* screen() const { return lv_display_get_screen_active(disp); }
    void refresh();
};

// Base fixture: deletes what a test left behind.
class Lvgl : public ::testing::Test {
protected:
    void TearDown() override;
};

}  // namespace lvtest
