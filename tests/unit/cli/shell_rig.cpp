/*
 * Runs a shell on one end of an in-memory pipe and plays its terminal on the other. Whatever the
 * shell prints is moved from the pipe into output_, where the waiting and cutting methods search
 * it. joined_ and terminal_freed_ record how far the shutdown has got, so that the destructor
 * finishes only what is left.
 */
#include "shell_rig.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "cli_commands_common.h"
#include "cli_k31.h"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace clitest {

// Only the record's existence and address mean anything, as there is just an int behind it. It is
// static to outlive the call, and the check lets several rigs be built in turn.
void ensure_loader_record() {
    static int loader_stand_in;
    if(!tavo_record_exists("loader")) tavo_record_create("loader", &loader_stand_in);
}

ShellRig::ShellRig(void (*extra)(CliRegistry*)) {
    ensure_loader_record();
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    terminal_ = pipe.alices_side;
    registry_ = cli_registry_alloc();
    cli_registry_add_command_ex(registry_, "echo", CliCommandFlagDefault, cli_command_echo, nullptr, 2048);
    cli_registry_add_command_ex(registry_, "free", CliCommandFlagDefault, cli_command_free, nullptr, 2048);
    cli_registry_add_command_ex(registry_, "uptime", CliCommandFlagDefault, cli_command_uptime, nullptr, 2048);
    cli_registry_add_command_ex(registry_, "top", CliCommandFlagDefault, cli_command_top, nullptr, 2048);
    cli_registry_add_command_ex(registry_, "log", CliCommandFlagDefault, cli_command_log, nullptr, 2048);
    // Runs after the built-in commands, so it can replace one by registering the same name, and
    // before the shell starts using the registry.
    if(extra) extra(registry_);
    shell_ = cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, registry_);
    // The shell frees its own pipe side, which leaves the rig only terminal_ to free.
    cli_shell_free_pipe_on_exit(shell_);
    cli_shell_start(shell_);
}

// The shell must have ended before it and its registry are freed. After a bare join() the terminal
// side is still open and is freed here; after hang_up() it is already gone.
ShellRig::~ShellRig() {
    if(!joined_) {
        hang_up();
    } else if(!terminal_freed_) {
        pipe_free(terminal_);
    }
    cli_shell_free(shell_);
    cli_registry_free(registry_);
}

void ShellRig::send(const std::string& bytes) {
    // The shell echoes while it reads: keep reading, or both ends would wait on full buffers.
    size_t sent = 0;
    while(sent < bytes.size() && pipe_state(terminal_) == PipeStateOpen) {
        const size_t room = pipe_spaces_available(terminal_);
        if(room == 0) {
            drain();
            tavo_delay_ms(1);
            continue;
        }
        // Offers no more than fits: with 100 bytes left and room for 30, it sends 30 and goes
        // round again.
        const size_t part = std::min(room, bytes.size() - sent);
        sent += pipe_send(terminal_, bytes.data() + sent, part);
    }
}

void ShellRig::drain() {
    const size_t available = pipe_bytes_available(terminal_);
    if(available == 0) return;
    std::string chunk(available, '\0');
    // Cuts the string to what really arrived, so no padding NULs reach output_.
    chunk.resize(pipe_receive(terminal_, chunk.data(), available));
    output_ += chunk;
}

bool ShellRig::read_until(const std::string& text, unsigned ms) {
    const uint32_t start = tavo_get_tick();
    while(output_.find(text) == std::string::npos) {
        if(pipe_bytes_available(terminal_) > 0) {
            drain();
            continue;
        }
        // Checked only when the pipe is empty. The unsigned difference stays right when the tick
        // counter wraps.
        if(tavo_get_tick() - start > ms) return false;
        tavo_delay_ms(1);
    }
    return true;
}

std::string ShellRig::run(const std::string& line) {
    clear();
    send(line + "\r");
    EXPECT_TRUE(read_until(prompt)) << line << ": " << output_;
    const std::string echoed = line + "\r\n";
    // For "echo hi" the echoed line is 9 characters long, so at index 0 the result starts at 9.
    // The last prompt ends it, so a prompt inside the command's own output does not cut it short.
    const size_t at = output_.find(echoed);
    const size_t from = at == std::string::npos ? 0 : at + echoed.size();
    const size_t end = output_.rfind(prompt);
    return from > end ? std::string() : output_.substr(from, end - from);
}

void ShellRig::hang_up() {
    // Breaking the pipe is what makes the shell leave, so it must come before the join, which
    // would otherwise wait on. terminal_ must not be used afterwards.
    pipe_free(terminal_);
    terminal_freed_ = true;
    join();
}

// Called alone, it suits a shell that exits by itself; its last output can still be drained.
void ShellRig::join() {
    cli_shell_join(shell_);
    joined_ = true;
}

}  // namespace clitest
