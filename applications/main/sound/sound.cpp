// The key callback runs on the gui thread and only raises event bits; the application thread
// plays. The names come from the card, so each folder offers a bounded number of them, each
// copy taken with the try-allocation.
#include "sound.h"

#include <cstdlib>
#include <cstring>

#include <toolbox/dir_walk.h>

#include "audio.h"
#include "gui.h"
#include "label.h"
#include "memmgr.h"
#include "storage.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_string.h"
#include "var_item_list.h"

// The values index the folder, label and event tables below as well as the arrays in Sound, so the
// order here and in those tables must change together. SoundButtonNum sizes them all.
typedef enum {
    SoundButtonStart = 0,
    SoundButtonBack = 1,
    SoundButtonOk = 2,
    SoundButtonNum = 3,
} SoundButtonNames;

// Each value is a single bit, so several events can wait in one mask: Start and Ok together give 8
// | 32 = 40.
typedef enum : uint32_t {
    SoundCustomEventExit = 1,
    SoundCustomEventSoundStart = 8,
    SoundCustomEventSoundBack = 16,
    SoundCustomEventSoundOk = 32,
} SoundCustomEvent;

namespace {

// Bounds the names kept for one key. The pointer arrays lie inside Sound, so raising it enlarges
// that allocation three times over.
constexpr uint32_t sound_names_max = 50;

} // namespace

// The names offered for one key; none taken means the placeholder.
typedef struct {
    // Heap copies owned by this array. Only the first count entries are set; sound_free_storage
    // frees exactly those.
    char* names[sound_names_max];
    uint32_t count;
} ButtonSoundArray;

struct Sound {
    TavoEventLoop* event_loop;
    Audio* audio;
    Gui* gui;
    // Indexed by SoundButtonNames. These are not freed singly; sound_free frees only the list.
    VarItem* var_list_sound_items[SoundButtonNum];
    VarItemList* var_list;
    Label* footer_label;
    ButtonSoundArray button_sounds[SoundButtonNum];
};

