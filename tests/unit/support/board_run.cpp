/*
 * Lets a test wait for a scheduler that does not return: run() starts it on a detached thread and
 * sleeps until finish() sets the shared flag under the same mutex.
 */
#include "board_run.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <sim/cpu.h>

namespace {

std::mutex done_mutex;
std::condition_variable done_cv;
bool done = false;
bool booted = false;

}  // namespace

namespace boardrun {

void run(std::function<void()> start) {
    ASSERT_FALSE(booted) << "the kernel boots once per process";
    booted = true;
    std::thread(std::move(start)).detach();
    std::unique_lock lock(done_mutex);
    // The predicate covers a finish() that came before this wait.
    done_cv.wait(lock, [] { return done; });
}

void finish() {
    sim_clock_hold();
    {
        std::lock_guard lock(done_mutex);
        done = true;
    }
    done_cv.notify_all();
}

}  // namespace boardrun
