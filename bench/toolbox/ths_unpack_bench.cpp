// Unpacking a .ths archive onto the simulated card beside `tar -xzf` of the same files on the
// host. The firmware side is measured in the simulator's virtual time (card transfers cost their
// modelled time, computation on the simulated core costs none), the host side in wall time; the
// counter "ths_over_tar_gz" is their ratio. Only one boot fits in a process, so the firmware
// side runs once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <toolbox/tar_archive.h>

#include "storage_fixture.hpp"
#include "tavo_kernel.h"
#include "toolbox_card.hpp"

namespace {

// 64 files of 32 KiB: half text-like (compressible), half random.
struct Fixture {
    std::string dir = storagetest::temp_dir();
    std::string src = dir + "/src";
    std::string ths = dir + "/a.ths";
    std::string tgz = dir + "/a.tar.gz";
    Fixture() {
        std::filesystem::create_directories(src + "/d");
        std::mt19937 random(5);
        for (int i = 0; i < 64; i++) {
            std::string bytes(32 * 1024, '\0');
            for (size_t j = 0; j < bytes.size(); j++) {
                bytes[j] = i % 2 ? char(random()) : char("timer work rest\n"[(j + size_t(i)) % 16]);
            }
            std::ofstream(src + "/d/f" + std::to_string(i) + ".bin", std::ios::binary) << bytes;
        }
        storagetest::sh(std::string(THS_PACK) + " " + src + " " + ths);
        storagetest::sh("tar -C " + src + " -czf " + tgz + " d");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double firmware_ms = 0;

void BM_ThsUnpackOnCard(benchmark::State& state) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, fixture().ths, "/ext/a.ths");
    for (auto _ : state) {
        toolboxtest::run(image, [&](Storage* storage) {
            storage_simply_mkdir(storage, "/ext/out");
            const uint32_t start = tavo_get_tick();
            TarArchive* archive = tar_archive_alloc(storage);
            const bool ok = tar_archive_open(archive, "/ext/a.ths", TarOpenModeReadHeatshrink) &&
                            tar_archive_unpack_to(archive, "/ext/out", nullptr);
            tar_archive_free(archive);
            firmware_ms = double(tavo_get_tick() - start) * 1000.0 / tavo_kernel_get_tick_frequency();
            if (!ok) state.SkipWithError("unpacking failed");
        });
        state.SetIterationTime(firmware_ms / 1000.0);
    }
    state.SetLabel("firmware side in simulated virtual time");
    state.counters["virtual_ms"] = firmware_ms;
}
BENCHMARK(BM_ThsUnpackOnCard)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GnuTarGzipOnHost(benchmark::State& state) {
    double total_ms = 0;
    for (auto _ : state) {
        const std::string out = storagetest::temp_dir();
        const auto start = std::chrono::steady_clock::now();
        storagetest::sh("tar -C " + out + " -xzf " + fixture().tgz);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(ms / 1000.0);
        total_ms += ms;
    }
    const double host_ms = total_ms / double(state.iterations());
    state.counters["wall_ms"] = host_ms;
    state.SetLabel("host wall time; ratio = virtual ms / wall ms");
    state.counters["ths_over_tar_gz"] = host_ms > 0 ? firmware_ms / host_ms : 0;
}
BENCHMARK(BM_GnuTarGzipOnHost)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
