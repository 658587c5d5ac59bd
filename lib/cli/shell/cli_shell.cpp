/*
 * Runs a command line on a thread of its own, around an event loop that wakes for pipe data, a
 * broken pipe and an escape time-out. Bytes pass one at a time through the ANSI parser, and a
 * finished key is offered first to the completions and then to the line editor, whose Enter
 * handler calls back here to run the command. A command runs either directly on the shell's thread
 * or on a new thread, which is joined while the pipe is detached from the loop. Callers allocate,
 * start, join and then free; the shell struct is the state that the callbacks and built-ins share.
 */
#include "cli_shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli_shell_i.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_thread.h"

namespace {

constexpr const char* shell_tag = "CliShell";
constexpr uint32_t shell_stack_size = 4096;
constexpr uint32_t shell_ansi_timeout_ms = 10;
constexpr uint8_t cli_telnet_iac = 0xFF;
// The loader is held open while a command runs, so that applications it starts stay reachable.
constexpr const char* shell_loader_record = "loader";
constexpr const char* shell_help_address = "README.md, section \"Shell commands\"";

CliShell* shell_of(void* context) {
    return static_cast<CliShell*>(context);
}

// Components are stored untyped because the key dispatch hands them to the actions as void
// pointers.
CliShellLine* shell_line(CliShell* shell) {
    return static_cast<CliShellLine*>(shell->components[CliShellComponentLine]);
}

// An action or fallback that returns true consumes the key; false lets the search go on, so a
// completion key pressed while the popup is closed still reaches the line editor. The actions need
// not flush themselves, since both ways out after a search flush stdout.
void cli_shell_process_parser_result(CliShell* shell, CliAnsiParserResult result) {
    if(!result.is_done || result.result.key == CliKeyUnrecognized) return;
    // The order must match CliShellComponent, as one index picks both the key set and its context.
    // Completions come first so that an open popup can take Enter and the arrows before the editor
    // does.
    const CliShellKeyComboSet* sets[CliShellComponentCount] = {&cli_shell_completions_key_combo_set,
                                                               &cli_shell_line_key_combo_set};
    for(size_t component = 0; component < CliShellComponentCount; component++) {
        const CliShellKeyComboSet* set = sets[component];
        void* context = shell->components[component];
        for(size_t i = 0; i < set->count; i++) {
            const CliShellKeyComboRecord& record = set->records[i];
            if(record.combo.modifiers == result.result.modifiers && record.combo.key == result.result.key &&
               record.action(result.result, context)) {
                fflush(stdout);
                return;
            }
        }
        if(set->fallback && set->fallback(result.result, context)) break;
    }
    fflush(stdout);
}

void cli_shell_timer_expired(void* context) {
    CliShell* shell = shell_of(context);
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
}

// Telnet's answers go out as soon as the byte that asked for them has been read: a timing mark
// read after an interrupt tells the client that the interrupted command's output is complete.
void cli_shell_send_telnet_reply(CliShell* shell) {
    // A reply is sent after every byte fed, so the parser has little chance to gather more than
    // fits here.
    uint8_t reply[16];
    const size_t size = cli_ansi_parser_take_reply(shell->ansi_parser, reply, sizeof(reply));
    if(size == 0) return;
    tavo_thread_stdout_write(reinterpret_cast<const char*>(reply), size);
    tavo_thread_stdout_flush();
}

// Telnet's Ctrl-C is an interrupt, which stops the command, and a timing mark, which the client
// waits for, discarding all output until it is answered. The mark came with the interrupt: it
// is answered now, before the prompt, or the client would discard the prompt too. The first
// other key is kept for after the prompt.
void cli_shell_answer_telnet_before_prompt(CliShell* shell) {
    char byte = 0;
    while(!shell->has_held_key && pipe_bytes_available(shell->pipe) > 0 &&
          tavo_thread_stdin_read(&byte, 1, 0) == 1) {
        // The cast matters where char is signed: 0xFF would otherwise compare as -1. With FF FD 06
        // 'l' 's' waiting, the first three bytes go to the parser, 'l' is held and 's' stays in
        // the pipe for the event loop.
        if(!cli_ansi_parser_in_telnet(shell->ansi_parser) && static_cast<uint8_t>(byte) != cli_telnet_iac) {
            shell->held_key = byte;
            shell->has_held_key = true;
            return;
        }
        cli_ansi_parser_feed(shell->ansi_parser, byte); // an interrupt here finds the command gone
        cli_shell_send_telnet_reply(shell);
    }
}

// Takes one byte per call. Handling it may run a whole command before this returns, so the pipe
// can have been detached and attached again by the time the later lines run.
void cli_shell_data_available(PipeSide* pipe, void* context) {
    CliShell* shell = shell_of(context);
    // Started again for every byte, so it expires only once the input pauses; that is how a lone
    // ESC is told from the start of a sequence.
    tavo_event_loop_timer_start(shell->ansi_parsing_timer, shell_ansi_timeout_ms);
    char byte = 0;
    tavo_check(tavo_thread_stdin_read(&byte, 1, 0) == 1);
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed(shell->ansi_parser, byte));
    cli_shell_send_telnet_reply(shell);
    // A command ran meanwhile and a key typed ahead was read after it: its turn, after the prompt.
    while(shell->has_held_key) {
        // Cleared before the key is handled, because that key may itself run a command which holds
        // the next one; the loop then takes that one too.
        shell->has_held_key = false;
        cli_shell_process_parser_result(shell, cli_ansi_parser_feed(shell->ansi_parser, shell->held_key));
        cli_shell_send_telnet_reply(shell);
    }
    // The last bytes of a closed connection are still served before the shell ends.
    if(pipe_state(pipe) == PipeStateBroken && pipe_bytes_available(pipe) == 0) {
        tavo_event_loop_stop(shell->event_loop);
    }
}

