// The access mode and key: the access file, the key's protected form and GET/POST /api/access.
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>

#include "http_api.h"
#include "toolbox/json_config.h"
#include "tavo_log.h"

namespace {

// Keeps the API's access mode and key, on file and in memory, and judges the keys that peers send.
// http_api_access_load fills the context from the file and swaps a plain key for its salted
// digest; access_set later writes the file first and the context after it. http_api_key_check
// compares a sent key with the digest and counts failures in wrong_keys, a fixed table that
// http_api_key_hold_left_s reads too. The mode is also copied to api_access_mode, which has to
// change together with the context, because http_api_access_is_open gets no context to read.
constexpr char kTag[] = "HttpApi";
constexpr char kScheme[] = "sha256$";
constexpr size_t kSaltBytes = 16;
constexpr size_t kDigestBytes = 32;
constexpr size_t kModeBuffer = 11;
// The longest valid key, 10 characters, needs 11 bytes with its terminator. The spare byte lets an
// 11-character key arrive whole, so that the length check refuses it.
constexpr size_t kKeyBuffer = 12;

// Wrong keys: a peer with this many within the window is held off for the window.
constexpr unsigned kWrongKeysAllowed = 5;
// One value serves as the counting window, the length of a hold and the gap between log lines, so
// changing it moves all three.
constexpr uint64_t kWrongKeyWindowMs = 60000;
constexpr size_t kWrongKeyPeers = 8;  // peers tracked at once; the stalest gives way

// The one mode the rest of the system asks about (the TCP shell's gate).
volatile uint8_t api_access_mode = ApiAccessDisabled;

// A row counts only while used is set. Its window is fixed: it runs from the first wrong key, and
// later ones do not extend it.
struct WrongKeys {
    mg_addr peer;          // port cleared: counted per address
    uint64_t since;        // first wrong key of the window
    uint64_t held_until;   // 0 while not held off
    unsigned count;
    bool used;
};

struct WrongKeyLog {
    uint64_t logged_at;
    unsigned unreported;
    bool ever;
};

WrongKeys wrong_keys[kWrongKeyPeers];
WrongKeyLog wrong_key_log;

// The family is compared first, as otherwise an IPv4 address could match the first four bytes of
// an IPv6 one.
bool same_address(const mg_addr& a, const mg_addr& b) {
    return a.is_ip6 == b.is_ip6 && memcmp(a.ip, b.ip, a.is_ip6 ? 16 : 4) == 0;
}

// The peer's row, or a free or the stalest one taken over for it.
WrongKeys* wrong_keys_of(const mg_addr& peer) {
    // The peer's own row wins wherever it stands, so the whole table is searched before the spare
    // one is overwritten. A free row is preferred; only with all rows in use does the one with the
    // oldest window lose its count. The row comes back with used still false, which tells the
    // caller to start a window.
    WrongKeys* spare = &wrong_keys[0];
    for(WrongKeys& row : wrong_keys) {
        if(row.used && same_address(row.peer, peer)) return &row;
        if(!row.used) spare = &row;
        else if(spare->used && row.since < spare->since) spare = &row;
    }
    *spare = WrongKeys{};
    spare->peer = peer;
    spare->peer.port = 0;
    return spare;
}

// The IPv6 form is written in full, without shortening zeros: 8 groups of 4 digits and 7 colons,
// 39 characters, which fit the caller's 48 bytes.
void address_text(const mg_addr& a, char* out, size_t size) {
    if(a.is_ip6) {
        snprintf(out, size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a.ip[0], a.ip[1],
            a.ip[2], a.ip[3], a.ip[4], a.ip[5], a.ip[6], a.ip[7], a.ip[8], a.ip[9], a.ip[10], a.ip[11], a.ip[12], a.ip[13],
            a.ip[14], a.ip[15]);
    } else {
        snprintf(out, size, "%u.%u.%u.%u", a.ip[0], a.ip[1], a.ip[2], a.ip[3]);
    }
}

// One line a minute at most, however fast the guesses come.
void wrong_key_report(const mg_addr& peer, uint64_t now) {
    // Counted before the time check, so that keys passed over in silence still show up in the next
    // line. Wrong keys at 0, 10 and 70 seconds log 1, nothing, then 2.
    wrong_key_log.unreported++;
    // Without the ever flag, a logged_at of 0 would read as a line just written and silence the
    // first minute of the clock.
    if(wrong_key_log.ever && now - wrong_key_log.logged_at < kWrongKeyWindowMs) return;
    char text[48];
    address_text(peer, text, sizeof(text));
    TAVO_LOG_W(kTag, "%u wrong API key(s), the last from %s", wrong_key_log.unreported, text);
    wrong_key_log = WrongKeyLog{now, 0, true};
}

// Characters a client cannot send back in a header: controls, and spaces at either end,
// which header parsing trims.
bool key_is_sendable(const char* key, size_t n) {
    for(size_t i = 0; i < n; i++) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below as
        // controls; the cast lets them pass.
        unsigned char c = static_cast<unsigned char>(key[i]);
        if(c < 0x20 || c == 0x7f) return false;
    }
    return n == 0 || (key[0] != ' ' && key[n - 1] != ' ');
}

