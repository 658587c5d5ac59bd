// Two seconds of sound through the audio service, the SAI output and the speaker: the share of
// the simulated core that "AudioSrv" takes (kernel run-time counters, simulated microseconds),
// and the host time the playback takes against the two seconds it lasts (below 1: faster than
// the device would play it).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <FreeRTOS.h>
#include <task.h>
#include <sim/cpu.h>

#include "audio_i.h"
#include "sim/board/board.hpp"
#include "storage_fixture.hpp"
#include "tavo_hal_sai.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "toolbox/json_config.h"

namespace {

constexpr uint32_t kRateHz = 44642;
constexpr uint32_t kSeconds = 2;

// Set in main before the benchmarks run, since the benchmark function takes no argument of its own
// for it.
Audio* audio;

struct RunTimes {
    uint64_t audio_us = 0;
    uint64_t total_us = 0;
};

RunTimes run_times() {
    // Static, which keeps 64 task records off the calling task's stack. FreeRTOS fills in nothing
    // and returns 0 if there are more tasks than records, and the audio time then stays 0.
    static TaskStatus_t status[64];
    uint32_t total = 0;
    UBaseType_t n = uxTaskGetSystemState(status, 64, &total);
    RunTimes t;
    t.total_us = total;
    for(UBaseType_t i = 0; i < n; i++) {
        if(strcmp(status[i].pcTaskName, "AudioSrv") == 0) t.audio_us = status[i].ulRunTimeCounter;
    }
    return t;
}

void BM_PlayTwoSeconds(benchmark::State& state) {
    double share = 0;
    double realtime = 0;
    for(auto _ : state) {
        const RunTimes before = run_times();
        const auto start = std::chrono::steady_clock::now();
        audio_play_file(audio, "/ext/bench.snd");
        // Simulated time: the two seconds of sound plus a 200 ms tail, so the share is taken over
        // about 2.2 s.
        tavo_delay_ms(kSeconds * 1000 + 200);
        const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const RunTimes after = run_times();
        // Busy time over elapsed time between the snapshots: 44,000 of 2,200,000 microseconds
        // gives 2 percent. A total that has not grown gives 0 instead of a division by zero.
        share = after.total_us > before.total_us
                    ? 100.0 * double(after.audio_us - before.audio_us) / double(after.total_us - before.total_us)
                    : 0.0;
        realtime = host_s / kSeconds;
    }
    // Both values are overwritten in each iteration, so the counters report the last one.
    state.counters["audio_core_pct"] = share;
    state.counters["host_per_audio_s"] = realtime;
}

BENCHMARK(BM_PlayTwoSeconds)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::string dir = storagetest::temp_dir();
    storagetest::Boot boot;
    boot.image = storagetest::make_card();
    std::vector<int16_t> sound(size_t(kRateHz) * kSeconds);
    // A rising ramp that wraps within 0 to 32767: sample 337 is 32689 and sample 338 is 18.
    for(size_t i = 0; i < sound.size(); i++) sound[i] = int16_t((i * 97) & 0x7FFF);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // cardtool copies it.
    std::ofstream(dir + "/bench.snd", std::ios::binary)
        .write(reinterpret_cast<const char*>(sound.data()), std::streamsize(sound.size() * 2));
    if(storagetest::cardtool("put " + boot.image + " " + dir + "/bench.snd /ext/bench.snd") != 0) return 1;
    storagetest::run(boot, [&](Storage*) {
        sim::board::board_init();
        json_config_install_heap_hooks();
        tavo_hal_sai_init();
        // The service is started before its record is opened on the next line.
        storagetest::start_thread("AudioSrv", "audio", [] { audio_srv(nullptr); });
        audio = static_cast<Audio*>(tavo_record_open(RECORD_AUDIO));
        benchmark::RunSpecifiedBenchmarks();
    });
    // _exit skips stdio's flushing and the destructors, so output and the temporary folder are
    // dealt with first.
    fflush(stdout);
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    _exit(0);  // the scheduler's threads never end
}
