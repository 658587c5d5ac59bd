// device_info, sysctl, status_lights and the coprocessor's shell.
#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "cli_intercom.h"
#include "cli_k31.h"
#include "cli_k31_i.h"
#include "status_lights.h"
#include "storage.h"
#include "tavo_hal_info.h"
#include "tavo_hal_nvm.h"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

constexpr const char* coprocessor_prompt = "\r\n917>: ";
constexpr size_t coprocessor_pipe_size = 128;
// A coprocessor that sends nothing for this long is taken as gone, so no command waits on it.
constexpr uint32_t coprocessor_silence_ms = 1000;
constexpr uint32_t coprocessor_poll_ms = 10;
constexpr size_t copy_piece = 64;
constexpr size_t terminator_max = 32;
// Bounds each step, so a coprocessor that talks on without its prompt cannot hold a command.
constexpr size_t coprocessor_answer_max = 4096;

bool forward(PipeSide* dest, const char* data, size_t length) {
    return !dest || length == 0 || pipe_send(dest, data, length) == length;
}

// Reads until `terminator`, copying what came before it to dest (nullptr: discards); false when
// the source broke, the destination took less, the coprocessor fell silent or said too much.
bool copy_until(PipeSide* source, PipeSide* dest, const char* terminator) {
    const size_t term = strnlen(terminator, terminator_max);
    if(term == 0 || term == terminator_max) return false;
    char held[copy_piece + terminator_max];
    size_t count = 0;
    uint32_t silent = 0;
    for(size_t received = 0; received < coprocessor_answer_max;) {
        if(pipe_bytes_available(source) == 0) {
            if(pipe_state(source) == PipeStateBroken || silent >= coprocessor_silence_ms) return false;
            tavo_delay_ms(coprocessor_poll_ms);
            silent += coprocessor_poll_ms;
            continue;
        }
        silent = 0;
        if(pipe_receive(source, &held[count], 1) != 1) return false;
        count++;
        received++;
        if(count >= term && memcmp(held + count - term, terminator, term) == 0) {
            return forward(dest, held, count - term);
        }
        if(count == sizeof held) {
            // Keeps what may be the start of the terminator.
            const size_t n = count - (term - 1);
            if(!forward(dest, held, n)) return false;
            memmove(held, held + n, term - 1);
            count = term - 1;
        }
    }
    return false;
}

// A session of the coprocessor's shell on a private pipe; `local` is this side's end.
struct CoprocessorSession {
    CliIntercom* bridge;
    PipeSideBundle pipe;
    CliIntercomSpawnStatus status;
    PipeSide* local;
};

CoprocessorSession coprocessor_open() {
    CoprocessorSession session;
    session.bridge = static_cast<CliIntercom*>(tavo_record_open(RECORD_CLI_INTERCOM));
    session.pipe = pipe_alloc(coprocessor_pipe_size, 1);
    session.local = session.pipe.alices_side;
    session.status = cli_intercom_spawn(session.bridge, session.pipe.bobs_side);
    return session;
}

// True once the session is up and the coprocessor's prompt arrived.
bool coprocessor_ready(const CoprocessorSession& session) {
    return session.status == CliIntercomSpawnStatusOk && copy_until(session.local, nullptr, coprocessor_prompt);
}

void coprocessor_close(CoprocessorSession& session) {
    // Freeing this end ends the session; the bridge lets go of the other end before the join returns.
    pipe_free(session.local);
    if(session.status != CliIntercomSpawnStatusChannelTaken) cli_intercom_join(session.bridge);
    pipe_free(session.pipe.bobs_side);
    tavo_record_close(RECORD_CLI_INTERCOM);
}

bool send_text(PipeSide* pipe, const char* text) {
    const size_t length = strlen(text);
    return pipe_send(pipe, text, length) == length;
}

void print_property(const char* key, const char* value, bool, void*) {
    printf("%-30s: %s\r\n", key, value);
}

// "1" or "0" as the whole argument; otherwise the usage of `cmd`.
bool read_switch(TavoString* args, const char* cmd, bool* on) {
    int value = -1;
    TavoString* given = tavo_string_alloc();
    tavo_string_set(given, args);
    const bool ok = args_read_int_and_trim(args, &value) && (value == 0 || value == 1);
    if(ok) {
        *on = value == 1;
    } else {
        cli_print_usage(cmd, "<1|0>", tavo_string_get_cstr(given));
    }
    tavo_string_free(given);
    return ok;
}

