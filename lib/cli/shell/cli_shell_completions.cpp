/*
 * Completes the command word before the cursor from a popup drawn below the input line, three
 * names to a row. Tab collects the matching names from both registries; a single match is inserted
 * at once, otherwise the popup opens and the arrows or Tab move the highlight. Enter inserts the
 * highlighted name into the line editor's text, and Esc or a key not handled here closes the
 * popup. Drawing uses relative row moves, so each step has to leave the cursor on the input line
 * again for the next one. The shell's dispatch offers keys here before the line editor.
 */
#include <stdio.h>
#include <stdlib.h>

#include <new>
#include <string_view>
#include <vector>

#include "cli_shell_i.h"
#include "tavo_crash.h"

namespace {

constexpr size_t completions_columns = 3;
// Has to equal the width in the "%-30s" formats, so that a redrawn cell lands on the old one: the
// cells start at columns 1, 31 and 61.
constexpr size_t completions_column_width = 30;

enum class SegmentType { Command, Arguments };

struct Segment {
    SegmentType type;
    size_t start;
    size_t length;
};

enum class Action { Open, Close, Up, Down, Left, Right, Select, SelectNoClose, FullRerender };

} // namespace

// The registries, shell and line are borrowed. The selected index refers to variants and is reset
// whenever the popup is opened.
struct CliShellCompletions {
    CliRegistry* registries[CliShellRegistryIdCount];
    CliShell* shell;
    CliShellLine* line;
    std::vector<CliCommandName, TavoAllocator<CliCommandName>> variants;
    size_t selected;
    bool is_displaying;
};

