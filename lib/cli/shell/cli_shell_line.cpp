/*
 * Edits the input line and keeps the history of earlier ones, echoing each change to the terminal
 * with escape sequences. Entry 0 of the history is the line being typed and higher entries are
 * older; the selected entry is the one shown. Key handlers change the text and the cursor position
 * together and then draw the difference, while the dispatch in the shell flushes the output. Enter
 * files the line in the history and passes a copy to the shell for execution, then prints the next
 * prompt unless the shell is about to end.
 */
#include <stdio.h>
#include <stdlib.h>

#include "cli_shell_i.h"
#include "tavo_crash.h"

namespace {

constexpr const char* line_blanks = " \n\r\t";
constexpr char line_bell = 7;

CliShellLine* line_of(void* context) {
    return static_cast<CliShellLine*>(context);
}

size_t cursor_column(CliShellLine* line) {
    return cli_shell_prompt_length(line->shell) + line->line_position + 1;
}

// Word-wise moves and deletes stop where the class changes, so a run of blanks or of punctuation
// counts as a step of its own.
enum class CharClass { Word, Space, Other };

CharClass char_class(char c) {
    if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return CharClass::Word;
    if(c == ' ') return CharClass::Space;
    return CharClass::Other;
}

// Start of the run of one class that ends before `position`.
size_t run_start_before(const TavoString* text, size_t position) {
    // Guards the position - 1 below, which would wrap around at 0.
    if(position == 0) return 0;
    const CharClass run = char_class(tavo_string_get_char(text, position - 1));
    while(position > 0 && char_class(tavo_string_get_char(text, position - 1)) == run) position--;
    return position;
}

// The counterpart to the right: in "gpio set", 0 leads to 4, the end of the word, and 4 to 5, past
// the blank.
size_t run_end_after(const TavoString* text, size_t position) {
    const size_t size = tavo_string_size(text);
    if(position >= size) return size;
    const CharClass run = char_class(tavo_string_get_char(text, position));
    while(position < size && char_class(tavo_string_get_char(text, position)) == run) position++;
    return position;
}

// Fallback for keys without a table entry. Only unmodified printable ASCII is taken; anything else
// returns false and has no effect.
bool input_normal(CliKeyCombo combo, void* context) {
    if(combo.modifiers != CliModKeyNo || combo.key < 0x20 || combo.key > 0x7E) return false;
    CliShellLine* line = line_of(context);
    cli_shell_line_ensure_not_overwriting_history(line);
    TavoString* text = cli_shell_line_get_selected(line);
    if(tavo_string_size(text) >= CLI_SHELL_LINE_MAX) {
        putchar(line_bell);
        return true;
    }
    const char character = static_cast<char>(combo.key);
    if(line->line_position == tavo_string_size(text)) {
        tavo_string_push_back(text, character);
        putchar(character);
    } else {
        const char insert[2] = {character, '\0'};
        tavo_string_replace_at(text, line->line_position, 0, insert);
        // The terminal's insert mode, on for this one character, shifts the rest of the line to
        // the right, so it need not be printed again.
        printf("\033[4h%c\033[4l", character);
    }
    line->line_position++;
    return true;
}

// With "help" and the cursor at 2, the "e" goes, the position becomes 1, "lp" is printed one
// column further left, the stale last character is erased and the cursor steps back 2.
bool input_bksp(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    cli_shell_line_ensure_not_overwriting_history(line);
    if(line->line_position == 0) {
        putchar(line_bell);
        return true;
    }
    TavoString* text = cli_shell_line_get_selected(line);
    tavo_string_replace_at(text, line->line_position - 1, 1, "");
    line->line_position--;
    const char* rest = tavo_string_get_cstr(text) + line->line_position;
    printf("\033[1D%s\033[0K", rest);
    const size_t after = tavo_string_size(text) - line->line_position;
    // A count of 0 would still move by one column, so nothing is sent when the cursor is at the
    // end.
    if(after > 0) printf("\033[%zuD", after);
    return true;
}

// Moving the cursor is no edit, so a history line stays selected. At either end the key is
// consumed without effect.
bool input_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = line_of(context);
    const size_t size = tavo_string_size(cli_shell_line_get_selected(line));
    if(combo.key == CliKeyLeft && line->line_position > 0) {
        line->line_position--;
        printf("\033[1D");
    } else if(combo.key == CliKeyRight && line->line_position < size) {
        line->line_position++;
        printf("\033[1C");
    }
    return true;
}

