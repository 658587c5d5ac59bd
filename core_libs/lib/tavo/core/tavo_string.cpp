/*
 * A growable, NUL-terminated string that keeps short texts inside the object and longer ones on
 * the heap. Callers of text_of need not know which form is in use, and storage_resize is where
 * text changes from one to the other. Setting and appending go through content_set and
 * content_cat, which first make room with storage_fit and then write the text, the NUL and the
 * size. Formatting builds a separate string that is then moved or appended. The size is stored, so
 * most length checks need no scan.
 */
#include "tavo_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavo_crash.h"

// Range violations crash with the failed expression as the message.
#define tavo_string_assert(expression)                 \
    do {                                               \
        if(!(expression)) tavo_crash(#expression);     \
    } while(0)

namespace {

// Texts of up to 6 characters and their NUL live inside the object.
constexpr size_t tavo_string_inline_size = 7;

} // namespace

struct TavoString {
    size_t size;
    size_t capacity; // bytes of the heap buffer, 0 while inline
    // Both members share the same bytes and capacity tells which one is valid, so the heap pointer
    // must be read before small is written, and the other way round.
    union {
        char small[8];
        char* heap;
    };
};

namespace {

char* text_of(TavoString* string) {
    return string->capacity ? string->heap : string->small;
}

const char* text_of(const TavoString* string) {
    return string->capacity ? string->heap : string->small;
}

// Storage for `bytes` bytes (NUL included), content kept.
void storage_resize(TavoString* string, size_t bytes) {
    // Callers pass at least size + 1 bytes, so the text and its NUL fit in whichever form is
    // chosen.
    if(bytes <= tavo_string_inline_size) {
        if(string->capacity) {
            // Saved first, because the copy into small overwrites the pointer.
            char* heap = string->heap;
            memcpy(string->small, heap, string->size + 1);
            free(heap);
            string->capacity = 0;
        }
        return;
    }
    if(bytes == string->capacity) return;
    char* heap = static_cast<char*>(malloc(bytes));
    // The old text is copied before string->heap is assigned, which would overwrite an inline
    // text.
    memcpy(heap, text_of(string), string->size + 1);
    if(string->capacity) free(string->heap);
    string->heap = heap;
    string->capacity = bytes;
}

// Room for `size` characters, growing by doubling.
void storage_fit(TavoString* string, size_t size) {
    const size_t room = string->capacity ? string->capacity : tavo_string_inline_size;
    if(size + 1 <= room) return;
    // For 20 characters in an inline string, 21 bytes are needed: the room of 7 doubles to 14,
    // then to 28. Repeated appends thus reallocate rarely.
    size_t bytes = room * 2;
    while(bytes < size + 1) bytes *= 2;
    storage_resize(string, bytes);
}

void content_set(TavoString* string, const char* text, size_t length) {
    storage_fit(string, length);
    char* target = text_of(string);
    // The source may be a part of this same string, as in tavo_string_set_n with itself, so the
    // ranges can overlap. Such a part is no longer than the text, so storage_fit leaves the buffer
    // in place.
    memmove(target, text, length);
    target[length] = '\0';
    string->size = length;
}

void content_cat(TavoString* string, const char* text, size_t length) {
    storage_fit(string, string->size + length);
    char* target = text_of(string);
    memmove(target + string->size, text, length);
    string->size += length;
    target[string->size] = '\0';
}

// Formats into an empty string.
__attribute__((format(printf, 2, 0))) int string_format(TavoString* string, const char* format, va_list args) {
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    const int length = vsnprintf(string->small, tavo_string_inline_size, format, args);
    if(length < 0) {
        va_end(again);
        string->small[0] = '\0';
        return length;
    }
    // vsnprintf returns the full length even when it cuts the text. A result of 6 characters fits
    // with its NUL; from 7 on, room is made and the text is formatted again.
    if(static_cast<size_t>(length) >= tavo_string_inline_size) {
        storage_fit(string, static_cast<size_t>(length));
        vsnprintf(text_of(string), static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);
    string->size = static_cast<size_t>(length);
    return length;
}

} // namespace

TavoString* tavo_string_alloc(void) {
    return static_cast<TavoString*>(malloc(sizeof(TavoString)));
}

TavoString* tavo_string_alloc_set(const TavoString* source) {
    TavoString* string = tavo_string_alloc();
    tavo_string_set(string, source);
    return string;
}

TavoString* tavo_string_alloc_set_str(const char* text) {
    TavoString* string = tavo_string_alloc();
    tavo_string_set_str(string, text);
    return string;
}

TavoString* tavo_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TavoString* string = tavo_string_alloc_vprintf(format, args);
    va_end(args);
    return string;
}

TavoString* tavo_string_alloc_vprintf(const char* format, va_list args) {
    TavoString* string = tavo_string_alloc();
    string_format(string, format, args);
    return string;
}

void tavo_string_free(TavoString* string) {
    if(string->capacity) free(string->heap);
    free(string);
}

void tavo_string_reserve(TavoString* string, size_t alloc) {
    // The request counts bytes including the NUL and is raised to what the text needs. It can also
    // shrink: 3 characters in a 28-byte buffer with a request of 0 give 4 bytes, which moves the
    // text back inline.
    storage_resize(string, alloc > string->size + 1 ? alloc : string->size + 1);
}

void tavo_string_reset(TavoString* string) {
    // The heap buffer goes first, since writing small[0] destroys its pointer.
    if(string->capacity) free(string->heap);
    string->capacity = 0;
    string->size = 0;
    string->small[0] = '\0';
}

void tavo_string_move(TavoString* destination, TavoString* source) {
    if(destination->capacity) free(destination->heap);
    // Copying the object carries over an inline text or the heap pointer alike, so no text is
    // duplicated. Only the source object is freed afterwards, as its buffer now belongs to the
    // destination.
    memcpy(destination, source, sizeof(TavoString));
    free(source);
}

size_t tavo_string_hash(const TavoString* string) {
    // FNV-1a
    size_t hash = 0xcbf29ce484222325ULL;
    const char* text = text_of(string);
    for(size_t i = 0; i < string->size; i++) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which
        // would change the upper bits of the hash.
        hash = (hash ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ULL;
    }
    return hash;
}

char tavo_string_get_char(const TavoString* string, size_t index) {
    tavo_string_assert(index < string->size);
    return text_of(string)[index];
}

const char* tavo_string_get_cstr(const TavoString* string) {
    return text_of(string);
}

void tavo_string_set(TavoString* string, const TavoString* source) {
    // Setting a string to itself has nothing to do.
    if(string != source) content_set(string, text_of(source), source->size);
}

void tavo_string_set_str(TavoString* string, const char* text) {
    content_set(string, text, strlen(text));
}

void tavo_string_set_n(TavoString* string, const TavoString* source, size_t offset, size_t length) {
    tavo_string_assert(offset <= source->size);
    const size_t available = source->size - offset;
    // The length is cut to what follows the offset: "hello" with offset 3 and length 10 gives
    // "lo".
    content_set(string, text_of(source) + offset, length < available ? length : available);
}

int tavo_string_cmp(const TavoString* string, const TavoString* other) {
    return strcmp(text_of(string), text_of(other));
}

int tavo_string_cmp_str(const TavoString* string, const char* text) {
    return strcmp(text_of(string), text);
}

bool tavo_string_equal(const TavoString* string, const TavoString* other) {
    // Different sizes settle it without reading the text; equal sizes make one length valid for
    // both buffers.
    return string->size == other->size && memcmp(text_of(string), text_of(other), string->size) == 0;
}

bool tavo_string_equal_str(const TavoString* string, const char* text) {
    return strcmp(text_of(string), text) == 0;
}

bool tavo_string_empty(const TavoString* string) {
    return string->size == 0;
}

size_t tavo_string_size(const TavoString* string) {
    return string->size;
}

size_t tavo_string_utf8_length(const TavoString* string) {
    size_t count = 0;
    const char* text = text_of(string);
    for(size_t i = 0; i < string->size; i++) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a character counts
        // once, by its first byte: C3 A9 is two bytes but one character.
        if((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) count++;
    }
    return count;
}

void tavo_string_push_back(TavoString* string, char character) {
    content_cat(string, &character, 1);
}

void tavo_string_cat(TavoString* string, const TavoString* other) {
    content_cat(string, text_of(other), other->size);
}

void tavo_string_cat_str(TavoString* string, const char* text) {
    content_cat(string, text, strlen(text));
}

int tavo_string_printf(TavoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = tavo_string_vprintf(string, format, args);
    va_end(args);
    return length;
}

int tavo_string_vprintf(TavoString* string, const char* format, va_list args) {
    // An argument may point into this very string: format aside, then take the result over.
    TavoString* formatted = tavo_string_alloc();
    const int length = string_format(formatted, format, args);
    // The move frees the old text and also the formatted object, so there is nothing left to free
    // here.
    tavo_string_move(string, formatted);
    return length;
}

int tavo_string_cat_printf(TavoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = tavo_string_cat_vprintf(string, format, args);
    va_end(args);
    return length;
}

int tavo_string_cat_vprintf(TavoString* string, const char* format, va_list args) {
    // Formatting finishes before the string is touched, so arguments may point into its present
    // text.
    TavoString* formatted = tavo_string_alloc_vprintf(format, args);
    tavo_string_cat(string, formatted);
    const int length = static_cast<int>(formatted->size);
    tavo_string_free(formatted);
    return length;
}

size_t tavo_string_search_str(const TavoString* string, const char* needle, size_t start) {
    // A start equal to the size is allowed and searches the empty rest, where only an empty needle
    // is found.
    if(start > string->size) return TAVO_STRING_FAILURE;
    const char* text = text_of(string);
    const char* found = strstr(text + start, needle);
    return found ? static_cast<size_t>(found - text) : TAVO_STRING_FAILURE;
}

size_t tavo_string_search_char(const TavoString* string, char character, size_t start) {
    if(start >= string->size) return TAVO_STRING_FAILURE;
    const char* text = text_of(string);
    const void* found = memchr(text + start, character, string->size - start);
    return found ? static_cast<size_t>(static_cast<const char*>(found) - text) : TAVO_STRING_FAILURE;
}

size_t tavo_string_search_rchar(const TavoString* string, char character, size_t start) {
    const char* text = text_of(string);
    // Runs i one above the index looked at, so the unsigned counter stops cleanly at start 0. In
    // "a/b/c" a search for '/' from 0 returns 3.
    for(size_t i = string->size; i > start; i--) {
        if(text[i - 1] == character) return i - 1;
    }
    return TAVO_STRING_FAILURE;
}

size_t tavo_string_replace_str(TavoString* string, const char* old_text, const char* new_text, size_t start) {
    const size_t index = tavo_string_search_str(string, old_text, start);
    if(index != TAVO_STRING_FAILURE) tavo_string_replace_at(string, index, strlen(old_text), new_text);
    return index;
}

void tavo_string_replace_at(TavoString* string, size_t position, size_t length, const char* text) {
    // The position is checked first, so the subtraction in the second half cannot wrap.
    tavo_string_assert(position <= string->size && length <= string->size - position);
    const size_t text_length = strlen(text);
    const size_t tail = string->size - position - length;
    const size_t size = string->size - length + text_length;
    // The text may point into the string itself: copy it out first when it does.
    TavoString* copy = tavo_string_alloc_set_str(text);
    storage_fit(string, size);
    char* target = text_of(string);
    // The tail moves before the new text is written, or a longer text would overwrite it.
    // Replacing 2 characters at position 1 of "abcdef" with "XYZ" moves the 3-character tail from
    // 3 to 4 and gives "aXYZdef", size 7.
    memmove(target + position + text_length, target + position + length, tail);
    memcpy(target + position, text_of(copy), text_length);
    target[size] = '\0';
    string->size = size;
    tavo_string_free(copy);
}

bool tavo_string_start_with(const TavoString* string, const TavoString* prefix) {
    return prefix->size <= string->size && memcmp(text_of(string), text_of(prefix), prefix->size) == 0;
}

bool tavo_string_start_with_str(const TavoString* string, const char* prefix) {
    const size_t length = strlen(prefix);
    return length <= string->size && memcmp(text_of(string), prefix, length) == 0;
}

bool tavo_string_end_with_str(const TavoString* string, const char* suffix) {
    const size_t length = strlen(suffix);
    // The length test comes first so that the start of the comparison cannot fall before the text.
    return length <= string->size && memcmp(text_of(string) + string->size - length, suffix, length) == 0;
}

void tavo_string_left(TavoString* string, size_t index) {
    if(index >= string->size) return;
    string->size = index;
    text_of(string)[index] = '\0';
}

void tavo_string_right(TavoString* string, size_t index) {
    if(index >= string->size) index = string->size;
    char* text = text_of(string);
    // The extra byte takes the NUL along; with the index clamped to the size, it is the only byte
    // moved and the string becomes empty.
    memmove(text, text + index, string->size - index + 1);
    string->size -= index;
}

void tavo_string_mid(TavoString* string, size_t index, size_t size) {
    // The front is cut first, so size counts from index: "hello" with 1 and 3 becomes "ello", then
    // "ell".
    tavo_string_right(string, index);
    tavo_string_left(string, size);
}

void tavo_string_trim(TavoString* string, const char* characters) {
    const char* text = text_of(string);
    size_t end = string->size;
    while(end > 0 && strchr(characters, text[end - 1])) end--;
    size_t begin = 0;
    while(begin < end && strchr(characters, text[begin])) begin++;
    // The end is cut first because begin stays valid after that, while cutting the front would
    // shift end. For "  ab " end is 4 and begin 2, leaving "ab"; a text made up only of listed
    // characters ends up empty.
    tavo_string_left(string, end);
    tavo_string_right(string, begin);
}
