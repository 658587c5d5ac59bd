/*
 * Boots the board's models, runs a test body on them and offers the battery scenario, the running
 * service and a record of its events. run() comes first, start_service() inside its body, and an
 * EventLog after that, as it needs the service's channel.
 */
#include "power_fixture.hpp"

#include "tavo_hal_clock.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_thread.h"

namespace powertest {

void run(const std::function<void()>& body) {
    tavotest::run_hal(
        [&body] {
            tavo_hal_clock_init();
            tavo_log_set_level(TavoLogLevelDebug);
            body();
        },
        [] { sim::board::board_init(); });
}

sim::board::ChargerScenario on_battery(uint16_t mv, bool usb) {
    sim::board::ChargerScenario s;
    s.vbat_mv = mv;
    s.vbus = usb;
    return s;
}

Power* start_service() {
    tavotest::spawn("PowerSrv", TavoThreadPriorityNormal, [] { power_srv_app(nullptr); });
    return static_cast<Power*>(tavo_record_open(POWER_RECORD));
}

EventLog::EventLog(Power* p) : power(p) {
    subscription = tavo_pubsub_subscribe(
        power_get_pubsub(power),
        [](const void* message, void* context) {
            // Type 4 becomes 'e', so a run of events compares as one string.
            static_cast<EventLog*>(context)->types += char('a' + static_cast<const PowerEvent*>(message)->type);
        },
        this);
}

EventLog::~EventLog() {
    tavo_pubsub_unsubscribe(power_get_pubsub(power), subscription);
}

}  // namespace powertest
