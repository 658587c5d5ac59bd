// A board that boots, resets and loses power: each start prints one line, so a test sees the
// process image run again (same pid) and what the backup SRAM kept.
//   hal_boot_probe --board DIR [--fresh] options|record|control|dfu|stage|css
// "control" serves the control socket "control" in the board folder until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <sim/cpu.h>
#include <sim/host/board.hpp>
#include <sim/host/control.hpp>
#include <sim/mcu/mcu.hpp>

#include <k31_ll.h>

#include "tavo.h"
#include "tavo_hal.h"
#include "tavo_hal_cortex.h"
#include "tavo_hal_flash.h"
#include "tavo_hal_interrupt.h"
#include "tavo_hal_mpu.h"
#include "tavo_hal_nvm.h"
#include "tavo_log.h"

namespace {

void print_log(const uint8_t* data, size_t size, void*) {
    fwrite(data, 1, size, stdout);
    fflush(stdout);
}

int boot_number() {
    const char* previous = getenv("HAL_PROBE_BOOT");
    const int boot = previous ? atoi(previous) + 1 : 1;
    setenv("HAL_PROBE_BOOT", std::to_string(boot).c_str(), 1);
    return boot;
}

}  // namespace

int main(int argc, char** argv) {
    sim::host::boot_init(argc, argv);
    std::string board;
    std::string scenario;
    bool fresh = false;
    for(int i = 1; i < argc; i++) {
        if(strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
            board = argv[++i];
        } else if(strcmp(argv[i], "--fresh") == 0) {
            fresh = true;
        } else {
            scenario = argv[i];
        }
    }
    sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
    std::string error;
    if(board.empty() || !sim::host::board_open(board, fresh, &error)) {
        fprintf(stderr, "hal_boot_probe: %s\n", error.c_str());
        return 2;
    }
    sim::mcu::mcu_init();
    const int boot = boot_number();

    tavo_init();
    tavo_hal_init_early();
    if(scenario == "control") {
        sim::host::control_register_builtins();
        if(!sim::host::control_start("control", &error)) {
            fprintf(stderr, "hal_boot_probe: %s\n", error.c_str());
            return 2;
        }
    }
    printf("boot %d pid %d debug %d mode %d level %d\n", boot, int(getpid()),
           int(tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug)), int(tavo_hal_nvm_get_boot_mode()),
           int(tavo_log_get_level()));
    fflush(stdout);
    if(scenario == "options") {
        tavo_hal_flash_init();  // the first start on a fresh board resets in here, once
    } else if(scenario == "record") {
        if(boot == 1) {
            tavo_hal_nvm_set_flag(TavoHalNvmFlagDebug);
            tavo_hal_nvm_set_boot_mode(TavoHalNvmBootModeUpdate);
            tavo_hal_cortex_system_reset();
        }
        if(boot == 2) sim::host::board_power_cut();
    } else if(scenario == "control") {
        for(;;) sim_cpu_wfi();
    } else if(scenario == "dfu") {
        tavo_hal_deinit_early();
        tavo_hal_cortex_jump(TavoHalCortexJumpDFU);
    } else if(scenario == "stage" || scenario == "bad_stage") {
        // A 16-byte image at the start of RAM: stack pointer, then a Thumb entry inside it (or not).
        const uint32_t vectors[4] = {SRAM1_BASE + 0x1000, scenario == "stage" ? SRAM1_BASE + 9 : SRAM1_BASE + 0x101,
            0, 0};
        memcpy(k31_memory(SRAM1_BASE, sizeof(vectors)), vectors, sizeof(vectors));
        tavo_hal_cortex_jump(TavoHalCortexJumpSRAM);
    } else if(scenario == "css" && boot == 1) {
        // The firmware's own clock-security handler takes the NMI, logs and resets.
        tavo_log_add_handler(TavoLogHandler{print_log, nullptr});
        tavo_hal_mpu_init();
        tavo_hal_interrupt_init();
        sim::mcu::rcc_inject_hse_css();
        sim_cpu_preempt();
    }
    printf("done\n");
    return 0;
}