namespace {

constexpr const char* TAG = "Sound";
constexpr const char* sound_placeholder = "No data";
constexpr const char* sound_extension = ".snd";
// Relative to "/ext/", which is put in front both when the folder is scanned and when a file is
// played.
constexpr const char* path_folder_prefixes[SoundButtonNum] = {"sound/START", "sound/BACK", "sound/OK"};
constexpr const char* sound_labels[SoundButtonNum] = {"START", "BACK", "OK"};
constexpr uint32_t sound_button_events[SoundButtonNum] = {SoundCustomEventSoundStart, SoundCustomEventSoundBack,
                                                           SoundCustomEventSoundOk};

// The length must exceed the extension's four characters, so a file called just ".snd" is refused;
// it would leave an empty name. The comparison is case-sensitive: "a.snd" passes, "a.SND" does
// not.
bool sound_ends_with_extension(const char* name) {
    const size_t length = strlen(name);
    const size_t extension = strlen(sound_extension);
    return length > extension && strcmp(name + length - extension, sound_extension) == 0;
}

// A directory is refused even when its name ends in ".snd".
bool dir_walk_sound_filter(const char* name, FileInfo* fileinfo, void*) {
    TAVO_LOG_D(TAG, "Filter %s", name);
    return !file_info_is_dir(fileinfo) && sound_ends_with_extension(name);
}

// The text between the last "/" and the last ".".
char* sound_name_from_path(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* start = slash ? slash + 1 : path;
    const char* dot = strrchr(start, '.');
    const size_t length = dot ? size_t(dot - start) : strlen(start);
    auto* name = static_cast<char*>(memmgr_try_alloc(length + 1));
    if(name) memcpy(name, start, length);
    return name;
}

// Appends to the array, so count must be 0 at the first call. A folder that cannot be opened
// leaves it at 0, and running out of memory keeps the names taken so far.
void sound_init_storage(ButtonSoundArray* array, const char* folder) {
    auto* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    DirWalk* walk = dir_walk_alloc(storage);
    // Playing rebuilds the path from the folder and the bare name, so a file from a subfolder
    // could not be found again.
    dir_walk_set_recursive(walk, false);
    dir_walk_set_filter_cb(walk, dir_walk_sound_filter, nullptr);
    TavoString* path = tavo_string_alloc();
    if(dir_walk_open(walk, folder)) {
        while(dir_walk_read(walk, path, nullptr) == DirWalkOK) {
            // Tested after a further match was read, so the warning appears only when something is
            // left out: 50 files pass silently, the 51st triggers it.
            if(array->count == sound_names_max) {
                TAVO_LOG_W(TAG, "%s: only the first %lu sounds are offered", folder,
                           static_cast<unsigned long>(sound_names_max));
                break;
            }
            char* name = sound_name_from_path(tavo_string_get_cstr(path));
            if(!name) {
                TAVO_LOG_E(TAG, "%s: no memory for more sounds", folder);
                break;
            }
            TAVO_LOG_D(TAG, "Add sound: %s", name);
            array->names[array->count++] = name;
        }
    } else {
        TAVO_LOG_D(TAG, "%s: %s", folder, storage_error_get_desc(dir_walk_get_error(walk)));
    }
    tavo_string_free(path);
    dir_walk_close(walk);
    dir_walk_free(walk);
    tavo_record_close(RECORD_STORAGE);
}

void sound_free_storage(ButtonSoundArray* array) {
    for(uint32_t i = 0; i < array->count; i++) free(array->names[i]);
    array->count = 0;
}

// Reverses the split made by sound_name_from_path: folder "sound/OK" and name "beep" become
// "/ext/sound/OK/beep.snd".
void sound_button_play_if_exist(Sound* sound, SoundButtonNames button) {
    const ButtonSoundArray& array = sound->button_sounds[button];
    // The placeholder selector still has one value, but no name stands behind it.
    if(array.count == 0) return;
    const int32_t chosen = var_item_get_value(sound->var_list_sound_items[button]);
    tavo_check(chosen >= 0 && uint32_t(chosen) < array.count);
    TavoString* path = tavo_string_alloc_printf("/ext/%s/%s%s", path_folder_prefixes[button], array.names[chosen],
                                                sound_extension);
    TAVO_LOG_D(TAG, "Play %s", tavo_string_get_cstr(path));
    if(!audio_play_file(sound->audio, tavo_string_get_cstr(path))) {
        TAVO_LOG_E(TAG, "Cannot play %s", tavo_string_get_cstr(path));
    }
    tavo_string_free(path);
}

// Holding Back first raises the Back sound at the press and then the exit at the long press, so
// the sound is requested before the application ends.
bool sound_input_callback(const InputEvent* event, void* context) {
    tavo_check(event && context);
    auto* sound = static_cast<Sound*>(context);
    if(event->type == InputTypePress) {
        if(event->key == InputKeyStart) tavo_event_loop_set_custom_event(sound->event_loop, SoundCustomEventSoundStart);
        if(event->key == InputKeyBack) tavo_event_loop_set_custom_event(sound->event_loop, SoundCustomEventSoundBack);
        if(event->key == InputKeyOk) tavo_event_loop_set_custom_event(sound->event_loop, SoundCustomEventSoundOk);
    } else if(event->type == InputTypeLong && event->key == InputKeyBack) {
        tavo_event_loop_set_custom_event(sound->event_loop, SoundCustomEventExit);
    }
    return true;
}

void sound_custom_event_callback(uint32_t events, void* context) {
    tavo_check(context);
    auto* sound = static_cast<Sound*>(context);
    // Stopping the loop does not return early; sounds requested in the same mask are still
    // started.
    if(events & SoundCustomEventExit) tavo_event_loop_stop(sound->event_loop);
    for(uint32_t button = 0; button < SoundButtonNum; button++) {
        if(events & sound_button_events[button]) sound_button_play_if_exist(sound, SoundButtonNames(button));
    }
}

// The names are handed over as the array inside Sound, so the list must be freed before them. With
// no names, the placeholder serves as a list of one.
VarItem* sound_selector_add(Sound* sound, SoundButtonNames button) {
    const ButtonSoundArray& array = sound->button_sounds[button];
    if(array.count == 0) {
        return var_item_list_add_selector(sound->var_list, sound_labels[button], nullptr, &sound_placeholder, 1,
                                          nullptr, nullptr);
    }
    return var_item_list_add_selector(sound->var_list, sound_labels[button], nullptr, array.names, array.count,
                                      nullptr, nullptr);
}

Sound* sound_alloc() {
    // The zeroed memory gives each name count the 0 that sound_init_storage starts from.
    auto* sound = static_cast<Sound*>(calloc(1, sizeof(Sound)));
    sound->event_loop = tavo_event_loop_alloc();
    sound->audio = static_cast<Audio*>(tavo_record_open(RECORD_AUDIO));
    sound->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    tavo_event_loop_set_custom_event_callback(sound->event_loop, sound_custom_event_callback, sound);
    // The folders are read before the gui lock is taken, so a slow card does not hold up the gui.
    // The selectors below need the finished counts.
    for(uint32_t button = 0; button < SoundButtonNum; button++) {
        TavoString* folder = tavo_string_alloc_printf("/ext/%s", path_folder_prefixes[button]);
        sound_init_storage(&sound->button_sounds[button], tavo_string_get_cstr(folder));
        tavo_string_free(folder);
    }
    gui_lock(sound->gui);
    GuiLayer* layer = gui_get_layer(sound->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, sound_input_callback, sound);
    Widget* root = gui_layer_get_root_widget(layer, GuiDisplayIdBack);
    sound->var_list = var_item_list_alloc(root);
    for(uint32_t button = 0; button < SoundButtonNum; button++) {
        sound->var_list_sound_items[button] = sound_selector_add(sound, SoundButtonNames(button));
    }
    sound->footer_label = label_alloc(root);
    label_set_text(sound->footer_label, "Hold 'Back' to exit");
    widget_set_align(label_get_base(sound->footer_label), AlignBottomRight);
    gui_unlock(sound->gui);
    return sound;
}

void sound_free(Sound* sound) {
    gui_lock(sound->gui);
    // The callback goes first, under the lock, because it uses the event loop that is freed
    // further down.
    gui_layer_remove_input_callback(gui_get_layer(sound->gui, GuiLayerIdMain), sound_input_callback);
    var_item_list_free(sound->var_list);
    label_free(sound->footer_label);
    gui_unlock(sound->gui);
    // Only now that the list is gone can the names it was given be freed.
    for(ButtonSoundArray& array : sound->button_sounds) sound_free_storage(&array);
    tavo_record_close(RECORD_GUI);
    tavo_record_close(RECORD_AUDIO);
    tavo_event_loop_free(sound->event_loop);
    free(sound);
}

} // namespace

int32_t sound_app(void*) {
    Sound* sound = sound_alloc();
    // Returns once the exit event has stopped the loop; until then sounds are played from inside
    // this call.
    tavo_event_loop_run(sound->event_loop);
    sound_free(sound);
    return 0;
}