// With bytes still unread the loop keeps running, and the data callback stops it after the last of
// them.
void cli_shell_pipe_broken(PipeSide* pipe, void* context) {
    if(pipe_bytes_available(pipe) == 0) tavo_event_loop_stop(shell_of(context)->event_loop);
}

// Used at the start and again after each command that had its own thread, since
// cli_shell_detach_pipe undoes all of it.
void cli_shell_install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, cli_shell_data_available, static_cast<TavoEventLoopEvent>(0));
    pipe_set_broken_callback(shell->pipe, cli_shell_pipe_broken, static_cast<TavoEventLoopEvent>(0));
}

// The flush comes first, while stdout still leads to the pipe, so the shell's text precedes the
// command's. Off the loop, the shell no longer competes with the command for input.
void cli_shell_detach_pipe(CliShell* shell) {
    fflush(stdout);
    pipe_detach_from_event_loop(shell->pipe);
    tavo_thread_set_stdout_callback(nullptr, nullptr);
    tavo_thread_set_stdin_callback(nullptr, nullptr);
}

void cli_command_help(PipeSide*, TavoString*, void* context) {
    CliShell* shell = shell_of(context);
    printf("Available commands:\r\n\033[32m");
    size_t printed = 0;
    for(CliRegistry* registry : shell->registries) {
        cli_registry_lock(registry);
        for(const auto& [name, command] : cli_registry_get_commands(registry)->map) {
            printf("%-30s", name.c_str());
            // The count runs on across both registries, so the built-ins continue the row where
            // the global names ended.
            if(++printed % 3 == 0) printf("\r\n");
        }
        cli_registry_unlock(registry);
    }
    // No line end here: the prompt begins with one.
    printf("\033[0m\r\nFind out more: %s", shell_help_address);
}

// Stopping the loop does not cut short the key being handled; the flag keeps the editor from
// printing one more prompt on the way out.
void cli_command_exit(PipeSide*, TavoString*, void* context) {
    CliShell* shell = shell_of(context);
    cli_shell_line_set_about_to_exit(shell_line(shell));
    tavo_event_loop_stop(shell->event_loop);
}

