/*
 * Brings the system up from the first thread: init_task prepares the hardware and the log console,
 * then zelkora_init logs the version and boot mode and starts a thread for each row of the service
 * table. Afterwards the same thread stays on as the background worker. The hardware has to come
 * first, since the log output and the services build on it.
 */
#include "zelkora.h"

#include "applications.h"
#include "tavo.h"
#include "tavo_hal.h"
#include "tavo_hal_nvm.h"
#include "tavo_hal_sai.h"
#include "tavo_hal_serial_control.h"
#include "tavo_hal_version.h"
#include "tavo_log.h"
#include "tavo_thread.h"

namespace {

constexpr const char* zelkora_tag = "Zelkora";
constexpr const char* zelkora_services_tag = "SvcStartup";
constexpr uint32_t zelkora_console_baud_rate = 230400;

} // namespace

int32_t init_task(void*) {
    tavo_hal_init();
    tavo_hal_sai_init();
    // Needs the serial control that tavo_hal_init has started, and comes before zelkora_init so
    // that the banner reaches this console.
    tavo_hal_serial_control_set_logging_config(TavoHalSerialIdUsart6, zelkora_console_baud_rate);
    zelkora_init();
    // Must not return, as no return value follows it.
    tavo_background();
}

void zelkora_print_version(const char* target, const Version* version) {
    if(!version) {
        TAVO_LOG_I(zelkora_tag, "No build info for %s", target);
        return;
    }
    TAVO_LOG_I(zelkora_tag,
               "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
               target, version_get_version(version), version_get_builddate(version),
               version_get_githash(version), version_get_gitbranchnum(version),
               version_get_dirty_flag(version) ? " (dirty)" : "", version_get_gitbranch(version));
}

void zelkora_init_services(void) {
    TAVO_LOG_I(zelkora_services_tag, "Starting %d services", static_cast<int>(ZELKORA_SERVICES_COUNT));
    for(size_t i = 0; i < ZELKORA_SERVICES_COUNT; i++) {
        const ZelkoraInternalApplication& service = ZELKORA_SERVICES[i];
        TAVO_LOG_D(zelkora_services_tag, "Starting service %s", service.name);
        TavoThread* thread = tavo_thread_alloc_service(service.name, static_cast<uint32_t>(service.stack_size),
                                                       service.app, nullptr);
        // The id is set before the start, so the service never runs without it.
        tavo_thread_set_appid(thread, service.appid);
        tavo_thread_start(thread);
    }
}

void zelkora_init(void) {
    zelkora_print_version("Firmware", tavo_hal_version_get_firmware_version());
    TAVO_LOG_I(zelkora_tag, "Boot mode %d", static_cast<int>(tavo_hal_nvm_get_boot_mode()));
    zelkora_init_services();
    TAVO_LOG_I(zelkora_tag, "Startup complete");
}
