// Sequential 16 MiB writes and reads through the storage client API (service, FatFs, block
// driver, card model) beside raw writes and reads of the same image file, all in host wall
// time: the simulator runs in virtual time, so the card's modelled bus time costs nothing and
// the ratio is the host's cost of the whole stack against the file it lands in. The virtual
// time the transfers took is what the device would need; it is printed on its own line.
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
constexpr int kIterations = 3;
constexpr off_t kRawOffset = off_t(560) << 20;  // free space at the end of "/ext"

Storage* storage;
std::string image;
std::vector<uint8_t> buffer(kChunk, 0x5A);

// Simulated seconds per benchmark, summed over its iterations.
std::map<std::string, double> simulated_seconds;

template <typename Transfer>
void client_run(benchmark::State& state, const char* name, FS_AccessMode access, FS_OpenMode mode,
                Transfer transfer) {
    for (auto _ : state) {
        const uint64_t start = sim_clock_now_ns();
        File* file = storage_file_alloc(storage);
        storage_file_open(file, "/ext/bench.bin", access, mode);
        for (size_t done = 0; done < kTotal; done += kChunk) transfer(file);
        storage_file_free(file);
        simulated_seconds[name] += double(sim_clock_now_ns() - start) / 1e9;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_ClientWrite16MiB(benchmark::State& state) {
    client_run(state, "write", FSAM_WRITE, FSOM_CREATE_ALWAYS,
               [](File* file) { storage_file_write(file, buffer.data(), kChunk); });
}

void BM_ClientRead16MiB(benchmark::State& state) {
    client_run(state, "read", FSAM_READ, FSOM_OPEN_EXISTING,
               [](File* file) { storage_file_read(file, buffer.data(), kChunk); });
}

void BM_RawWrite16MiB(benchmark::State& state) {
    const int fd = open(image.c_str(), O_WRONLY);
    for (auto _ : state) {
        for (size_t done = 0; done < kTotal; done += kChunk) {
            benchmark::DoNotOptimize(pwrite(fd, buffer.data(), kChunk, kRawOffset + off_t(done)));
        }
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

BENCHMARK(BM_ClientWrite16MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_ClientRead16MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_RawWrite16MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_RawRead16MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);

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
    printf("host wall time, client API (virtual-time simulator) / raw image file I/O:\n");
    printf("write 16 MiB: %.2f\n", ratio("BM_ClientWrite16MiB", "BM_RawWrite16MiB"));
    printf("read 16 MiB:  %.2f\n", ratio("BM_ClientRead16MiB", "BM_RawRead16MiB"));
    const auto throughput = [&](const char* name) {
        const double seconds = simulated_seconds[name] / kIterations;
        return seconds > 0 ? double(kTotal) / (1 << 20) / seconds : 0.0;
    };
    printf("simulated card (what the device would reach): write %.1f MiB/s, read %.1f MiB/s\n", throughput("write"),
           throughput("read"));
    fflush(stdout);
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    _exit(0);  // the scheduler's threads never end
}
