// The shell command "update": flashes the coprocessor's images through its bootloader, and
// probes the bootloader when the Debug flag is set.
#include <cstdio>

#include "cli.h"
#include "tavo_hal_nvm.h"
#include "tavo_string.h"
#include "update_917.h"

extern "C" void update_cli_command(PipeSide* pipe, TavoString* args, void* context);

namespace {

void update_cli_usage(bool debug) {
    printf("Usage:\r\n");
    printf("update <917|917_ta%s|install> path\r\n", debug ? "|917_probe" : "");
}

} // namespace

void update_cli_command(PipeSide*, TavoString* args, void*) {
    // Read once, so the choice of subcommand and the usage text agree within one command.
    const bool debug = tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug);
    TavoString* subcommand = tavo_string_alloc();
    TavoString* path = tavo_string_alloc();
    args_read_string_and_trim(args, subcommand);
    // The probe needs no path, so a missing one is only remembered here and tested by the branches
    // that flash.
    const bool has_path = args_read_string_and_trim(args, path);
    // With the flag clear, "917_probe" matches no branch and falls through to the usage text.
    if(debug && tavo_string_equal_str(subcommand, "917_probe")) {
        update_cli_917_probe();
    } else if(has_path && tavo_string_equal_str(subcommand, "917")) {
        update_cli_917_flash(tavo_string_get_cstr(path), false);
    } else if(has_path && tavo_string_equal_str(subcommand, "917_ta")) {
        update_cli_917_flash(tavo_string_get_cstr(path), true);
    } else {
        update_cli_usage(debug);
    }
    // Freed only after the flash call has returned, because that call works on this string's
    // buffer.
    tavo_string_free(path);
    tavo_string_free(subcommand);
}
