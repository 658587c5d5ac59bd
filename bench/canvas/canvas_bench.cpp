// One draw of the canvas's most elements (half texts, half images, on both displays), as the draw
// route hands it: the caller's host time for the whole draw, and per element, which is how long
// the canvas holds the gui lock at a time (it takes the lock once per element), each against the
// 16 ms refresh period the gui has (below 1: it fits).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_redraw.hpp"
#include "canvas_app.h"
#include "gui_fixture.hpp"
#include "tavo_record.h"

namespace {

CanvasApp* canvas;
CanvasElementsArray* elements;

void BM_DrawMostElements(benchmark::State& state) {
    double total_ms = 0;
    for(auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool shown = canvas_show_elements(canvas, "bench", elements);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if(!shown) state.SkipWithError("the draw failed");
    }
    const double per_draw_ms = total_ms / double(state.iterations());
    state.counters["draw_share_of_16ms"] = per_draw_ms / benchredraw::kRefreshPeriodMs;
    state.counters["gui_lock_hold_share_of_16ms"] = per_draw_ms / CANVAS_ELEMENTS_MAX / benchredraw::kRefreshPeriodMs;
}

BENCHMARK(BM_DrawMostElements)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::ostringstream picture_bytes;
    picture_bytes << std::ifstream(PICTURE, std::ios::binary).rdbuf();
    guitest::run([](guitest::Rig&) {
        guitest::start("Canvas", "canvas", canvas_app);
        canvas = static_cast<CanvasApp*>(tavo_record_open(RECORD_CANVAS));
        static std::string ids[CANVAS_ELEMENTS_MAX];
        TavoString* picture = tavo_string_alloc_set_str("/ext/picture.bin");
        CanvasElementsArray draw;
        for(int i = 0; i < CANVAS_ELEMENTS_MAX; i++) {
            ids[i] = "element " + std::to_string(i);
            CanvasElement element{};
            element.element_id = ids[i].c_str();
            element.x = uint16_t(i % 8 * 9);
            element.y = uint16_t(i / 8 * 2);
            element.display = i % 2 ? GuiDisplayIdBack : GuiDisplayIdFront;
            element.type = i % 4 < 2 ? CanvasElementTypeText : CanvasElementTypeImage;
            if(element.type == CanvasElementTypeText) {
                element.text.text_str = "12:34";
            } else {
                element.image.file_path = picture;
            }
            draw.push_back(element);
        }
        elements = &draw;
        benchmark::RunSpecifiedBenchmarks();
    }, {{"/ext/picture.bin", picture_bytes.str()}});
    fflush(stdout);
    _exit(0);  // the scheduler's threads never end
}
