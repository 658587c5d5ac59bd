// One whole-screen redraw of each display showing the timer's heaviest frame: on the front the
// remaining time under a transition (a colour multiplied in) and the pause overlay (a blurred,
// dimmed snapshot, an additive mask), both mid-way; on the back the timer card, whose mirror
// scales the front's RGB888 buffer onto the L8 panel. Host time against the 16 ms refresh period
// (below 1: the redraw fits).
#include <benchmark/benchmark.h>

#include <unistd.h>


#include "bench_redraw.hpp"
#include "gui_fixture.hpp"
#include "gui_i.h"
#include "pause_overlay.h"
#include "tavo_kernel.h"
#include "timer_card.h"
#include "timer_label.h"
#include "transition_overlay.h"

namespace {

Gui* gui;

Widget* main_root(GuiDisplayId id) {
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), id);
}

void build_scenes() {
    gui_lock(gui);
    timer_label_set_time(timer_label_alloc(main_root(GuiDisplayIdFront)), 1499);
    timer_card_set_time(timer_card_alloc(main_root(GuiDisplayIdBack)), 1499);
    TransitionOverlay* transition = transition_overlay_alloc(main_root(GuiDisplayIdFront));
    const TransitionOverlayPreset preset{TransitionOverlayTypeColor, TransitionOverlayBlendModeMultiply,
                                         {60000, 60000}, TransitionOverlayEffectPress,
                                         {.color = Color{.b = 40, .g = 40, .r = 255}}};
    transition_overlay_set_preset(transition, &preset);
    transition_overlay_show(transition);
    transition_overlay_start(transition);
    pause_overlay_show(pause_overlay_alloc(main_root(GuiDisplayIdFront)), true);
    gui_unlock(gui);
    tavo_delay_ms(500);  // both overlays mid-way
}

void BM_TimerFrame(benchmark::State& state) {
    benchredraw::measure(state, gui, "front: transition and pause overlays", "back: timer card");
}

BENCHMARK(BM_TimerFrame)->Arg(GuiDisplayIdFront)->Arg(GuiDisplayIdBack)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    guitest::run([](guitest::Rig& rig) {
        gui = rig.gui;
        build_scenes();
        benchmark::RunSpecifiedBenchmarks();
    });
    fflush(stdout);
    _exit(0);  // the scheduler's threads never end
}