void sysctl_usage() {
    printf("Usage:\r\nsysctl <cmd>\r\nCmd list:\r\n\tdebug - enables or disables debug mode\r\n");
    if(tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug)) {
        printf("\tstorage_bkp_unlock - locks or unlocks backup storage\r\n");
    }
}

void sysctl_debug(TavoString* args) {
    bool on = false;
    if(read_switch(args, "sysctl debug", &on)) {
        if(on) {
            tavo_hal_nvm_set_flag(TavoHalNvmFlagDebug);
            printf("Debug enabled.");
        } else {
            tavo_hal_nvm_reset_flag(TavoHalNvmFlagDebug);
            printf("Debug disabled.");
        }
    }
    cli_command_update_debug_mode();
}

void sysctl_storage_bkp_unlock(TavoString* args) {
    bool unlock = false;
    if(!read_switch(args, "sysctl storage_bkp_unlock", &unlock)) return;
    Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    storage_backup_set_readonly(storage, !unlock);
    tavo_record_close(RECORD_STORAGE);
    printf(unlock ? "Backup storage unlocked." : "Backup storage locked.");
}

} // namespace

bool cli_command_sl_cli_send_command_get_response(PipeSide* dest, const char* command) {
    CoprocessorSession session = coprocessor_open();
    const bool ok = coprocessor_ready(session) && send_text(session.local, command) &&
                    send_text(session.local, "\r") && copy_until(session.local, nullptr, command) &&
                    copy_until(session.local, nullptr, "\r\n") && copy_until(session.local, dest, coprocessor_prompt);
    coprocessor_close(session);
    return ok;
}

void cli_k31_device_info(PipeSide* pipe, TavoString*, void*) {
    tavo_hal_info_get(print_property, '_', nullptr);
    fflush(stdout);
    const bool answered = cli_command_sl_cli_send_command_get_response(pipe, "device_info");
    printf("%-30s: %s\r\n", "sl_intercom_status", answered ? "ok" : "error");
}

void cli_k31_sl_cli(PipeSide* pipe, TavoString*, void*) {
    // A private session first shows that the coprocessor answers; a silent one would leave the
    // terminal attached to nothing.
    CoprocessorSession probe = coprocessor_open();
    bool answers = coprocessor_ready(probe);
    coprocessor_close(probe);
    if(answers) {
        CliIntercom* bridge = static_cast<CliIntercom*>(tavo_record_open(RECORD_CLI_INTERCOM));
        fflush(stdout);
        answers = cli_intercom_spawn(bridge, pipe) == CliIntercomSpawnStatusOk && cli_intercom_join(bridge);
        tavo_record_close(RECORD_CLI_INTERCOM);
    }
    if(!answers) printf("error\r\n");
}

void cli_k31_sysctl(PipeSide*, TavoString* args, void*) {
    TavoString* cmd = tavo_string_alloc();
    args_read_string_and_trim(args, cmd);
    if(tavo_string_equal_str(cmd, "debug")) {
        sysctl_debug(args);
    } else if(tavo_string_equal_str(cmd, "storage_bkp_unlock") && tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug)) {
        sysctl_storage_bkp_unlock(args);
    } else {
        sysctl_usage();
    }
    tavo_string_free(cmd);
}

void cli_k31_status_lights(PipeSide*, TavoString* args, void*) {
    int rgb[3] = {};
    for(int& value : rgb) {
        if(!args_read_int_and_trim(args, &value) || value < 0 || value > 255) {
            printf("Usage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n");
            return;
        }
    }
    StatusLightsCommand command = {StatusLightsPresetStaticColor,
                                   {static_cast<uint8_t>(rgb[2]), static_cast<uint8_t>(rgb[1]),
                                    static_cast<uint8_t>(rgb[0])}};
    StatusLights* lights = static_cast<StatusLights*>(tavo_record_open(RECORD_STATUS_LIGHTS));
    status_lights_send_command(lights, &command);
    tavo_record_close(RECORD_STATUS_LIGHTS);
}
