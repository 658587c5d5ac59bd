/* The shell's parts: key tables, line editor and completions, all on the shell's thread. */
#pragma once

#include <stddef.h>

#include "cli_ansi.h"
#include "cli_shell.h"
#include "tavo_event_loop.h"
#include "tavo_thread.h"

typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

typedef enum {
    CliShellRegistryIdGlobal = 0,
    CliShellRegistryIdBuiltinCommands = 1,
    CliShellRegistryIdCount = 2,
} CliShellRegistryId;

typedef enum {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentCount = 2,
} CliShellComponent;

#define CLI_SHELL_HISTORY_LENGTH 10
/* Longer input rings the bell instead of growing the line. */
#define CLI_SHELL_LINE_MAX 1024

typedef struct CliShellLine {
    size_t history_position;
    size_t line_position;
    TavoString* history[CLI_SHELL_HISTORY_LENGTH];
    size_t history_entries;
    CliShell* shell;
    bool about_to_exit;
} CliShellLine;

typedef struct CliShellCompletions CliShellCompletions;

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    CliRegistry* registries[CliShellRegistryIdCount];
    TavoThread* thread;
    const char* prompt;
    TavoEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    TavoEventLoopTimer* ansi_parsing_timer;
    void* components[CliShellComponentCount];
    PipeSide* pipe;
    // A key read ahead while answering the Telnet commands that came with an interrupt.
    char held_key;
    bool has_held_key;
};

extern const CliShellKeyComboSet cli_shell_line_key_combo_set;
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;

CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
/* The line shown: the history entry selected. */
TavoString* cli_shell_line_get_selected(CliShellLine* line);
/* The first edit of a history line copies it into the editing line. */
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);
void cli_shell_line_prompt(CliShellLine* line);
/* Length of "<prompt>>: ". */
size_t cli_shell_prompt_length(CliShell* shell);
void cli_shell_print_prompt_text(CliShell* shell);
void cli_shell_line_set_about_to_exit(CliShellLine* line);

CliShellCompletions* cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
