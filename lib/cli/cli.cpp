/*
 * Keeps the shell's commands in a name-sorted dictionary and gives commands helpers for taking
 * their arguments apart. Registry calls that add, delete or look up a command take the mutex
 * themselves; code that walks the dictionary must hold the lock around the walk. The argument
 * readers consume text from the front of args, so successive calls read successive words. A
 * long-running command polls the last function to learn that it should stop.
 */
#include "cli.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string_view>

#include <toolbox/strint.h>
#include "tavo_crash.h"
#include "tavo_mutex.h"
#include "tavo_thread.h"

struct CliRegistry {
    CliCommandDict commands;
    // Recursive, so a thread that holds the lock for a walk can still look up or add commands.
    // Each acquire needs its own release.
    TavoMutex* mutex;
};

namespace {

constexpr const char* cli_args_blanks = " \n\r\t";
constexpr uint8_t cli_etx = 0x03;
// Telnet's Interrupt Process (IAC IP) stops a command as Ctrl-C does.
constexpr uint8_t telnet_iac = 0xFF;
constexpr uint8_t telnet_ip = 0xF4;
// How long to wait for the byte after an IAC, which may arrive slightly later.
constexpr uint32_t telnet_command_wait_ms = 100;

class RegistryLock {
public:
    explicit RegistryLock(CliRegistry* registry) : registry_(registry) {
        cli_registry_lock(registry_);
    }
    ~RegistryLock() {
        cli_registry_unlock(registry_);
    }
    // A copy would release the mutex a second time.
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    CliRegistry* registry_;
};

// Removes the first `length` characters and the blanks that follow (and trailing ones).
void args_drop_and_trim(TavoString* args, size_t length) {
    tavo_string_right(args, length);
    tavo_string_trim(args, cli_args_blanks);
}

} // namespace

CliRegistry* cli_registry_alloc(void) {
    CliRegistry* registry = static_cast<CliRegistry*>(malloc(sizeof(CliRegistry)));
    // malloc gives raw memory, so the dictionary's constructor is run in place.
    new(&registry->commands) CliCommandDict();
    registry->mutex = tavo_mutex_alloc(TavoMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    tavo_check(registry);
    tavo_check(tavo_mutex_acquire(registry->mutex, TavoWaitForever) == TavoStatusOk);
    tavo_mutex_free(registry->mutex);
    // Counterpart of the placement new: free runs no destructor.
    registry->commands.~CliCommandDict();
    free(registry);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size) {
    tavo_check(registry && name && callback);
    tavo_check(!((flags & CliCommandFlagDontAttachStdio) && (flags & CliCommandFlagUseShellThread)));
    // The argument helpers end a word at a space, so a name containing one could not be read as a
    // single word.
    tavo_check(!strchr(name, ' '));
    RegistryLock lock(registry);
    // The name is copied into the key, but context is stored as a bare pointer and must stay valid
    // while the command can run.
    registry->commands.map.insert_or_assign(CliCommandName(name),
                                            CliRegistryCommand{context, callback, static_cast<uint8_t>(flags), stack_size});
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, 4096);
}

void cli_registry_delete_command(CliRegistry* registry, const char* name) {
    tavo_check(registry && name);
    TavoString* key = tavo_string_alloc_set_str(name);
    tavo_string_trim(key, cli_args_blanks);
    // Trimming came first so that outer blanks do not turn into underscores: " my cmd " becomes
    // "my_cmd". The loop ends when no space is left to replace.
    while(tavo_string_replace_str(key, " ", "_", 0) != TAVO_STRING_FAILURE) {
    }
    {
        RegistryLock lock(registry);
        auto found = registry->commands.map.find(std::string_view(tavo_string_get_cstr(key)));
        if(found != registry->commands.map.end()) registry->commands.map.erase(found);
    }
    tavo_string_free(key);
}

bool cli_registry_get_command(CliRegistry* registry, const TavoString* name, CliRegistryCommand* result) {
    tavo_check(registry && name && result);
    RegistryLock lock(registry);
    // The map's std::less<> compares a string_view directly, so no temporary key is allocated.
    auto found = registry->commands.map.find(std::string_view(tavo_string_get_cstr(name), tavo_string_size(name)));
    if(found == registry->commands.map.end()) return false;
    *result = found->second;
    // The entry was copied under the lock, so the caller's result survives a later delete or
    // replacement.
    return true;
}

void cli_registry_lock(CliRegistry* registry) {
    tavo_check(registry);
    tavo_check(tavo_mutex_acquire(registry->mutex, TavoWaitForever) == TavoStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    tavo_check(registry);
    tavo_check(tavo_mutex_release(registry->mutex) == TavoStatusOk);
}

CliCommandDict* cli_registry_get_commands(CliRegistry* registry) {
    tavo_check(registry);
    return &registry->commands;
}

size_t args_get_first_word_length(const TavoString* args) {
    // Only a space ends a word; a tab does not. "12 abc" gives 2, "abc" gives 3, and empty text or
    // a leading space gives 0, which the readers treat as no word.
    size_t space = tavo_string_search_char(args, ' ', 0);
    return space == TAVO_STRING_FAILURE ? tavo_string_size(args) : space;
}

bool args_read_string_and_trim(TavoString* args, TavoString* word) {
    size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    tavo_string_set_n(word, args, 0, length);
    args_drop_and_trim(args, length);
    return true;
}

bool args_read_int_and_trim(TavoString* args, int* value) {
    size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    TavoString* word = tavo_string_alloc();
    tavo_string_set_n(word, args, 0, length);
    char* end = nullptr;
    int32_t parsed = 0;
    // The whole word must be the number: "12abc" is not 12.
    bool ok = strint_to_int32(tavo_string_get_cstr(word), &end, &parsed, 10) == StrintParseNoError && end &&
              *end == '\0';
    tavo_string_free(word);
    // args and value are still untouched here, so the caller can try to read the same word another
    // way.
    if(!ok) return false;
    *value = parsed;
    args_drop_and_trim(args, length);
    return true;
}

bool args_read_probably_quoted_string_and_trim(TavoString* args, TavoString* word) {
    // Text without an opening quote, or a lone quote character, is read as a plain word.
    if(tavo_string_size(args) < 2 || tavo_string_get_char(args, 0) != '"') {
        return args_read_string_and_trim(args, word);
    }
    size_t closing = tavo_string_search_char(args, '"', 1);
    if(closing == TAVO_STRING_FAILURE) return false;
    // For "a b" c with the quotes, closing is 4: three characters from index 1 form the word, five
    // are dropped, and c remains. There is no escape for a quote inside the word.
    tavo_string_set_n(word, args, 1, closing - 1);
    args_drop_and_trim(args, closing + 1);
    return true;
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    tavo_check(cmd && usage && arg);
    printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    if(pipe_state(pipe) == PipeStateBroken) return true;
    // Checked before reading, so a poll with no input returns at once and takes nothing.
    if(pipe_bytes_available(pipe) == 0) return false;
    char byte = 0;
    tavo_thread_stdin_read(&byte, 1, 0);
    // The cast matters where char is signed: 0xFF would otherwise compare as -1.
    if(static_cast<uint8_t>(byte) == telnet_iac) {
        // Stays 0 if no second byte arrives in time, so a lone IAC does not stop the command.
        char command = 0;
        tavo_thread_stdin_read(&command, 1, telnet_command_wait_ms);
        return static_cast<uint8_t>(command) == telnet_ip;
    }
    return static_cast<uint8_t>(byte) == cli_etx;
}