void hex_of(const uint8_t* bytes, size_t count, char* out) {
    static constexpr char digits[] = "0123456789abcdef";
    for(size_t i = 0; i < count; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * count] = '\0';
}

// Takes lower-case digits only, as hex_of writes them. It does not look for the end of the text,
// so the caller must have made sure that 2 * count characters are there. On failure out may be
// partly filled.
bool bytes_of(const char* hex, size_t count, uint8_t* out) {
    for(size_t i = 0; i < 2 * count; i++) {
        char c = hex[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if(v < 0) return false;
        // The first digit of a pair sets the high half and the second is merged in: "a3" gives
        // 160, then 160 | 3 = 163.
        out[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
    }
    return true;
}

void digest_of(const uint8_t salt[kSaltBytes], const char* key, size_t key_len, uint8_t out[kDigestBytes]) {
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    // The 0 selects SHA-256 rather than SHA-224. The salt goes in before the key, and changing
    // that order would make every stored key stop matching.
    mbedtls_sha256_starts_ret(&sha, 0);
    mbedtls_sha256_update_ret(&sha, salt, kSaltBytes);
    mbedtls_sha256_update_ret(&sha, reinterpret_cast<const unsigned char*>(key), key_len);
    mbedtls_sha256_finish_ret(&sha, out);
    mbedtls_sha256_free(&sha);
}

// The parts of a protected form: length, salt, digest.
bool parse_protected(const TavoString* stored, size_t* length, uint8_t salt[kSaltBytes], uint8_t digest[kDigestBytes]) {
    const char* text = tavo_string_get_cstr(stored);
    if(strncmp(text, kScheme, sizeof(kScheme) - 1) != 0) return false;
    text += sizeof(kScheme) - 1;
    unsigned n = 0;
    int used = 0;
    // %n is not counted in the result of sscanf and stays 0 when the '$' after the number is
    // missing, so used has to be tested as well.
    if(sscanf(text, "%u$%n", &n, &used) != 1 || used == 0) return false;
    text += used;
    // Exactly 32 salt digits, a '$' and 64 digest digits, 97 characters, must remain. This has to
    // come before bytes_of, which relies on the length.
    if(strlen(text) != 2 * kSaltBytes + 1 + 2 * kDigestBytes || text[2 * kSaltBytes] != '$') return false;
    if(!bytes_of(text, kSaltBytes, salt) || !bytes_of(text + 2 * kSaltBytes + 1, kDigestBytes, digest)) return false;
    *length = n;
    return true;
}

bool key_length_ok(size_t n) {
    return n >= API_ACCESS_KEY_MIN && n <= API_ACCESS_KEY_MAX;
}

// These words are the ones parse_mode accepts, so a mode read with GET can be sent back with POST.
// An unknown value reads as disabled.
const char* mode_name(uint8_t mode) {
    if(mode == ApiAccessEnabled) return "enabled";
    if(mode == ApiAccessKeyRequired) return "key";
    return "disabled";
}

void reply_error(mg_connection* conn, int code, const char* error) {
    mg_http_reply(conn, code, HTTP_JSON_HEADERS, HTTP_BODY_ERROR, error);
}

void access_get(ApiRootCtx* ctx, mg_connection* conn) {
    // The key itself is not sent, only whether a stored one has a valid length.
    mg_http_reply(conn, 200, HTTP_JSON_HEADERS, "{\"mode\":\"%s\",\"key_valid\":%s}\n", mode_name(ctx->access_mode),
        key_length_ok(http_api_key_length(ctx->access_key)) ? "true" : "false");
}

// Writes mode and key (when given) in one replacement of the file.
bool access_store(uint8_t mode, const TavoString* key) {
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, API_ACCESS_FILE) == JsonConfigStatusError) {
        json_config_free(config);
        return false;
    }
    json_config_write_int(config, "access_mode", mode);
    // Without a new key the entry is left alone, so a change of mode keeps the stored key.
    if(key != nullptr) json_config_write_str(config, "access_key", tavo_string_get_cstr(key));
    // The result of closing the file decides success, so callers must not treat the settings as
    // stored before this returns.
    return json_config_free(config) != JsonConfigStatusError;
}