namespace {

CliShellCompletions* completions_of(void* context) {
    return static_cast<CliShellCompletions*>(context);
}

size_t prompt_length(CliShellCompletions* completions) {
    return cli_shell_prompt_length(completions->shell);
}

// Terminal columns count from 1: with a bare ">: " and the cursor after two characters this is 3 +
// 2 + 1 = 6.
size_t cursor_column(CliShellCompletions* completions) {
    return prompt_length(completions) + completions->line->line_position + 1;
}

size_t end_column(CliShellCompletions* completions) {
    return prompt_length(completions) + tavo_string_size(cli_shell_line_get_selected(completions->line)) + 1;
}

// The command word before the cursor, after leading blanks; a space after it means the cursor is
// in the arguments, which are never completed.
Segment find_segment(CliShellCompletions* completions) {
    const TavoString* text = cli_shell_line_get_selected(completions->line);
    // The view ends at the cursor, so text to its right plays no part. For "  he" the word starts
    // at 2 with length 2; blanks alone give an empty word, which matches every command.
    const std::string_view typed(tavo_string_get_cstr(text), completions->line->line_position);
    size_t start = typed.find_first_not_of(' ');
    if(start == std::string_view::npos) start = typed.size();
    if(typed.find(' ', start) != std::string_view::npos) return {SegmentType::Arguments, 0, 0};
    return {SegmentType::Command, start, typed.size() - start};
}

// In the arguments the list stays empty, and the popup then says that there are no completions. A
// name present in both registries is listed twice.
void fill_variants(CliShellCompletions* completions) {
    completions->variants.clear();
    const Segment segment = find_segment(completions);
    if(segment.type == SegmentType::Arguments) return;
    const std::string_view prefix(tavo_string_get_cstr(cli_shell_line_get_selected(completions->line)) + segment.start,
                                  segment.length);
    for(CliRegistry* registry : completions->registries) {
        // The lock is held for the whole walk over the map; the matches are collected in the
        // popup's own list, so drawing needs no lock.
        cli_registry_lock(registry);
        for(const auto& [name, command] : cli_registry_get_commands(registry)->map) {
            if(std::string_view(name).substr(0, prefix.size()) == prefix) completions->variants.push_back(name);
        }
        cli_registry_unlock(registry);
    }
}

// Names fill the rows from left to right, so the last row may be short: 5 names give columns of 2,
// 2 and 1 rows.
size_t rows_at_column(size_t count, size_t column) {
    return count / completions_columns + (column < count % completions_columns ? 1 : 0);
}

void full_rerender(CliShellCompletions* completions) {
    printf("\n\r");
    const size_t count = completions->variants.size();
    for(size_t i = 0; i < count; i++) {
        const char* name = completions->variants[i].c_str();
        if(i == completions->selected) {
            printf("\033[7m%-30s\033[0m", name);
        } else {
            printf("%-30s", name);
        }
        if((i + 1) % completions_columns == 0) printf("\r\n");
    }
    if(count == 0) printf("\033[31mno completions\033[0m");
    // Erases leftovers below, then returns to the input line. The way up is one line for the
    // opening line feed plus one per full row: 5 names need 5 / 3 + 1 = 2, and 3 names also 2, as
    // the full row ended with a line break.
    printf("\033[0J\033[%zuA\033[%zuG", count / completions_columns + 1, cursor_column(completions));
    completions->is_displaying = true;
}

void close_popup(CliShellCompletions* completions) {
    // Erasing starts behind the last typed character, because it clears everything from the cursor
    // on, the rest of the input line included.
    printf("\033[%zuG\033[0J\033[%zuG", end_column(completions), cursor_column(completions));
    completions->is_displaying = false;
}

// Left and Right walk the list in order and wrap at its ends. Up and Down stay in a column and go
// on to the neighbouring one at its edge. With 5 names, Up from 2 goes to the bottom of column 1,
// index 4, and Down from 4 returns to 2. The list must not be empty.
size_t next_index(CliShellCompletions* completions, Action action) {
    const size_t count = completions->variants.size();
    const size_t selected = completions->selected;
    size_t column = selected % completions_columns;
    size_t row = selected / completions_columns;
    // With fewer than three names the right-hand columns are empty and must not be entered.
    const size_t columns = count < completions_columns ? count : completions_columns;
    switch(action) {
    case Action::Left:
        return selected == 0 ? count - 1 : selected - 1;
    case Action::Right:
        return selected + 1 >= count ? 0 : selected + 1;
    case Action::Up:
        if(row == 0) {
            column = column == 0 ? columns - 1 : column - 1;
            row = rows_at_column(count, column) - 1;
        } else {
            row--;
        }
        break;
    default: // Down
        if(row + 1 >= rows_at_column(count, column)) {
            column = column + 1 >= columns ? 0 : column + 1;
            row = 0;
        } else {
            row++;
        }
        break;
    }
    const size_t index = row * completions_columns + column;
    return index >= count ? 0 : index;
}

// Expects the cursor on the popup's first row and leaves it on the cell's row; the caller has to
// undo the descent. Index 5 is one row down at column 61.
void print_cell(size_t index, const char* name, bool highlighted) {
    const size_t row = index / completions_columns;
    if(row > 0) printf("\033[%zuB", row);
    printf("\033[%zuG", (index % completions_columns) * completions_column_width + 1);
    if(highlighted) {
        printf("\033[7m%-30s\033[0m", name);
    } else {
        printf("%-30s", name);
    }
}

// Redraws just the two cells that change.
void move_selection(CliShellCompletions* completions, Action action) {
    if(completions->variants.empty()) return;
    const size_t old_index = completions->selected;
    const size_t new_index = next_index(completions, action);
    if(new_index == old_index) return;
    completions->selected = new_index;
    printf("\n\r");
    print_cell(old_index, completions->variants[old_index].c_str(), false);
    // Back to the first row, from which the second cell's descent is counted. The test is needed
    // because terminals take a count of 0 as 1.
    if(old_index / completions_columns > 0) printf("\033[%zuA", old_index / completions_columns);
    printf("\033[1G");
    print_cell(new_index, completions->variants[new_index].c_str(), true);
    printf("\033[%zuA\033[%zuG", new_index / completions_columns + 1, end_column(completions));
}

void select_no_close(CliShellCompletions* completions) {
    if(completions->variants.empty()) return;
    const Segment segment = find_segment(completions);
    CliShellLine* line = completions->line;
    // Must come before the text is fetched: it may switch the selected entry from an old line to
    // the editing line. The segment stays valid, since the text is copied unchanged.
    cli_shell_line_ensure_not_overwriting_history(line);
    TavoString* text = cli_shell_line_get_selected(line);
    const CliCommandName& name = completions->variants[completions->selected];
    tavo_string_replace_at(text, segment.start, segment.length, name.c_str());
    printf("\033[%zuG%s\033[0K", prompt_length(completions) + 1, tavo_string_get_cstr(text));
    // The cursor moves by the difference in length: after "he" at position 2, choosing "help"
    // gives 2 + 4 - 2 = 4. Adding before subtracting keeps the unsigned value from wrapping.
    const size_t moved = line->line_position + name.size();
    line->line_position = moved > segment.length ? moved - segment.length : 0;
    if(line->line_position != tavo_string_size(text)) printf("\033[%zuG", cursor_column(completions));
}

void render(CliShellCompletions* completions, Action action) {
    switch(action) {
    case Action::Open:
        tavo_check(!completions->is_displaying);
        fill_variants(completions);
        completions->selected = 0;
        // A sole match is inserted without a popup, so is_displaying stays false and the next Tab
        // opens afresh.
        if(completions->variants.size() == 1) {
            select_no_close(completions);
        } else {
            full_rerender(completions);
        }
        break;
    case Action::Close:
        tavo_check(completions->is_displaying);
        close_popup(completions);
        break;
    case Action::Select:
        select_no_close(completions);
        close_popup(completions);
        break;
    case Action::SelectNoClose:
        select_no_close(completions);
        break;
    case Action::FullRerender:
        full_rerender(completions);
        break;
    default:
        move_selection(completions, action);
        break;
    }
    fflush(stdout);
}

// The first Tab opens the popup, later ones step to the right through the names.
bool key_combo_tab(CliKeyCombo, void* context) {
    CliShellCompletions* completions = completions_of(context);
    render(completions, completions->is_displaying ? Action::Right : Action::Open);
    return true;
}

// While the popup is closed the key is refused, which passes it on to the line editor. So Enter on
// an open popup only inserts the name, and a second Enter runs the line.
bool act_while_shown(void* context, Action action) {
    CliShellCompletions* completions = completions_of(context);
    if(!completions->is_displaying) return false;
    render(completions, action);
    return true;
}

bool key_combo_up_down(CliKeyCombo combo, void* context) {
    return act_while_shown(context, combo.key == CliKeyUp ? Action::Up : Action::Down);
}

bool key_combo_left_right(CliKeyCombo combo, void* context) {
    return act_while_shown(context, combo.key == CliKeyLeft ? Action::Left : Action::Right);
}

bool key_combo_cr(CliKeyCombo, void* context) {
    return act_while_shown(context, Action::Select);
}

bool key_combo_esc(CliKeyCombo, void* context) {
    return act_while_shown(context, Action::Close);
}

// Returns false even after closing, so the same key still reaches the line editor: typing a letter
// closes the popup and inserts the letter.
bool hide_if_open_and_continue_handling(CliKeyCombo, void* context) {
    CliShellCompletions* completions = completions_of(context);
    if(completions->is_displaying) render(completions, Action::Close);
    return false;
}

constexpr CliShellKeyComboRecord completions_records[] = {
    {{CliModKeyNo, CliKeyCR}, key_combo_cr},
    {{CliModKeyNo, CliKeyUp}, key_combo_up_down},
    {{CliModKeyNo, CliKeyDown}, key_combo_up_down},
    {{CliModKeyNo, CliKeyLeft}, key_combo_left_right},
    {{CliModKeyNo, CliKeyRight}, key_combo_left_right},
    {{CliModKeyNo, CliKeyTab}, key_combo_tab},
    {{CliModKeyNo, CliKeyEsc}, key_combo_esc},
};

} // namespace

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    hide_if_open_and_continue_handling, sizeof(completions_records) / sizeof(completions_records[0]),
    completions_records};

CliShellCompletions* cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell, CliShellLine* line) {
    void* memory = malloc(sizeof(CliShellCompletions));
    // The vector member needs its constructor run, which malloc does not do. The registry pointers
    // are copied here, so both must already be set.
    auto* completions = new(memory) CliShellCompletions{{registries[0], registries[1]}, shell, line, {}, 0, false};
    return completions;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    // Releases the vector's storage, which free alone would leak.
    completions->~CliShellCompletions();
    free(completions);
}
