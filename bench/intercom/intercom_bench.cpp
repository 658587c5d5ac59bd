// Frames per second through the coprocessor link, in virtual and in real time, beside the
// link's physical limit: 1024-byte frames of ten bits a character at the 11 428 571 baud the
// port's divider gives. Each mode boots once, so each runs in a process of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sim/cpu.h>
#include <sys/wait.h>
#include <unistd.h>

#include "intercom.h"
#include "link_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

// Without arguments the program acts as the parent: it runs itself once per mode through a pipe,
// reads back one result line and prints a table row. With a mode as argument it is the child,
// which sets the clock mode, boots the link, sends its frames, prints that line and exits. The
// child's stdout is therefore the interface between the two, and its errors go to stderr. The
// limit here comes to 11428571 / 10240, about 1116 frames per second.
constexpr double kPhysicalFramesPerSecond = 11428571.0 / (1024 * 10);

// Sends `count` full frames and prints: mode, frames, wall seconds, simulated seconds.
void measure(const char* mode, unsigned count) {
    linktest::run([mode, count] {
        if(!linktest::wait_synced(5000)) {
            fprintf(stderr, "bench_intercom: the link did not sync\n");
            _exit(1);
        }
        tavo_delay_ms(200);
        Intercom* intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
        // With 1019 bytes of payload, a 1024-byte frame has 5 bytes left for everything else.
        static uint8_t payload[1019];
        memset(payload, 0x5A, sizeof payload);
        // Frames the model counted before the measurement are subtracted later. The unsigned
        // difference stays right even if the counter wraps.
        const unsigned before = linktest::model_frames();
        const auto wall0 = std::chrono::steady_clock::now();
        const uint64_t sim0 = sim_clock_now_ns();
        for(unsigned i = 0; i < count; i++) {
            intercom_tx(intercom, IntercomChannelDebug, payload, sizeof payload, TavoWaitForever);
        }
        while(linktest::model_frames() - before < count) tavo_delay_ms(1);
        // Both clocks are read only once the model has counted all the frames, so the time covers
        // delivery and not just queueing.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double simulated = double(sim_clock_now_ns() - sim0) / 1e9;
        printf("%s %u %.6f %.6f\n", mode, count, wall, simulated);
        // Stdout is a pipe here and thus fully buffered; _exit would discard the line without this
        // flush.
        fflush(stdout);
        _exit(0);
    });
}

// Writes the two rates only when it returns true.
bool run_child(const char* self, const char* mode, double* wall_fps, double* sim_fps) {
    std::string command = std::string(self) + " " + mode;
    FILE* child = popen(command.c_str(), "r");
    if(!child) return false;
    char name[16];
    unsigned frames = 0;
    double wall = 0, simulated = 0;
    // The width 15 leaves room for the terminator in name. A child that failed before printing
    // yields fewer than four fields and is reported as a failed run.
    const bool ok = fscanf(child, "%15s %u %lf %lf", name, &frames, &wall, &simulated) == 4;
    pclose(child);
    // Also guards the divisions below against a time of zero.
    if(!ok || wall <= 0 || simulated <= 0) return false;
    *wall_fps = frames / wall;
    *sim_fps = frames / simulated;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if(argc == 2 && strcmp(argv[1], "virtual") == 0) {
        // The mode is chosen before measure boots the link.
        sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
        measure("virtual", 2000);
    } else if(argc == 2 && strcmp(argv[1], "real") == 0) {
        sim_clock_set_mode(SIM_CLOCK_REALTIME);
        measure("real", 500);
    } else if(argc == 1) {
        printf("%-8s %14s %14s %12s\n", "mode", "frames/s host", "frames/s sim", "host/limit");
        for(const char* mode : {"virtual", "real"}) {
            double wall_fps = 0, sim_fps = 0;
            if(!run_child(argv[0], mode, &wall_fps, &sim_fps)) {
                fprintf(stderr, "bench_intercom: %s run failed\n", mode);
                return 1;
            }
            // The last column compares host speed with the wire: 558 frames per second would show
            // as 0.500.
            printf("%-8s %14.0f %14.0f %12.3f\n", mode, wall_fps, sim_fps, wall_fps / kPhysicalFramesPerSecond);
        }
        printf("physical limit: %.0f frames/s (1024-byte frames at 11428571 baud)\n", kPhysicalFramesPerSecond);
        return 0;
    }
    fprintf(stderr, "usage: bench_intercom [virtual|real]\n");
    return 2;
}