bool parse_mode(const char* text, uint8_t* mode) {
    if(strcmp(text, "disabled") == 0) *mode = ApiAccessDisabled;
    else if(strcmp(text, "enabled") == 0) *mode = ApiAccessEnabled;
    else if(strcmp(text, "key") == 0) *mode = ApiAccessKeyRequired;
    else return false;
    return true;
}

void access_set(ApiRootCtx* ctx, mg_connection* conn, mg_http_message* msg) {
    // Form-encoded in the body keeps the key out of URLs and logs; the query form still works.
    const struct mg_str* vars = msg->body.len > 0 ? &msg->body : &msg->query;
    if(vars->len == 0) return reply_error(conn, 400, "Bad Request");
    char mode_text[kModeBuffer], key[kKeyBuffer];
    uint8_t mode = 0;
    bool has_mode = mg_http_get_var(vars, "mode", mode_text, sizeof(mode_text)) > 0;
    // Zero or less stands for a key that is empty, absent or too long for the buffer.
    int key_len = mg_http_get_var(vars, "key", key, sizeof(key));
    if(!has_mode || !parse_mode(mode_text, &mode)) return reply_error(conn, 400, "Bad Request");
    // This mode needs the key in the same request, even when one is already stored.
    if(mode == ApiAccessKeyRequired && key_len <= 0) return reply_error(conn, 400, "Bad Request");
    // The loader turns any mode without a valid key to disabled: refused rather than lost later.
    if(mode == ApiAccessEnabled && key_len <= 0 && !key_length_ok(http_api_key_length(ctx->access_key))) {
        TAVO_LOG_W(kTag, "mode enabled refused: no key is stored");
        return reply_error(conn, 400, "Bad Request");
    }
    TavoString* protected_key = nullptr;
    if(key_len > 0) {
        if(!key_length_ok(static_cast<size_t>(key_len)) || !key_is_sendable(key, static_cast<size_t>(key_len))) {
            return reply_error(conn, 400, "Bad Request");
        }
        protected_key = tavo_string_alloc();
        if(!http_api_key_protect(key, protected_key)) {
            tavo_string_free(protected_key);
            return reply_error(conn, 500, "Internal Server Error");
        }
    }
    memset(key, 0, sizeof(key));
    // The file is written before the context changes, so after a failed write the running mode and
    // key are still the old ones.
    if(!access_store(mode, protected_key)) {
        TAVO_LOG_E(kTag, "access file not written");
        if(protected_key != nullptr) tavo_string_free(protected_key);
        return reply_error(conn, 500, "Internal Server Error");
    }
    // The move takes over protected_key, so no free follows on this path.
    if(protected_key != nullptr) tavo_string_move(ctx->access_key, protected_key);
    ctx->access_mode = mode;
    api_access_mode = mode;
    mg_http_reply(conn, 200, HTTP_JSON_HEADERS, HTTP_BODY_OK);
}

}  // namespace

