// One whole-screen redraw of each display through the gui service: LVGL renders every pixel into
// the display's frame buffer and the flush hands it to the display service (the front service
// copies it for its LED chain, the back service packs it for the OLED). Reported as host time
// against the 16 ms refresh period the device has for it (below 1: the redraw fits).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>

#include "bench_redraw.hpp"
#include "gui_fixture.hpp"
#include "gui_i.h"
#include "widget.h"

namespace {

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

void BM_FullRedraw(benchmark::State& state) {
    benchredraw::measure(state, gui, "front 72x16 RGB888", "back 160x80 L8");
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
