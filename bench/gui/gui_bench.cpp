// One whole-screen redraw of each display through the gui service: LVGL renders every pixel into
// the display's frame buffer and the flush hands it to the display service (the front service
// copies it for its LED chain, the back service packs it for the OLED). Reported as host time
// against the 16 ms refresh period the device has for it (below 1: the redraw fits).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "gui_fixture.hpp"
#include "gui_i.h"
#include "widget.h"

namespace {

constexpr double kRefreshPeriodMs = 16.0;

Gui* gui;

// A screen of the kind applications show: filled boxes and text on the Main and System layers.
void build_scene(GuiDisplayId id) {
    Widget* main = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), id);
    Widget* system = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), id);
    const int32_t w = lv_display_get_horizontal_resolution(gui->displays[id].lv_display);
    for(int i = 0; i < 4; i++) {
        Widget* box = widget_alloc(main);
        widget_set_pos(box, i * w / 4, 2);
        widget_set_width(box, w / 5);
        widget_set_height(box, LV_PCT(50));
        widget_set_background_color(box, Color{uint8_t(40 * i), 200, uint8_t(255 - 40 * i)}, 0.8f);
        lv_obj_t* label = lv_label_create(&box->base);
        lv_label_set_text(label, "12:34");
    }
    Widget* overlay = widget_alloc(system);
    widget_set_height(overlay, LV_SIZE_CONTENT);
    widget_set_align(overlay, AlignBottomMid);
    lv_label_set_text(lv_label_create(&overlay->base), "Work 25m");
}

void redraw(GuiDisplayId id) {
    lv_display_t* display = gui->displays[id].lv_display;
    gui_lock(gui);
    lv_obj_invalidate(lv_display_get_screen_active(display));
    lv_refr_now(display);
    gui_unlock(gui);
}

void BM_FullRedraw(benchmark::State& state) {
    const GuiDisplayId id = static_cast<GuiDisplayId>(state.range(0));
    double total_ms = 0;
    for(auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        redraw(id);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetLabel(id == GuiDisplayIdFront ? "front 72x16 RGB888" : "back 160x80 L8");
    state.counters["share_of_16ms"] = total_ms / double(state.iterations()) / kRefreshPeriodMs;
}

BENCHMARK(BM_FullRedraw)->Arg(GuiDisplayIdFront)->Arg(GuiDisplayIdBack)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    guitest::run([](guitest::Rig& rig) {
        gui = rig.gui;
        gui_lock(gui);
        build_scene(GuiDisplayIdFront);
        build_scene(GuiDisplayIdBack);
        gui_unlock(gui);
        benchmark::RunSpecifiedBenchmarks();
    });
    fflush(stdout);
    _exit(0);  // the scheduler's threads never end
}