bool input_home(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->line_position = 0;
    printf("\033[%zuG", cursor_column(line));
    return true;
}

bool input_end(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->line_position = tavo_string_size(cli_shell_line_get_selected(line));
    printf("\033[%zuG", cursor_column(line));
    return true;
}

bool input_ctrl_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = line_of(context);
    const TavoString* text = cli_shell_line_get_selected(line);
    // From the end of "gpio set", Left goes to 5, then to 4 and then to 0.
    line->line_position = combo.key == CliKeyLeft ? run_start_before(text, line->line_position)
                                                  : run_end_after(text, line->line_position);
    printf("\033[%zuG", cursor_column(line));
    return true;
}

// Deletes the run before the cursor: "gpio set" with the cursor at the end becomes "gpio ". At
// position 0 the length is 0 and the text stays as it is.
bool input_ctrl_bksp(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    cli_shell_line_ensure_not_overwriting_history(line);
    TavoString* text = cli_shell_line_get_selected(line);
    const size_t start = run_start_before(text, line->line_position);
    tavo_string_replace_at(text, start, line->line_position - start, "");
    line->line_position = start;
    const size_t column = cursor_column(line);
    // The tail is printed from the new cursor column, what remains of the old text is erased, and
    // the cursor is put back.
    printf("\033[%zuG%s\033[0K\033[%zuG", column, tavo_string_get_cstr(text) + start, column);
    return true;
}

// Up goes to older entries and Down towards entry 0. The unsent line stays in entry 0 meanwhile,
// so coming back down shows it again, provided no older entry was edited.
bool input_up_down(CliKeyCombo combo, void* context) {
    CliShellLine* line = line_of(context);
    const size_t before = line->history_position;
    // Adding on the left instead of subtracting on the right keeps the unsigned comparison from
    // wrapping.
    if(combo.key == CliKeyUp && line->history_position + 1 < line->history_entries) line->history_position++;
    if(combo.key == CliKeyDown && line->history_position > 0) line->history_position--;
    if(line->history_position != before) {
        const TavoString* text = cli_shell_line_get_selected(line);
        // The whole line is redrawn from column 1; the erase at its end removes what a longer
        // previous entry left over.
        printf("\033[1G");
        cli_shell_print_prompt_text(line->shell);
        printf("%s\033[0K", tavo_string_get_cstr(text));
        line->line_position = tavo_string_size(text);
    }
    return true;
}

bool input_ctrl_l(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    printf("\033[2J\033[3J\033[1;1H");
    cli_shell_print_prompt_text(line->shell);
    // Printing leaves the cursor behind the text, so it is moved back to the editing position.
    printf("%s\033[%zuG", tavo_string_get_cstr(cli_shell_line_get_selected(line)), cursor_column(line));
    return true;
}

// Drops the unsent line without filing it in the history. Text, position and selection are reset
// together, since the position has to lie within the selected line.
bool input_ctrl_c(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    tavo_string_reset(line->history[0]);
    line->line_position = 0;
    line->history_position = 0;
    printf("^C");
    cli_shell_line_prompt(line);
    return true;
}

// Takes the same way out as a typed "exit", whatever the line holds at that moment.
bool input_eot(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->about_to_exit = true;
    printf("^D");
    TavoString* command = tavo_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, command);
    tavo_string_free(command);
    return true;
}

// Takes entry `index` out of the history; the entries after it move up one place.
TavoString* history_take(CliShellLine* line, size_t index) {
    TavoString* taken = line->history[index];
    for(size_t i = index; i + 1 < line->history_entries; i++) line->history[i] = line->history[i + 1];
    line->history_entries--;
    // The slot past the end would otherwise still point to a string that has moved down or now
    // belongs to the caller.
    line->history[line->history_entries] = nullptr;
    return taken;
}

// Moves every entry one place up and puts an empty line at 0. A full history first loses its
// oldest entry, so at most nine sent lines are kept beside the one being typed.
void history_push_new_editing_line(CliShellLine* line) {
    if(line->history_entries == CLI_SHELL_HISTORY_LENGTH) {
        tavo_string_free(history_take(line, CLI_SHELL_HISTORY_LENGTH - 1));
    }
    // Runs from the top down, so that no entry is overwritten before it has been moved.
    for(size_t i = line->history_entries; i > 0; i--) line->history[i] = line->history[i - 1];
    line->history[0] = tavo_string_alloc();
    line->history_entries++;
}