extern "C" {

bool http_api_key_protect(const char* key, TavoString* out) {
    uint8_t salt[kSaltBytes], digest[kDigestBytes];
    // Each call draws a fresh salt, so protecting the same key twice gives different texts.
    // Without random bytes nothing is written to out.
    if(!mg_random(salt, sizeof(salt))) return false;
    size_t n = strlen(key);
    digest_of(salt, key, n, digest);
    char salt_hex[2 * kSaltBytes + 1], digest_hex[2 * kDigestBytes + 1];
    hex_of(salt, kSaltBytes, salt_hex);
    hex_of(digest, kDigestBytes, digest_hex);
    tavo_string_printf(out, "%s%zu$%s$%s", kScheme, n, salt_hex, digest_hex);
    return true;
}

// Checks the form only. A text with a length outside 4 to 10 still counts as protected, though
// http_api_key_matches will refuse it.
bool http_api_key_is_protected(const TavoString* stored) {
    size_t n;
    uint8_t salt[kSaltBytes], digest[kDigestBytes];
    return parse_protected(stored, &n, salt, digest);
}

size_t http_api_key_length(const TavoString* stored) {
    size_t n = 0;
    uint8_t salt[kSaltBytes], digest[kDigestBytes];
    return parse_protected(stored, &n, salt, digest) ? n : 0;
}

bool http_api_key_matches(const TavoString* stored, const char* key, size_t key_len) {
    size_t n = 0;
    uint8_t salt[kSaltBytes], digest[kDigestBytes], given[kDigestBytes];
    if(!parse_protected(stored, &n, salt, digest) || !key_length_ok(n) || key_len != n) return false;
    digest_of(salt, key, key_len, given);
    uint8_t differ = 0;
    // The differences of all 32 bytes are gathered before the verdict, so the time taken does not
    // tell where the first mismatch lies.
    for(size_t i = 0; i < kDigestBytes; i++) differ |= static_cast<uint8_t>(digest[i] ^ given[i]);
    return differ == 0;
}

int http_api_key_check(ApiRootCtx* ctx, const mg_addr* peer, const char* key, size_t key_len) {
    const uint64_t now = mg_millis();
    WrongKeys* row = nullptr;
    for(WrongKeys& r : wrong_keys) {
        if(r.used && same_address(r.peer, *peer)) row = &r;
    }
    if(row != nullptr && row->held_until != 0) {
        // During a hold the key is not compared at all: even the right one gets 429, and the
        // attempt is neither counted nor logged.
        if(now < row->held_until) return 429;
        *row = WrongKeys{};
    }
    if(http_api_key_matches(ctx->access_key, key, key_len)) return 0;
    if(row == nullptr) row = wrong_keys_of(*peer);
    if(!row->used || now - row->since >= kWrongKeyWindowMs) {
        row->used = true;
        row->since = now;
        row->count = 0;
    }
    // The fifth wrong key sets the hold but is itself still answered with 403. With wrong keys at
    // 0, 10, 20, 30 and 40 seconds, the hold runs until 100 seconds.
    if(++row->count >= kWrongKeysAllowed) row->held_until = now + kWrongKeyWindowMs;
    wrong_key_report(*peer, now);
    return 403;
}

uint32_t http_api_key_hold_left_s(const mg_addr* peer) {
    const uint64_t now = mg_millis();
    for(const WrongKeys& row : wrong_keys) {
        if(row.used && same_address(row.peer, *peer) && row.held_until > now) {
            // Adding 999 rounds up, so 1 ms left gives 1 second and not 0, which would mean no
            // hold.
            return static_cast<uint32_t>((row.held_until - now + 999) / 1000);
        }
    }
    return 0;
}

// Starts from disabled, so a file that cannot be opened leaves the API shut.
void http_api_access_load(ApiRootCtx* ctx) {
    ctx->access_mode = ApiAccessDisabled;
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, API_ACCESS_FILE) != JsonConfigStatusError) {
        int32_t mode = 0;
        const int32_t mode_default = 0;
        json_config_read_int(config, "access_mode", &mode, &mode_default);
        json_config_read_str(config, "access_key", ctx->access_key, nullptr);
        // A key left in plain text is taken as the key and replaced by its protected form.
        size_t plain = tavo_string_size(ctx->access_key);
        if(plain > 0 && !http_api_key_is_protected(ctx->access_key)) {
            TavoString* protected_key = tavo_string_alloc();
            if(http_api_key_protect(tavo_string_get_cstr(ctx->access_key), protected_key)) {
                json_config_write_str(config, "access_key", tavo_string_get_cstr(protected_key));
                tavo_string_move(ctx->access_key, protected_key);
            } else {
                // The plain text then stays in the context, where it has no readable length, so
                // the check below turns the mode to disabled.
                tavo_string_free(protected_key);
            }
        }
        ctx->access_mode = static_cast<uint8_t>(mode >= 0 && mode <= ApiAccessKeyRequired ? mode : ApiAccessDisabled);
        // Runs after the conversion, since only a protected form has a length. A plain key of 3
        // characters is converted too, but its length of 3 disables the access here.
        if(!key_length_ok(http_api_key_length(ctx->access_key))) ctx->access_mode = ApiAccessDisabled;
    }
    json_config_free(config);
    api_access_mode = ctx->access_mode;
}

bool http_api_access_callback(ApiRootCtx* ctx, mg_connection* conn, mg_http_message* msg) {
    if(mg_strcmp(msg->method, mg_str("GET")) == 0) {
        access_get(ctx, conn);
        return true;
    }
    if(mg_strcmp(msg->method, mg_str("POST")) == 0) {
        access_set(ctx, conn, msg);
        return true;
    }
    // Other methods are left unanswered for the caller to deal with.
    return false;
}

bool http_api_access_is_open(void) {
    // The mode that requires a key does not count as open.
    return api_access_mode == ApiAccessEnabled;
}

}  // extern "C"
