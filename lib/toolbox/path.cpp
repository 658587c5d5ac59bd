/*
 * Joins and splits paths purely as text, without asking the storage whether they exist. Joining
 * goes through path_append, which path_concat applies to a copy. The extract functions cut at the
 * last '/' or '.'; only path_extract_dirname cleans the path first, so a trailing '/' gives both
 * filename functions an empty name.
 */
#include "path.h"

#include <string.h>

#include <string_view>

#include <tavo_crash.h>

namespace {

constexpr const char* path_whitespace = " \n\r\t";

// Index of the last c in the string, or TAVO_STRING_FAILURE.
size_t path_last(const TavoString* string, char c) {
    return tavo_string_search_rchar(string, c, 0);
}

} // namespace

void path_cleanup(TavoString* path) {
    tavo_check(path);
    tavo_string_trim(path, path_whitespace);
    size_t size = tavo_string_size(path);
    // "/" alone ends up empty; path_append then adds its own separator, so "/" and "a" still give
    // "/a".
    while(size > 0 && tavo_string_get_char(path, size - 1) == '/') {
        size--;
    }
    tavo_string_left(path, size);
}

void path_append(TavoString* path, const char* suffix) {
    tavo_check(path && suffix);
    path_cleanup(path);
    TavoString* part = tavo_string_alloc_set_str(suffix);
    tavo_string_trim(part, path_whitespace);
    tavo_string_trim(part, "/");
    // Added even when the trimmed suffix is empty: "/ext" and "" give "/ext/".
    tavo_string_push_back(path, '/');
    tavo_string_cat(path, part);
    tavo_string_free(part);
}

void path_concat(const char* path, const char* suffix, TavoString* out_path) {
    tavo_check(path && suffix && out_path);
    tavo_string_set_str(out_path, path);
    path_append(out_path, suffix);
}

void path_extract_dirname(const char* path, TavoString* dirname) {
    tavo_check(path && dirname);
    tavo_string_set_str(dirname, path);
    path_cleanup(dirname);
    size_t slash = path_last(dirname, '/');
    if(slash != TAVO_STRING_FAILURE) {
        // With the only '/' at index 0 nothing is left: "/a" gives an empty dirname.
        tavo_string_left(dirname, slash);
    }
}

void path_extract_filename(TavoString* path, TavoString* name, bool trim_ext) {
    tavo_check(path && name);
    size_t slash = path_last(path, '/');
    // A '/' at index 0 ("/a.txt") separates like any other.
    size_t start = slash == TAVO_STRING_FAILURE ? 0 : slash + 1;
    tavo_string_set_n(name, path, start, tavo_string_size(path) - start);

    if(trim_ext) {
        size_t dot = path_last(name, '.');
        if(dot != TAVO_STRING_FAILURE && dot > 0) {
            tavo_string_left(name, dot);
        }
    }
}

void path_extract_filename_no_ext(const char* path, TavoString* filename) {
    tavo_check(path && filename);
    std::string_view text(path);
    size_t slash = text.rfind('/');
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = text.rfind('.');
    // A '.' before start belongs to a directory: "/a.b/c" has dot 2 and start 5, so the name runs
    // to the end. A '.' at start itself counts, so ".cfg" gives an empty name, unlike
    // path_extract_filename with trim_ext.
    size_t end = dot == std::string_view::npos || dot < start ? text.size() : dot;
    tavo_string_set_str(filename, path);
    tavo_string_mid(filename, start, end - start);
}

void path_extract_extension(TavoString* path, char* ext, size_t ext_len_max) {
    tavo_check(path && ext);
    tavo_check(ext_len_max > 0);
    size_t slash = path_last(path, '/');
    size_t dot = path_last(path, '.');
    if(slash == TAVO_STRING_FAILURE || dot == TAVO_STRING_FAILURE || dot < slash) {
        return;
    }
    const char* from = tavo_string_get_cstr(path) + dot;
    // One byte is kept for the terminator: with ext_len_max 4, ".json" is cut to ".js".
    size_t length = strnlen(from, ext_len_max - 1);
    memcpy(ext, from, length);
    ext[length] = '\0';
}
