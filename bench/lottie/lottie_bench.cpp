// Rendering: each Lottie file of the card, frame after frame through the ThorVG layer as the
// Lottie service draws it, in host time against the animation's frame period (below 1: the
// frame is ready before the next is due; rlottie's work takes no simulated time).
// Card read: one frame of the card's test .anim read as the animated image reads it (a seek
// to the frame, then the frame through the storage client), in simulated time against its
// frame period.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "anim_format.h"
#include "storage_fixture.hpp"
#include "tavo_kernel.h"
#include "thorvg_lottie.h"
#include "toolbox/json_config.h"

namespace {

// Main builds a card image with the animations on it, boots the storage service from that image
// and runs the benchmarks inside the booted system. The Lottie benchmark draws into a plain memory
// buffer and adds up host time, while the read benchmark adds up simulated ticks. Both step
// through the frames in order, start again after the last one and divide their mean cost by the
// animation's own frame period. The storage handle is shared through this global because benchmark
// functions receive only their state.
Storage* storage;

// The benchmark's argument is an index into this list, so DenseRange must cover its entries, and
// main relies on the same order when it fills the card.
const char* const lottie_files[] = {"/ext/apps_assets/lottie_player/wave.json", "/ext/animations/bounce.json",
                                    "/ext/animations/still.json"};

void BM_LottieFrame(benchmark::State& state) {
    const char* path = lottie_files[state.range(0)];
    state.SetLabel(path);
    auto animation = tvg::LottieAnimation::gen();
    auto canvas = tvg::SwCanvas::gen();
    float w = 0, h = 0;
    if(animation->picture()->load(path) != tvg::Result::Success || animation->picture()->size(&w, &h) != tvg::Result::Success) {
        state.SkipWithError("cannot load");
        return;
    }
    // One 32-bit pixel per element; the size is only known once the picture has loaded.
    std::vector<uint32_t> buffer(size_t(w * h));
    // The width is given twice because the second argument is the stride in pixels and the rows
    // have no padding.
    canvas->target(buffer.data(), uint32_t(w), uint32_t(w), uint32_t(h), tvg::SwCanvas::ARGB8888);
    // The canvas draws the animation's own picture, so choosing a frame on the animation changes
    // what the next update draws.
    canvas->push(tvg::cast(animation->picture()));
    const float frames = animation->totalFrame();
    // The duration is in seconds: 2 s with 60 frames gives about 33,333 microseconds per frame.
    const double period_us = 1e6 * animation->duration() / frames;
    float frame = 0;
    double host_s = 0;
    for(auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        animation->frame(frame);
        canvas->update();
        canvas->draw(true);
        // Waits for the drawing to finish, so it belongs inside the timed span.
        canvas->sync();
        host_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // With 60 frames, 59 is followed by 0, as 59 + 1 is no longer below 60.
        frame = frame + 1 < frames ? frame + 1 : 0;
    }
    const double render_us = 1e6 * host_s / double(state.iterations());
    state.counters["render_us"] = render_us;
    state.counters["period_us"] = period_us;
    state.counters["render_per_period"] = render_us / period_us;
}

BENCHMARK(BM_LottieFrame)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_AnimFrameRead(benchmark::State& state) {
    File* file = storage_file_alloc(storage);
    uint8_t header[ANIM_FORMAT_HEADER_SIZE];
    AnimFormatInfo info{};
    // The order matters: the header can be read only from an open file and parsed only when all
    // its bytes have arrived. The first failure skips the rest.
    if(!storage_file_open(file, "/ext/animations/test.anim", FSAM_READ, FSOM_OPEN_EXISTING) ||
       storage_file_read(file, header, sizeof(header)) != sizeof(header) ||
       !anim_format_parse_header(header, storage_file_size(file), &info)) {
        state.SkipWithError("cannot open the animation");
        storage_file_free(file);
        return;
    }
    std::vector<uint8_t> frame(info.frame_size);
    uint32_t index = 0;
    uint64_t sim_us = 0;
    for(auto _ : state) {
        const uint64_t start = tavo_get_tick();
        storage_file_seek(file, uint32_t(anim_format_frame_offset(&info, index)), true);
        storage_file_read(file, frame.data(), frame.size());
        // Ticks are taken as milliseconds, so a single read is only known to 1 ms. The mean is
        // finer: 50 ticks over 200 reads give 250 microseconds.
        sim_us += 1000 * (tavo_get_tick() - start);
        // Wraps to the first frame, which keeps the offset within the file when there are fewer
        // frames than iterations.
        index = (index + 1) % info.frame_count;
    }
    storage_file_free(file);
    const double read_us = double(sim_us) / double(state.iterations());
    const double period_us = 1000.0 * anim_format_frame_period_ms(&info);
    state.counters["sim_read_us"] = read_us;
    state.counters["period_us"] = period_us;
    state.counters["read_per_period"] = read_us / period_us;
    state.counters["frame_bytes"] = double(info.frame_size);
}

BENCHMARK(BM_AnimFrameRead)->Unit(benchmark::kMicrosecond)->Iterations(200);

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the bytes unchanged. A path that cannot be opened gives an empty string, not an error.
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    storagetest::Boot boot;
    boot.image = storagetest::make_card();
    // The files go into the image before the boot, at the paths the benchmarks open later.
    if(!storagetest::put_files(boot.image,
                               {{lottie_files[0], read_file(ASSETS "/lottie/apps_assets/lottie_player/wave.json")},
                                {lottie_files[1], read_file(ASSETS "/lottie/animations/bounce.json")},
                                {lottie_files[2], read_file(ASSETS "/lottie/animations/still.json")},
                                {"/ext/animations/test.anim", read_file(TEST_ANIM)}}))
        return 1;
    storagetest::run(boot, [&](Storage* s) {
        storage = s;
        json_config_install_heap_hooks();
        // Has to run before the first canvas is made. Zero threads means that ThorVG renders on
        // the calling thread, so the measured time contains all of the work.
        tvg::Initializer::init(0, tvg::CanvasEngine::Sw);
        benchmark::RunSpecifiedBenchmarks();
    });
    fflush(stdout);
    _exit(0);  // the scheduler's threads never end
}
