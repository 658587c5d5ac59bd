/*
 * Brings up a simulated board with its coprocessor model, starts the link service and the chosen
 * services on it, and runs a test body there. The helpers question the model through text control
 * lines and read its status answer. The waits poll in steps of simulated time, so they have to be
 * called from a thread inside run.
 */
#include "link_fixture.hpp"

#include <cstdlib>

#include <sim/board/board.hpp>
#include <sim/host/board.hpp>
#include <sim/radio/link.hpp>

#include "intercom.h"
#include "tavo_hal_clock.h"
#include "tavo_hal_serial_control.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "tavo_thread.h"

extern "C" int32_t input_srv(void*);
extern "C" int32_t status_lights_srv(void*);
// Weak, so a test program without the shell bridge still links. The address is then null, so
// cli_intercom may be set only where the bridge is linked in.
extern "C" int32_t cli_intercom_srv(void*) __attribute__((weak));

namespace linktest {
namespace {

void start_service(const char* name, uint32_t stack, TavoThreadCallback entry) {
    TavoThread* thread = tavo_thread_alloc_service(name, stack, entry, nullptr);
    tavo_thread_start(thread);
}

void open_board() {
    // A writable array, because mkdtemp puts the folder's name in place of the X's.
    char dir[] = "/tmp/linktest-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string error;
    ASSERT_TRUE(sim::host::board_open(dir, true, &error)) << error;
    sim::board::board_init();
    ASSERT_TRUE(sim::radio::radio_start(ZELKORA_RADIO, &error)) << error;
}

}  // namespace

void run(const std::function<void()>& body, const Services& services) {
    tavotest::run_hal(
        [&] {
            tavo_hal_clock_init();
            tavo_hal_serial_control_init();
            // Has to come before the link service starts, so that a model told to be silent misses
            // even the first sync.
            if (services.before_link) services.before_link();
            start_service("IntercomSrv", 2048, intercom_srv);
            tavo_record_open(RECORD_INTERCOM);
            if (services.input) start_service("InputSrv", 1024, input_srv);
            if (services.status_lights) start_service("StatusLightsSrv", 1024, status_lights_srv);
            if (services.cli_intercom) start_service("CliIntercomSrv", 2048, cli_intercom_srv);
            body();
        },
        open_board);
}

std::string radio(const std::string& line) {
    std::string answer;
    sim::radio::radio_control(line, [&answer](const std::string& a) { answer = a; });
    return answer;
}

unsigned model_frames() {
    const std::string status = radio("radio status");
    const size_t at = status.find("frames=");
    // Skips the 7 characters of "frames="; stoul stops at the first non-digit, so "frames=12 x"
    // gives 12.
    return at == std::string::npos ? 0U : static_cast<unsigned>(std::stoul(status.substr(at + 7)));
}

bool wait_synced(uint32_t max_ms) {
    // wait_synced(3000) asks up to 301 times, at 0, 10 and so on up to 3000 ms.
    for (uint32_t waited = 0; waited <= max_ms; waited += 10) {
        if (radio("radio status").find("synced=1") != std::string::npos) return true;
        tavo_delay_ms(10);
    }
    return false;
}

bool wait_log(const tavotest::LogCapture& log, const std::string& text, uint32_t max_ms) {
    for (uint32_t waited = 0; waited <= max_ms; waited += 10) {
        if (log.text.find(text) != std::string::npos) return true;
        tavo_delay_ms(10);
    }
    return false;
}

}  // namespace linktest
