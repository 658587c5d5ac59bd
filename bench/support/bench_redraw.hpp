// For benchmarks of what the gui draws: one whole-screen redraw of a display, timed in host time
// against the 16 ms refresh period (below 1: the redraw fits).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

#include "gui_i.h"

namespace benchredraw {

constexpr double kRefreshPeriodMs = 16.0;

inline void redraw(Gui* gui, GuiDisplayId id) {
    lv_display_t* display = gui->displays[id].lv_display;
    gui_lock(gui);
    lv_obj_invalidate(lv_display_get_screen_active(display));
    lv_refr_now(display);
    gui_unlock(gui);
}

// The benchmark's argument is the display; its label says what the display shows.
inline void measure(benchmark::State& state, Gui* gui, const char* front_label, const char* back_label) {
    const GuiDisplayId id = static_cast<GuiDisplayId>(state.range(0));
    double total_ms = 0;
    for(auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        redraw(gui, id);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetLabel(id == GuiDisplayIdFront ? front_label : back_label);
    state.counters["share_of_16ms"] = total_ms / double(state.iterations()) / kRefreshPeriodMs;
}

}  // namespace benchredraw
