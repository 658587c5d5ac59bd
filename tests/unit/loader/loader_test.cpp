/*
 * Runs the loader service on its own thread inside a simulated system and drives it from the test
 * body through its public calls. The event flags come first, then the service thread, then the
 * record that yields the loader. A successful stop is only a request: the end of an application
 * arrives later as a pubsub event, which releases a semaphore the test waits on before it checks
 * the lock. The last test instead expects the whole process to exit.
 */
#include <string>

#include <gtest/gtest.h>

#include "loader.h"
#include "tavo_hal_power.h"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"
#include "test_apps.h"

namespace {

// Time for a started application to get going before its state is checked. It is also the margin
// that puts a stop clearly past the slow application's pause.
constexpr uint32_t settle_ms = 50;

// The context is the semaphore handed over at subscription. Other event types are skipped, so one
// count stands for one ended application.
void on_loader_event(const void* message, void* context) {
    if(static_cast<const LoaderEvent*>(message)->type == LoaderEventTypeApplicationStopped) {
        tavo_semaphore_release(static_cast<TavoSemaphore*>(context));
    }
}

// Copies into a std::string so that EXPECT_EQ compares characters, not pointers; the caller still
// owns the argument.
std::string text(TavoString* string) {
    return tavo_string_get_cstr(string);
}

TEST(Loader, StartsStopsAndReapsApplicationsAfterTheStartHooks) {
    tavotest::run_hal([] {
        test_hooks_flag = tavo_event_flag_alloc();
        test_stubborn_release = tavo_event_flag_alloc();
        tavotest::LogCapture log;
        TavoThread* service = tavo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
        tavo_thread_start(service);
        auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
        // Starts empty and counts, so an application that ends before the test begins to wait is
        // not missed.
        TavoSemaphore* stopped = tavo_semaphore_alloc(8, 0);
        tavo_pubsub_subscribe(loader_get_pubsub(loader), on_loader_event, stopped);
        TavoString* error = tavo_string_alloc();
        // A marker text: it must survive the name query that fails while nothing runs.
        TavoString* name = tavo_string_alloc_set_str("keep");

        // The first request is served once both hooks, run side by side, have returned.
        EXPECT_EQ(loader_stop(loader), LoaderStatusErrorAppNotRunning);
        // All three low bits must be set; a value of 5 would give 5 & 7 = 5 and fail.
        EXPECT_EQ(tavo_event_flag_get(test_hooks_flag) & 7u, 7u);
        const size_t executing = log.text.find("Executing system start hooks");
        ASSERT_NE(executing, std::string::npos);
        // Searching from the first message's position checks the order too, not just that both
        // were logged.
        EXPECT_NE(log.text.find("All start hooks returned", executing), std::string::npos);
        EXPECT_FALSE(loader_get_application_name(loader, name));
        EXPECT_EQ(text(name), "keep");
        EXPECT_FALSE(loader_is_locked(loader));

        // Matches neither "canvas" nor "Canvas", which both start below, so the lookup has to
        // respect case.
        EXPECT_EQ(loader_start(loader, "CANVAS", nullptr, error), LoaderStatusErrorUnknownApp);
        EXPECT_EQ(text(error), "Application \"CANVAS\" not found");
        EXPECT_NE(log.text.find("Status [3]: Application \"CANVAS\" not found"), std::string::npos);

        // By appid, with an empty argument text: a NULL context.
        EXPECT_TRUE(tavo_hal_power_sleep_available());
        EXPECT_EQ(loader_start(loader, "canvas", "", error), LoaderStatusOk);
        EXPECT_EQ(text(error), "App started");
        tavo_delay_ms(settle_ms);
        EXPECT_TRUE(loader_is_locked(loader));
        EXPECT_FALSE(tavo_hal_power_sleep_available());  // no application lets the device sleep
        EXPECT_TRUE(loader_get_application_name(loader, name));
        EXPECT_EQ(text(name), "Canvas");
        // The refusal names the running application by its display name, although it was started
        // by appid.
        EXPECT_EQ(loader_start(loader, "Stubborn", nullptr, error), LoaderStatusErrorAppStarted);
        EXPECT_EQ(text(error), "Loader is locked, please close the \"Canvas\" first");
        EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
        // Waits for the real end. The lock is checked right after, so it has to be gone soon after
        // the event is published.
        ASSERT_EQ(tavo_semaphore_acquire(stopped, 2000), TavoStatusOk);
        EXPECT_FALSE(loader_is_locked(loader));
        EXPECT_TRUE(tavo_hal_power_sleep_available());
        EXPECT_NE(log.text.find("App returned: 7"), std::string::npos);
        EXPECT_STREQ(test_canvas_args, "<null>");

        // By display name, with arguments, then without any: a NULL context again.
        for(const char* args : {"hello", static_cast<const char*>(nullptr)}) {
            // No error string is passed here: a caller that does not want the text may leave it
            // out.
            EXPECT_EQ(loader_start(loader, "Canvas", args, nullptr), LoaderStatusOk);
            tavo_delay_ms(settle_ms);
            EXPECT_STREQ(test_canvas_args, args ? args : "<null>");
            EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
            ASSERT_EQ(tavo_semaphore_acquire(stopped, 2000), TavoStatusOk);
        }

        // Without a signal handler the application keeps running; the stop stays asked.
        EXPECT_EQ(loader_start(loader, "stubborn", nullptr, nullptr), LoaderStatusOk);
        tavo_delay_ms(settle_ms);
        EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
        // Twenty times the settle time, so an application still present is staying, not merely
        // slow to leave.
        tavo_delay_ms(1000);
        EXPECT_TRUE(loader_is_locked(loader));
        // Lets the application return by itself; no second stop is sent.
        tavo_event_flag_set(test_stubborn_release, 1);
        ASSERT_EQ(tavo_semaphore_acquire(stopped, 2000), TavoStatusOk);
        EXPECT_FALSE(loader_is_locked(loader));
        EXPECT_NE(log.text.find("Application stopped. Free heap: "), std::string::npos);

        tavo_string_free(name);
        tavo_string_free(error);
    });
}

// The thread exists but its loop is not running: before the loop starts, and after it ended
// while the application cleans up. A stop then is taken once the loop runs, or is moot.
TEST(Loader, AStopWhileTheApplicationIsOutsideItsLoopIsKeptUntilItEnds) {
    tavotest::run_hal([] {
        test_hooks_flag = tavo_event_flag_alloc();
        tavotest::LogCapture log;
        TavoThread* service = tavo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
        tavo_thread_start(service);
        auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
        TavoSemaphore* stopped = tavo_semaphore_alloc(8, 0);
        tavo_pubsub_subscribe(loader_get_pubsub(loader), on_loader_event, stopped);
        const uint32_t ends_within_ms = 4 * test_slow_pause_ms;

        struct Case {
            const char* what;
            // Counted from the return of loader_start; 0 asks for the stop at once.
            uint32_t first_stop_after_ms;
            // Sends a second stop one settle time after the first, which by then has ended the
            // loop.
            bool stop_again;
        };
        const Case cases[] = {
            {"before its loop", 0, false},
            {"halfway to its loop", test_slow_pause_ms / 2, false},
            {"again while it cleans up", test_slow_pause_ms + settle_ms, true},
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(loader_start(loader, "slow", nullptr, nullptr), LoaderStatusOk);
            tavo_delay_ms(c.first_stop_after_ms);
            EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
            if(c.stop_again) {
                tavo_delay_ms(settle_ms);
                // Proves the clean-up is still going on; otherwise the second stop would find no
                // application.
                EXPECT_TRUE(loader_is_locked(loader));
                EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
            }
            // An assertion, because the next case could not start on a loader that is still
            // locked.
            ASSERT_EQ(tavo_semaphore_acquire(stopped, ends_within_ms), TavoStatusOk);
            EXPECT_FALSE(loader_is_locked(loader));
            // Nothing of an earlier stop lingers: the loader is idle again before the next case.
            EXPECT_EQ(loader_stop(loader), LoaderStatusErrorAppNotRunning);
        }
        EXPECT_NE(log.text.find("App returned: 3"), std::string::npos);
    });
}

// EXPECT_EXIT runs the body in a child process, so the halt does not end the test run. The release
// flag is never set, which keeps the application from leaving.
TEST(LoaderDeathTest, AnApplicationThatNeverTakesTheStopHaltsTheSystem) {
    EXPECT_EXIT(tavotest::run_hal([] {
                    test_hooks_flag = tavo_event_flag_alloc();
                    test_stubborn_release = tavo_event_flag_alloc();
                    TavoThread* service = tavo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
                    tavo_thread_start(service);
                    auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
                    EXPECT_EQ(loader_start(loader, "stubborn", nullptr, nullptr), LoaderStatusOk);
                    EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
                    // Keeps the body alive until the halt comes; the 1000 ms wait in the first
                    // test passes without one.
                    tavo_delay_ms(5000);
                }),
                ::testing::ExitedWithCode(3), "Update app to support signals");
}

}  // namespace
