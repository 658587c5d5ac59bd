// Sequential 16 MiB writes and reads through the storage client API (service, FatFs, block
// driver, card model) beside raw writes and reads of the same image file. The client API is
// timed in the simulator's virtual time (what the device would take at the bus rates the
// driver set); the raw I/O in host time. Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sim/cpu.h>

#include "storage_fixture.hpp"

namespace {

constexpr size_t kTotal = 16u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr off_t kRawOffset = off_t(560) << 20;  // free space at the end of "/ext"

Storage* storage;
std::string image;
std::vector<uint8_t> buffer(kChunk, 0x5A);

double virtual_seconds(uint64_t start_ns) { return double(sim_clock_now_ns() - start_ns) / 1e9; }

void BM_ClientWrite16MiB(benchmark::State& state) {
    for (auto _ : state) {
        const uint64_t start = sim_clock_now_ns();
        File* file = storage_file_alloc(storage);
        storage_file_open(file, "/ext/bench.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
        for (size_t done = 0; done < kTotal; done += kChunk) storage_file_write(file, buffer.data(), kChunk);
        storage_file_free(file);
        state.SetIterationTime(virtual_seconds(start));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_ClientRead16MiB(benchmark::State& state) {
    for (auto _ : state) {
        const uint64_t start = sim_clock_now_ns();
        File* file = storage_file_alloc(storage);
        storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING);
        for (size_t done = 0; done < kTotal; done += kChunk) storage_file_read(file, buffer.data(), kChunk);
        storage_file_free(file);
        state.SetIterationTime(virtual_seconds(start));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_RawWrite16MiB(benchmark::State& state) {
    const int fd = open(image.c_str(), O_WRONLY);
    for (auto _ : state) {
        for (size_t done = 0; done < kTotal; done += kChunk) {
            benchmark::DoNotOptimize(pwrite(fd, buffer.data(), kChunk, kRawOffset + off_t(done)));
        }
        fdatasync(fd);
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_RawRead16MiB(benchmark::State& state) {
    const int fd = open(image.c_str(), O_RDONLY);
    for (auto _ : state) {
        for (size_t done = 0; done < kTotal; done += kChunk) {
            benchmark::DoNotOptimize(pread(fd, buffer.data(), kChunk, kRawOffset + off_t(done)));
        }
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

BENCHMARK(BM_ClientWrite16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClientRead16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawWrite16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawRead16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) ms[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::string dir = storagetest::temp_dir();
    image = dir + "/card.img";
    if (storagetest::cardtool("mkimage " + image + " 600") != 0) return 1;
    RatioReporter reporter;
    storagetest::run({image}, [&](Storage* s) {
        storage = s;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    });
    const auto ratio = [&](const char* client, const char* raw) {
        return reporter.ms[raw] > 0 ? reporter.ms[client] / reporter.ms[raw] : 0.0;
    };
    printf("client API time is virtual (simulated card bus), raw I/O time is host time\n");
    printf("write 16 MiB: client API / raw image file = %.2f\n", ratio("BM_ClientWrite16MiB", "BM_RawWrite16MiB"));
    printf("read 16 MiB:  client API / raw image file = %.2f\n", ratio("BM_ClientRead16MiB", "BM_RawRead16MiB"));
    fflush(stdout);
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    _exit(0);  // the scheduler's threads never end
}
