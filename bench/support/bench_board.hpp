// A benchmark that runs on the simulated board in virtual time: `run` starts the board with an
// "Init" thread running `init`, whose benchmark thread calls `finished` once the benchmarks have
// printed; the process then ends (the scheduler's threads never do).
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <sim/cpu.h>

#include "tavo.h"
#include "tavo_thread.h"

namespace bench_board {

inline std::mutex done_mutex;
inline std::condition_variable done_cv;
inline bool done = false;

inline void finished() {
    fflush(stdout);
    {
        std::lock_guard lock(done_mutex);
        done = true;
    }
    done_cv.notify_all();
}

[[noreturn]] inline void run(TavoThreadCallback init) {
    std::thread board([init] {
        sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
        tavo_init();
        TavoThread* thread = tavo_thread_alloc_ex("Init", 4096, init, nullptr);
        tavo_thread_set_priority(thread, TavoThreadPriorityInit);
        tavo_thread_start(thread);
        tavo_run();
    });
    board.detach();
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [] { return done; });
    fflush(stdout);
    _exit(0);
}

}  // namespace bench_board
