/* Shell commands: the registry of commands by name, and the helpers every command uses to read
 * its arguments, report a usage error and notice that it should stop. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <containers/pipe.h>

#include "tavo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI "cli"

/* Only UseShellThread and DontAttachStdio change how a command runs; the others are carried. */
typedef enum {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = 1 << 0,
    CliCommandFlagInsomniaSafe = 1 << 1,
    CliCommandFlagDontAttachStdio = 1 << 2,
    CliCommandFlagUseShellThread = 1 << 3,
    CliCommandFlagExternal = 1 << 4,
} CliCommandFlag;

/* args: the text after the command name and one space, possibly empty. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, TavoString* args, void* context);

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    uint8_t flags;
    size_t stack_depth;
} CliRegistryCommand;

typedef struct CliCommandDict CliCommandDict;
typedef struct CliRegistry CliRegistry;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);
/* Replaces a command of the same name. */
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size);
/* With a 4096-byte stack. */
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
void cli_registry_delete_command(CliRegistry* registry, const char* name);
bool cli_registry_get_command(CliRegistry* registry, const TavoString* name, CliRegistryCommand* result);
/* Hold the lock while walking the commands. */
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
CliCommandDict* cli_registry_get_commands(CliRegistry* registry);

size_t args_get_first_word_length(const TavoString* args);
bool args_read_string_and_trim(TavoString* args, TavoString* word);
/* The whole first word must be a 32-bit decimal (or 0x, 0b, 0-prefixed) number. */
bool args_read_int_and_trim(TavoString* args, int* value);
bool args_read_probably_quoted_string_and_trim(TavoString* args, TavoString* word);

void cli_print_usage(const char* cmd, const char* usage, const char* arg);

/* Ctrl-C waiting on standard input, or the other side gone; consumes one waiting byte. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

#ifdef __cplusplus
}

#include <map>
#include <string>

#include "memmgr.h"

using CliCommandName = std::basic_string<char, std::char_traits<char>, TavoAllocator<char>>;

/* Sorted by name, so listings and completions come in a fixed order. */
struct CliCommandDict {
    std::map<CliCommandName, CliRegistryCommand, std::less<>,
             TavoAllocator<std::pair<const CliCommandName, CliRegistryCommand>>>
        map;
};
#endif
