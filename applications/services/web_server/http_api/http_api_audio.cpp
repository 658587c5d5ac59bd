// /api/audio: play a client's sound asset, stop, and the system volume.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "http_api_modules.h"
#include "tavo_log.h"
#include "tavo_record.h"

namespace {

// Plays a sound file from a client's asset folder, stops playback, and reads or sets the volume.
// Each handler opens the audio record for its own calls and closes it again, so no reference is
// kept between requests. Volumes are whole percentages in the API and fractions from 0 to 1 in the
// audio service. Setting one yields a ticket, and the reply is left to http_api_reply_when_saved,
// which gets volume_saved to ask about that ticket.
constexpr char kTag[] = "HttpAudio";
constexpr char kAssetsRoot[] = "/ext/assets";
constexpr size_t kQueryVarSize = 32;
// Four characters and the terminator: 100 fits, and so does a value such as 1000, which
// parse_volume then refuses.
constexpr size_t kVolumeVarSize = 5;
constexpr unsigned kVolumeMax = 100;

struct ApiAudioCtx {
    HttpHandlersList handlers;
};

Audio* audio_open() { return static_cast<Audio*>(tavo_record_open(RECORD_AUDIO)); }
void audio_close() { tavo_record_close(RECORD_AUDIO); }

bool api_audio_play_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    char app_id[kQueryVarSize];
    char file[kQueryVarSize];
    if(!http_api_query_var(msg, "app_id", app_id, sizeof(app_id)) ||
        !http_api_query_var(msg, "path", file, sizeof(file))) {
        http_api_reply_error(conn, 400, "Bad Request");
        return true;
    }
    TavoString* full = tavo_string_alloc_printf("%s/%s/%s", kAssetsRoot, app_id, file);
    bool sane = mg_path_is_sane(mg_str(tavo_string_get_cstr(full)));
    // The record is opened only when the path is sane, because && stops before audio_open
    // otherwise. The close below therefore hangs on sane and not on played.
    bool played = sane && audio_play_file(audio_open(), tavo_string_get_cstr(full));
    if(sane) audio_close();
    TAVO_LOG_I(kTag, "play %s: %s", tavo_string_get_cstr(full), played ? "ok" : "refused");
    tavo_string_free(full);
    if(played) {
        http_api_reply_ok(conn);
    } else {
        http_api_reply_error(conn, 400, "Bad Request");
    }
    return true;
}

bool api_audio_delete_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(!tavo_string_empty(path)) return false;
    // The reply is a success whether or not something was playing.
    audio_stop(audio_open());
    audio_close();
    http_api_reply_ok(conn);
    return true;
}

bool api_audio_get_volume_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(!tavo_string_empty(path)) return false;
    float volume = audio_get_volume(audio_open());
    audio_close();
    // Rounded: the stored single-precision fraction of 53 reads 52.99...
    auto percent = static_cast<unsigned long>(lroundf(volume * 100.0f));
    mg_http_reply(conn, 200, HTTP_JSON_HEADERS, "{\"volume\":%lu}\n", percent);
    return true;
}

// Opens the record anew, since the handler that set the volume has closed its own reference by
// then. The wait of 0 makes this a query of the current state, not a pause.
SettingSaveResult volume_saved(uint32_t ticket) {
    const SettingSaveResult saved = audio_wait_volume_saved(audio_open(), ticket, 0);
    audio_close();
    return saved;
}

// The whole text must be a decimal number in 0..100.
bool parse_volume(const char* text, unsigned* volume) {
    unsigned value = 0;
    for(const char* at = text; *at != '\0'; at++) {
        if(*at < '0' || *at > '9') return false;
        // The caller's buffer holds at most four digits, so the value stays within 9999 and cannot
        // overflow.
        value = value * 10 + static_cast<unsigned>(*at - '0');
    }
    *volume = value;
    return value <= kVolumeMax;
}

bool api_audio_set_volume_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    char text[kVolumeVarSize];
    unsigned volume = 0;
    if(!http_api_query_var(msg, "volume", text, sizeof(text)) || !parse_volume(text, &volume)) {
        http_api_reply_error(conn, 400, "Bad Request");
        return true;
    }
    Audio* audio = audio_open();
    // Registered before the volume is set, so that a save which ends at once is still reported.
    audio_on_volume_saved(audio, http_api_save_ended, nullptr);
    // The percentage becomes a fraction, 53 turning into 0.53, and the call's result is kept as
    // the ticket of this save.
    const HttpApiSave save = {volume_saved, audio_set_volume(audio, static_cast<float>(volume) / 100.0f)};
    audio_close();
    http_api_reply_when_saved(conn, msg, "volume", &save, 1);
    return true;
}

// The same uri appears once per method. All four work on complete requests, so the header slot
// stays null.
const HttpHandler api_audio_handlers[] = {
    {.uri = "play", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_audio_play_callback, nullptr}},
    {.uri = "play", .method = "DELETE", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_audio_delete_callback, nullptr}},
    {.uri = "volume", .method = "GET", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_audio_get_volume_callback, nullptr}},
    {.uri = "volume", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_audio_set_volume_callback, nullptr}},
};

}  // namespace

extern "C" {

void* http_api_audio_alloc(void) {
    auto* ctx = static_cast<ApiAudioCtx*>(malloc(sizeof(ApiAudioCtx)));
    // The list must be empty before the table is added, and malloc does not clear it.
    ctx->handlers.head = nullptr;
    http_handlers_add_table(&ctx->handlers, api_audio_handlers, sizeof(api_audio_handlers) / sizeof(api_audio_handlers[0]));
    return ctx;
}

void http_api_audio_free(void* ctx) {
    // Frees the entries while the context that holds their head still exists.
    http_api_list_free(&static_cast<ApiAudioCtx*>(ctx)->handlers);
    free(ctx);
}

bool http_api_audio_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    return http_handle_request(path, &static_cast<ApiAudioCtx*>(ctx)->handlers, conn, msg);
}

}  // extern "C"
