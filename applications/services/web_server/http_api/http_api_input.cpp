// /api/input: one key press per POST, or keys held through a WebSocket. The held flags are one
// table shared by every input WebSocket, and a closing socket releases every held key.
#include <cstdlib>
#include <cstring>

#include "http_api_modules.h"
#include "input.h"
#include <toolbox/json_parse.h>
#include "tavo_log.h"
#include "tavo_record.h"

namespace {

// Turns key names from HTTP clients into calls on the input service. A POST looks its `key`
// variable up with key_by_prefix and toggles that key; a WebSocket handshake attaches the table
// from http_api_input_alloc to the connection, and each JSON message then goes through
// apply_key_states. The held flags reduce repeated states to single press and release calls.
constexpr char kTag[] = "HttpInput";
// The longest name, "settings", takes 9 bytes with its terminator; a value of 10 characters no
// longer fits and is answered with 400.
constexpr size_t kKeyVarSize = 10;

struct InputKeyName {
    const char* name;
    InputKey key;
};

// "up" and "down" inject the crossed keys on purpose; Right and Left have no name.
const InputKeyName input_keys[] = {
    {"up", InputKeyDown},
    {"down", InputKeyUp},
    {"ok", InputKeyOk},
    {"back", InputKeyBack},
    {"start", InputKeyStart},
    {"vimo", InputKeyVimo},
    {"status", InputKeyStatus},
    {"off", InputKeyOff},
    {"apps", InputKeyApps},
    {"settings", InputKeySettings},
};
constexpr size_t kKeyCount = sizeof(input_keys) / sizeof(input_keys[0]);

// Index i means the same key here as in input_keys: apply_key_states finds a member by
// input_keys[i].name and then acts on keys[i] and held[i].
struct InputKeyTable {
    InputKey keys[kKeyCount];
    bool held[kKeyCount];
};

Input* input_open() { return static_cast<Input*>(tavo_record_open(RECORD_INPUT)); }
void input_close() { tavo_record_close(RECORD_INPUT); }

// The first name that starts with the given text.
const InputKeyName* key_by_prefix(const char* text) {
    size_t len = strlen(text);
    for(const InputKeyName& entry : input_keys) {
        // Table order decides between names that share a prefix: "s" and "sta" give "start",
        // "stat" gives "status", "se" gives "settings". Empty text would match "up", but
        // http_api_query_var has already refused it.
        if(len <= strlen(entry.name) && strncmp(entry.name, text, len) == 0) return &entry;
    }
    return nullptr;
}

void release_all(InputKeyTable* table) {
    Input* input = input_open();
    for(size_t i = 0; i < kKeyCount; i++) {
        // Keys without the flag get no release call, so the input service sees one release for
        // each press made through the table.
        if(!table->held[i]) continue;
        table->held[i] = false;
        input_key_release(input, table->keys[i]);
    }
    input_close();
}

void apply_key_states(InputKeyTable* table, const cJSON* message) {
    Input* input = input_open();
    for(size_t i = 0; i < kKeyCount; i++) {
        const cJSON* state = cJSON_GetObjectItemCaseSensitive(message, input_keys[i].name);
        // A key missing from the message, or given as true or a string, keeps its state. {"ok":1}
        // presses, a second {"ok":1} does nothing, {"ok":0} releases.
        if(!cJSON_IsNumber(state)) continue;
        if(state->valuedouble == 1 && !table->held[i]) {
            table->held[i] = true;
            input_key_press(input, table->keys[i]);
        } else if(state->valuedouble == 0 && table->held[i]) {
            table->held[i] = false;
            input_key_release(input, table->keys[i]);
        }
    }
    input_close();
}

void input_websocket_on_message(mg_connection* conn, mg_ws_message* message) {
    int op = message->flags & 0x0f;
    if(op != WEBSOCKET_OP_TEXT && op != WEBSOCKET_OP_BINARY) return;  // pings and closes: the layer's
    cJSON* json = json_parse_bounded(message->data.buf, message->data.len);
    if(json == nullptr) {
        TAVO_LOG_W(kTag, "not JSON, closing");
        // Draining lets Mongoose flush what is queued and close afterwards, not in the middle of
        // this callback.
        conn->is_draining = 1;
        return;
    }
    apply_key_states(static_cast<InputKeyTable*>(http_connection_context(conn)->context), json);
    cJSON_Delete(json);
}

void input_websocket_on_close(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    // Must come before the context is cleared, as the table is reached through it. The table
    // itself stays allocated for the other sockets.
    release_all(static_cast<InputKeyTable*>(cc->context));
    cc->ws.on_message = nullptr;
    cc->on_close = nullptr;
    cc->context = nullptr;
    TAVO_LOG_I(kTag, "WS close");
}

void upgrade(mg_connection* conn, mg_http_message* msg, InputKeyTable* table) {
    ConnectionContext* cc = http_connection_context(conn);
    // The callbacks and the table are in place before the connection becomes a WebSocket, so its
    // first message already finds them.
    cc->ws.on_message = input_websocket_on_message;
    cc->on_close = input_websocket_on_close;
    cc->context = table;
    mg_ws_upgrade(conn, msg, nullptr);
}

bool is_method(const mg_http_message* msg, const char* method) {
    return mg_strcmp(msg->method, mg_str(method)) == 0;
}

}  // namespace

extern "C" {

void* http_api_input_alloc(void) {
    auto* table = static_cast<InputKeyTable*>(malloc(sizeof(InputKeyTable)));
    for(size_t i = 0; i < kKeyCount; i++) {
        table->keys[i] = input_keys[i].key;
        table->held[i] = false;
    }
    return table;
}

void http_api_input_free(void* ctx) {
    free(ctx);
}

bool http_api_input_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    // False means the path goes on below this route and nothing was replied; past this point each
    // branch replies or upgrades and returns true.
    if(!tavo_string_empty(path)) return false;
    auto* table = static_cast<InputKeyTable*>(ctx);
    // A GET without the handshake header falls through to the 405.
    if(is_method(msg, "GET") && mg_http_get_header(msg, "Sec-WebSocket-Key") != nullptr) {
        upgrade(conn, msg, table);
        return true;
    }
    if(!is_method(msg, "POST")) {
        http_api_reply_error(conn, 405, "Method Not Allowed");
        return true;
    }
    char text[kKeyVarSize];
    const InputKeyName* entry = http_api_query_var(msg, "key", text, sizeof(text)) ? key_by_prefix(text) : nullptr;
    if(entry == nullptr) {
        http_api_reply_error(conn, 400, "Bad Request");
        return true;
    }
    // Leaves the held flags alone, so a closing socket does not release a key on account of a
    // POST.
    input_key_toggle(input_open(), entry->key);
    input_close();
    http_api_reply_ok(conn);
    return true;
}

}  // extern "C"