// The order follows the dependencies: completions copy the registry pointers and need the line,
// and the timer needs the loop. The pipe goes last, because its callbacks use everything set up
// before it.
void cli_shell_init(CliShell* shell) {
    CliRegistry* builtins = cli_registry_alloc();
    const auto flags = static_cast<CliCommandFlag>(CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
    cli_registry_add_command(builtins, "help", flags, cli_command_help, shell);
    cli_registry_add_command(builtins, "?", flags, cli_command_help, shell);
    cli_registry_add_command(builtins, "exit", flags, cli_command_exit, shell);
    shell->registries[CliShellRegistryIdBuiltinCommands] = builtins;
    CliShellLine* line = cli_shell_line_alloc(shell);
    shell->components[CliShellComponentLine] = line;
    shell->components[CliShellComponentCompletions] = cli_shell_completions_alloc(shell->registries, shell, line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->has_held_key = false;
    shell->event_loop = tavo_event_loop_alloc();
    shell->ansi_parsing_timer =
        tavo_event_loop_timer_alloc(shell->event_loop, cli_shell_timer_expired, TavoEventLoopTimerTypeOnce, shell);
    cli_shell_install_pipe(shell);
}

// Pipe and timer leave the loop before the loop is freed. The global registry belongs to the
// caller and is left alone; the pipe is freed only if that was asked for.
void cli_shell_deinit(CliShell* shell) {
    cli_shell_completions_free(static_cast<CliShellCompletions*>(shell->components[CliShellComponentCompletions]));
    cli_shell_line_free(shell_line(shell));
    cli_shell_detach_pipe(shell);
    tavo_event_loop_timer_free(shell->ansi_parsing_timer);
    tavo_event_loop_free(shell->event_loop);
    cli_ansi_parser_free(shell->ansi_parser);
    cli_registry_free(shell->registries[CliShellRegistryIdBuiltinCommands]);
    shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
    if(shell->free_pipe_on_exit) pipe_free(shell->pipe);
}

int32_t cli_shell_thread(void* context) {
    CliShell* shell = shell_of(context);
    // Nothing has been set up yet, so there is nothing to tear down.
    if(pipe_state(shell->pipe) == PipeStateBroken) return 0;
    cli_shell_init(shell);
    TAVO_LOG_D(shell_tag, "Started");
    // Called after the pipe became this thread's stdio, so the greeting can simply print.
    shell->motd(shell->callback_context);
    cli_shell_line_prompt(shell_line(shell));
    fflush(stdout);
    tavo_event_loop_run(shell->event_loop);
    TAVO_LOG_D(shell_tag, "Stopped");
    cli_shell_deinit(shell);
    return 0;
}

// Lives on the stack of cli_shell_execute_command, which joins the thread before the struct and
// the args go away.
struct CliCommandRun {
    CliRegistryCommand command;
    PipeSide* pipe;
    TavoString* args;
};

int32_t cli_command_thread(void* context) {
    auto* run = static_cast<CliCommandRun*>(context);
    if(!(run->command.flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(run->pipe);
    run->command.execute_callback(run->pipe, run->args, run->command.context);
    tavo_thread_stdout_flush();
    return 0;
}

} // namespace

// Only prepares the thread. Pipe and registry are borrowed and must outlive the shell's run.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry) {
    tavo_check(motd && pipe && registry);
    auto* shell = static_cast<CliShell*>(malloc(sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[CliShellRegistryIdGlobal] = registry;
    shell->thread = tavo_thread_alloc_ex("CliShell", shell_stack_size, cli_shell_thread, shell);
    return shell;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    tavo_check(shell);
    tavo_check(tavo_thread_get_state(shell->thread) == TavoThreadStateStopped);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    tavo_check(shell);
    tavo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    tavo_check(shell);
    tavo_thread_join(shell->thread);
}

// The thread uses this struct until its last step, so join it first.
void cli_shell_free(CliShell* shell) {
    tavo_check(shell);
    tavo_thread_free(shell->thread);
    free(shell);
}

const char* cli_shell_get_prompt(CliShell* shell) {
    tavo_check(shell);
    return shell->prompt;
}

// Must agree with cli_shell_print_prompt_text, as the cursor columns are computed from it. Without
// a prompt it is 3; with "abc" it is 6.
size_t cli_shell_prompt_length(CliShell* shell) {
    return (shell->prompt ? strlen(shell->prompt) : 0) + strlen(">: ");
}

void cli_shell_print_prompt_text(CliShell* shell) {
    printf("%s>: ", shell->prompt ? shell->prompt : "");
}

// Blocks until the command has ended. A global command hides a built-in of the same name, because
// the global registry is asked first.
void cli_shell_execute_command(CliShell* shell, TavoString* command) {
    tavo_check(shell && command);
    TavoString* name = tavo_string_alloc();
    TavoString* args = tavo_string_alloc();
    const size_t space = tavo_string_search_char(command, ' ', 0);
    if(space == TAVO_STRING_FAILURE) {
        tavo_string_set(name, command);
    } else {
        tavo_string_set_n(name, command, 0, space);
        // For "log debug" the space is at 3 and the size is 9, so 5 characters from position 4
        // become the arguments. Further spaces stay in them.
        tavo_string_set_n(args, command, space + 1, tavo_string_size(command) - space - 1);
    }
    tavo_record_open(shell_loader_record);
    CliRegistryCommand found{};
    if(!cli_registry_get_command(shell->registries[CliShellRegistryIdGlobal], name, &found) &&
       !cli_registry_get_command(shell->registries[CliShellRegistryIdBuiltinCommands], name, &found)) {
        printf("\033[31mcould not find command `%s`, try `help`\033[0m", tavo_string_get_cstr(name));
    } else if(found.flags & CliCommandFlagUseShellThread) {
        found.execute_callback(shell->pipe, args, found.context);
    } else {
        cli_shell_detach_pipe(shell);
        CliCommandRun run{found, shell->pipe, args};
        TavoThread* thread = tavo_thread_alloc_ex(tavo_string_get_cstr(name), static_cast<uint32_t>(found.stack_depth),
                                                  cli_command_thread, &run);
        tavo_thread_start(thread);
        tavo_thread_join(thread);
        tavo_thread_free(thread);
        // The shell needs its stdin back before it can read the Telnet bytes that came in during
        // the command.
        cli_shell_install_pipe(shell);
        cli_shell_answer_telnet_before_prompt(shell);
    }
    tavo_record_close(shell_loader_record);
    tavo_string_free(args);
    tavo_string_free(name);
}
