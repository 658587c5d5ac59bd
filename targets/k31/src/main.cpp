#include "platform_boot.h"
#include "tavo.h"
#include "tavo_crash.h"
#include "tavo_hal.h"
#include "tavo_hal_power.h"
#include "tavo_hal_nvm.h"
#include "tavo_kernel.h"
#include "tavo_thread.h"
#include "zelkora.h"

#include <toolbox/json_config.h>

namespace {

constexpr uint32_t init_stack_size = 4096;
constexpr uint32_t update_settle_ms = 200;

} // namespace

int main(void) {
    tavo_init();
    // cJSON is a shared library: its allocations reach the runtime heap only through its hooks.
    json_config_install_heap_hooks();
    tavo_hal_init_early();

    TavoThread* init = tavo_thread_alloc_ex("Init", init_stack_size, init_task, nullptr);
    tavo_thread_set_priority(init, TavoThreadPriorityInit);

    if(tavo_hal_nvm_get_boot_mode() == TavoHalNvmBootModeUpdate) {
        tavo_delay_ms(update_settle_ms);
        // Back to Normal first, so a failing update cannot loop into update mode again.
        tavo_hal_nvm_set_boot_mode(TavoHalNvmBootModeNormal);
        platform_boot_to_update();
        tavo_hal_power_reset();
    }

    tavo_thread_start(init);
    tavo_run();
    tavo_crash("Kernel is Dead");
}
