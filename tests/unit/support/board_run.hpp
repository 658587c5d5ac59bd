// A started scheduler is global to the process and never returns: it runs on a detached thread
// of its own while the test's thread waits for the body to finish. Each process boots once, so
// tests are registered one process per case (gtest_discover_tests).
#pragma once

#include <functional>

namespace boardrun {

// Runs `start` (which starts the scheduler) on its own thread and returns once finish() was
// called. A second call in the same process fails the test.
void run(std::function<void()> start);

// Called by the body's thread when it is done: holds virtual time and wakes run().
void finish();

}  // namespace boardrun
