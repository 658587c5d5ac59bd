#pragma once

#include <stdbool.h>
#include <stddef.h>

#include <tavo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Paths are '/'-separated. NULL arguments are fatal. */

/* Removes space, LF, CR and TAB from both ends, then every trailing '/'. */
void path_cleanup(TavoString* path);

/* Cleans path and appends "/" and suffix, the suffix trimmed of whitespace and of '/' at both
 * ends: "/ext/a/" + "/b/" gives "/ext/a/b". */
void path_append(TavoString* path, const char* suffix);

/* out_path = path joined with suffix as path_append does. */
void path_concat(const char* path, const char* suffix, TavoString* out_path);

/* dirname = the cleaned path cut before its last '/' (whole when it has none). */
void path_extract_dirname(const char* path, TavoString* dirname);

/* name = the part after the last '/' (the whole path when it has none). With trim_ext, cut
 * before the last '.' unless there is none or it is the first character. */
void path_extract_filename(TavoString* path, TavoString* name, bool trim_ext);

/* filename = the text between the last '/' (or the start) and the last '.' (or the end, also
 * when that '.' lies in a directory name). */
void path_extract_filename_no_ext(const char* path, TavoString* filename);

/* Copies the extension (".ths", dot included) into ext, at most ext_len_max bytes with the
 * terminator; leaves ext untouched when the path has no '/' or its last '.' lies before the
 * last '/'. */
void path_extract_extension(TavoString* path, char* ext, size_t ext_len_max);

#ifdef __cplusplus
}
#endif