bool input_cr(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    TavoString* selected = cli_shell_line_get_selected(line);
    tavo_string_trim(selected, line_blanks);
    if(tavo_string_empty(selected)) {
        cli_shell_line_prompt(line);
        return true;
    }
    // A copy, because the selected string may be the older entry that is freed below.
    TavoString* command = tavo_string_alloc_set(selected);
    // A typed line that equals an older one is treated as if that entry had been recalled, so a
    // repeat moves to the front instead of filling another slot.
    if(line->history_position == 0) {
        for(size_t i = 1; i < line->history_entries; i++) {
            if(tavo_string_equal(line->history[i], command)) {
                line->history_position = i;
                break;
            }
        }
    }
    // With "b" typed over the history "a", "b", entry 2 is taken out and its text put into entry
    // 0; the push below then leaves an empty line, "b", "a". A recalled entry replaces any unsent
    // text in entry 0.
    if(line->history_position > 0) {
        TavoString* older = history_take(line, line->history_position);
        tavo_string_set(line->history[0], older);
        tavo_string_free(older);
    }
    history_push_new_editing_line(line);
    // Both are reset before the command runs, so the editor already stands on the new empty line.
    line->line_position = 0;
    line->history_position = 0;
    printf("\r\n");
    cli_shell_execute_command(line->shell, command);
    tavo_string_free(command);
    // The exit command sets the flag while it runs, so this has to be tested after the execution.
    if(!line->about_to_exit) cli_shell_line_prompt(line);
    return true;
}

// Backspace and DEL share a handler because terminals differ in which of the two the backspace key
// sends. ETX, EOT, FF and ETB are the bytes of Ctrl-C, Ctrl-D, Ctrl-L and Ctrl-W.
constexpr CliShellKeyComboRecord line_records[] = {
    {{CliModKeyNo, CliKeyETX}, input_ctrl_c},
    {{CliModKeyNo, CliKeyEOT}, input_eot},
    {{CliModKeyNo, CliKeyCR}, input_cr},
    {{CliModKeyNo, CliKeyUp}, input_up_down},
    {{CliModKeyNo, CliKeyDown}, input_up_down},
    {{CliModKeyNo, CliKeyLeft}, input_left_right},
    {{CliModKeyNo, CliKeyRight}, input_left_right},
    {{CliModKeyNo, CliKeyHome}, input_home},
    {{CliModKeyNo, CliKeyEnd}, input_end},
    {{CliModKeyNo, CliKeyBackspace}, input_bksp},
    {{CliModKeyNo, CliKeyDEL}, input_bksp},
    {{CliModKeyNo, CliKeyFF}, input_ctrl_l},
    {{CliModKeyCtrl, CliKeyLeft}, input_ctrl_left_right},
    {{CliModKeyCtrl, CliKeyRight}, input_ctrl_left_right},
    {{CliModKeyNo, CliKeyETB}, input_ctrl_bksp},
};

} // namespace

const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    input_normal, sizeof(line_records) / sizeof(line_records[0]), line_records};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    auto* line = static_cast<CliShellLine*>(malloc(sizeof(CliShellLine)));
    line->shell = shell;
    // Entry 0 has to exist from the start, as the handlers use the selected line without a null
    // check.
    line->history[0] = tavo_string_alloc();
    line->history_entries = 1;
    return line;
}

// Frees only the counted entries; the slots beyond them own nothing.
void cli_shell_line_free(CliShellLine* line) {
    for(size_t i = 0; i < line->history_entries; i++) tavo_string_free(line->history[i]);
    free(line);
}

// The pointer is good only until the selection or the history changes; handlers that edit fetch it
// after cli_shell_line_ensure_not_overwriting_history.
TavoString* cli_shell_line_get_selected(CliShellLine* line) {
    return line->history[line->history_position];
}

void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
    if(line->history_position == 0) return;
    // Replaces any unsent text in entry 0. The cursor position stays valid because the copy has
    // the same length.
    tavo_string_set(line->history[0], line->history[line->history_position]);
    line->history_position = 0;
}

// Starts on a fresh line, so command output need not end with a line break.
void cli_shell_line_prompt(CliShellLine* line) {
    printf("\r\n");
    cli_shell_print_prompt_text(line->shell);
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    line->about_to_exit = true;
}
