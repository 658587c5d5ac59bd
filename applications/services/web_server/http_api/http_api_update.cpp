// /api/update: an update bundle (a tar) streamed to the card, unpacked into its staging folder,
// checked, installed through the pointer file, the pending mark and the boot mode, then the reset
// once the client has closed, or after a bounded wait if it does not.
#include <cstdlib>
#include <cstring>

#include "http_api_modules.h"
#include "memmgr.h"
#include "storage.h"
#include "tavo_hal_nvm.h"
#include "tavo_hal_power.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_timer.h"
#include "toolbox/path.h"
#include "toolbox/tar_archive.h"
#include "update_config.h"

namespace {

// Takes an update from the request headers to the reset. The header callback claims the only
// upload slot, checks the request, opens the temp archive and switches the connection to raw data.
// The data callback then writes chunks until the announced size is reached, and unpacks, validates
// and registers the package. The context hangs on the connection and end_upload frees it, whether
// the upload succeeds, fails or loses its client. After success the reset comes from the close
// callback or from the timer, whichever is first.
constexpr char kTag[] = "HttpUpdate";
constexpr char kStagingRoot[] = "/ext/update";
constexpr char kManifestName[] = "update.json";
constexpr char kDefaultName[] = "firmware";
constexpr size_t kBodyMax = 41943040;  // 40 MiB
// Includes the terminator, so a package name has at most 31 characters.
constexpr size_t kNameBufferSize = 32;
// A bundle is a manifest, a stage and the few files the stage uses.
constexpr size_t kEntriesMax = 256;
constexpr uint32_t kRebootDelayMs = 100;
// A client that keeps the connection open does not hold the reset back longer than this.
constexpr uint32_t kRebootDeadlineMs = 2000;
constexpr char kAccepted[] = "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n";

struct HttpUpdateHandlerCtx {
    Storage* storage;
    TavoString* package_name_param;
    TavoString* temp_tar_path;
    TavoString* final_staging_path;
    TavoString* manifest_full_path;
    File* temp_tar_file_handle;
    size_t total_file_size;
    // Never exceeds total_file_size; the size check in the data callback subtracts the two and
    // relies on that.
    size_t received_file_size;
    bool file_fully_received;
    // Once set, the cleanup leaves the staging folder in place for the update to use.
    bool reboot_initiated;
    // Set only after the folder has been made, so a cleanup before that point does not run a
    // recursive removal on a path that is still empty.
    bool staging_dir_created;
};

// Two uploads would share the temp archive: one at a time. The connection whose upload runs, until
// its reply; then the one whose accepted update waits for the reset.
mg_connection* upload_owner = nullptr;
// Nothing clears this again: once an update is accepted, new uploads are refused until the reset.
mg_connection* reboot_connection = nullptr;
TavoTimer* reboot_timer = nullptr;

// The name becomes one folder below the staging root, and that folder is removed recursively. A
// separator or ".." would let it point elsewhere: "/ext/update/.." is the whole card.
bool is_folder_name(const char* name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strpbrk(name, "/\\") == nullptr;
}

HttpUpdateHandlerCtx* alloc_raw_update_context() {
    auto* ctx = static_cast<HttpUpdateHandlerCtx*>(memmgr_try_alloc(sizeof(HttpUpdateHandlerCtx)));
    // Running out of memory here is an expected outcome, which the header callback turns into a
    // 500.
    if(ctx == nullptr) return nullptr;
    ctx->storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    ctx->package_name_param = tavo_string_alloc();
    ctx->temp_tar_path = tavo_string_alloc_printf("%s/upload.tar", kStagingRoot);
    ctx->final_staging_path = tavo_string_alloc();
    ctx->manifest_full_path = tavo_string_alloc();
    // Only the handle is made here; prepare_upload opens the file, so a context may be freed with
    // the handle still closed.
    ctx->temp_tar_file_handle = storage_file_alloc(ctx->storage);
    ctx->total_file_size = 0;
    ctx->received_file_size = 0;
    ctx->file_fully_received = false;
    ctx->reboot_initiated = false;
    ctx->staging_dir_created = false;
    return ctx;
}

// The order matters: the file is closed before it is removed, the paths are used before their
// strings are freed, and the storage record is closed last because each step before it works
// through it.
void free_raw_update_context(HttpUpdateHandlerCtx* ctx) {
    storage_file_close(ctx->temp_tar_file_handle);
    storage_file_free(ctx->temp_tar_file_handle);
    const char* temp = tavo_string_get_cstr(ctx->temp_tar_path);
    if(storage_file_exists(ctx->storage, temp)) {
        TAVO_LOG_I(kTag, "Cleaning up temp file: %s", temp);
        storage_simply_remove(ctx->storage, temp);
    }
    // Drops the folder of a failed or abandoned upload. An accepted one must stay, because the
    // pointer file names the manifest inside it.
    if(ctx->staging_dir_created && !ctx->reboot_initiated) {
        TAVO_LOG_I(kTag, "Cleaning up staging directory: %s", tavo_string_get_cstr(ctx->final_staging_path));
        storage_simply_remove_recursive(ctx->storage, tavo_string_get_cstr(ctx->final_staging_path));
    }
    tavo_string_free(ctx->package_name_param);
    tavo_string_free(ctx->temp_tar_path);
    tavo_string_free(ctx->final_staging_path);
    tavo_string_free(ctx->manifest_full_path);
    tavo_record_close(RECORD_STORAGE);
    free(ctx);
}

// The upload ends with its reply: the card is tidied and the next upload may start at once. The
// data callback stays, to drop what the client still sends.
void end_upload(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    auto* ctx = static_cast<HttpUpdateHandlerCtx*>(cc->context);
    // This runs a second time when the connection closes after a reply; the null context makes
    // that call skip the cleanup.
    if(ctx != nullptr) free_raw_update_context(ctx);
    cc->context = nullptr;
    // By the time an old connection closes, another one may own the slot, and its claim must not
    // be cleared.
    if(upload_owner == conn) upload_owner = nullptr;
}

// Frees the upload context, so a caller must not touch ctx or its strings after this. The error
// text is formatted into the reply before that happens.
void reply_error(mg_connection* conn, int code, const char* error) {
    mg_http_reply(conn, code, HTTP_JSON_HEADERS_CLOSE, HTTP_BODY_ERROR, error);
    conn->is_draining = 1;
    end_upload(conn);
}

// The fallback for a client that never closes; otherwise the close callback resets first.
void reboot_deadline_passed(void*) {
    TAVO_LOG_I(kTag, "Rebooting device now: the client kept the connection open.");
    tavo_hal_power_reset();
}

void http_api_update_on_close_cb(mg_connection* conn) {
    TAVO_LOG_D(kTag, "on_close");
    // Comes before the reset so that the temp archive is closed and removed while the system still
    // runs. It also covers a client that drops in the middle of an upload.
    end_upload(conn);
    ConnectionContext* cc = http_connection_context(conn);
    cc->raw.on_data = nullptr;
    cc->on_close = nullptr;
    // Other connections stop here; only the one with the accepted update goes on to the reset.
    if(conn != reboot_connection) return;
    TAVO_LOG_I(kTag, "Rebooting device now after response sent and connection closed.");
    tavo_delay_ms(kRebootDelayMs);
    tavo_hal_power_reset();
}

// What an earlier upload left: its staging folders, and a temp archive a power cut kept.
void remove_earlier_uploads(Storage* storage) {
    if(storage_dir_exists(storage, kStagingRoot)) {
        TAVO_LOG_I(kTag, "Cleaning up directory recursively: %s", kStagingRoot);
        storage_simply_remove_recursive(storage, kStagingRoot);
    }
}

struct EntryCount {
    size_t entries;
    bool too_many;
};

bool count_entry(const char*, bool, void* context) {
    auto* count = static_cast<EntryCount*>(context);
    // Counts first and compares after: entry 256 still passes, entry 257 sets the flag.
    if(++count->entries > kEntriesMax) count->too_many = true;
    return !count->too_many;
}

bool unpack_archive(HttpUpdateHandlerCtx* ctx) {
    const char* temp = tavo_string_get_cstr(ctx->temp_tar_path);
    const char* staging = tavo_string_get_cstr(ctx->final_staging_path);
    TarArchive* archive = tar_archive_alloc(ctx->storage);
    bool unpacked = false;
    if(!tar_archive_open(archive, temp, TarOpenModeRead)) {
        TAVO_LOG_E(kTag, "Failed to open TAR file %s", temp);
    } else {
        EntryCount count{0, false};
        // The archive keeps a pointer to this local, so unpacking has to finish before the block
        // ends.
        tar_archive_set_file_callback(archive, count_entry, &count);
        // The flag is tested as well, so a bundle with too many entries fails whatever the
        // unpacking itself reports.
        unpacked = tar_archive_unpack_to(archive, staging, nullptr) && !count.too_many;
        if(!unpacked) TAVO_LOG_E(kTag, "Failed to unpack TAR contents to %s", staging);
    }
    // Released on both paths, before the caller's cleanup removes the temp file it was reading.
    tar_archive_free(archive);
    return unpacked;
}

// Each step needs the one before it: folder, unpacking, manifest, validation, pointer file,
// pending mark, boot mode. The boot mode comes last, so a failure at an earlier step leaves it
// unchanged. Whatever the result, the reply has been sent and ctx is already freed on return.
bool handle_completed_upload_and_reboot(mg_connection* conn, HttpUpdateHandlerCtx* ctx) {
    TAVO_LOG_I(kTag, "File upload complete. Processing update package.");
    path_concat(kStagingRoot, tavo_string_get_cstr(ctx->package_name_param), ctx->final_staging_path);
    const char* staging = tavo_string_get_cstr(ctx->final_staging_path);
    TAVO_LOG_I(kTag, "Final staging path: %s", staging);
    if(storage_dir_exists(ctx->storage, staging)) {
        TAVO_LOG_I(kTag, "Cleaning up directory recursively: %s", staging);
        storage_simply_remove_recursive(ctx->storage, staging);
    }
    if(storage_common_mkdir(ctx->storage, staging) != FSE_OK) {
        TAVO_LOG_E(kTag, "Failed to create package directory: %s", staging);
        reply_error(conn, 500, "Failed to create package directory for update.");
        return false;
    }
    // From here on a failure also removes the staging folder, along with whatever was unpacked
    // into it.
    ctx->staging_dir_created = true;
    if(!unpack_archive(ctx)) {
        reply_error(conn, 500, "Failed to unpack update TAR.");
        return false;
    }
    // With the default name this is "/ext/update/firmware/update.json"; the manifest must lie at
    // the top level of the archive.
    tavo_string_printf(ctx->manifest_full_path, "%s/%s", staging, kManifestName);
    const char* manifest = tavo_string_get_cstr(ctx->manifest_full_path);
    if(!storage_file_exists(ctx->storage, manifest)) {
        TAVO_LOG_E(kTag, "Manifest file not found: %s", manifest);
        reply_error(conn, 400, "Bad Request");
        return false;
    }
    TAVO_LOG_I(kTag, "Manifest found: %s", manifest);
    UpdateConfig* update_config = update_config_alloc();
    const UpdateConfigValidation result = update_config_load(update_config, manifest);
    // The config is loaded only to validate it, and the result is a plain value, so it can be
    // freed before the result is looked at.
    update_config_free(update_config);
    if(result != UpdateConfigValidationOK) {
        const char* text = update_config_validation_get_error_str(result);
        TAVO_LOG_E(kTag, "Update package validation failed: %s (Code: %d)", text, static_cast<int>(result));
        TavoString* error = tavo_string_alloc_printf("Update package validation failed: %s", text);
        reply_error(conn, 400, tavo_string_get_cstr(error));
        tavo_string_free(error);
        return false;
    }
    TAVO_LOG_I(kTag, "Update package validation successful.");
    if(!update_config_write_pointer_file(ctx->storage, manifest)) {
        TAVO_LOG_E(kTag, "Failed to write update pointer file.");
        reply_error(conn, 500, "Failed to finalize update configuration.");
        return false;
    }
    TAVO_LOG_I(kTag, "Update pointer file written successfully.");
    // The backup SRAM does not survive a power cut: the mark on the card does.
    if(!update_config_mark_pending(ctx->storage)) {
        TAVO_LOG_E(kTag, "Failed to write the pending update mark.");
        reply_error(conn, 500, "Failed to finalize update configuration.");
        return false;
    }
    tavo_hal_nvm_set_boot_mode(TavoHalNvmBootModeUpdate);
    // Must be set before end_upload below, whose cleanup would otherwise delete the package just
    // accepted.
    ctx->reboot_initiated = true;
    TAVO_LOG_I(kTag, "Reboot pending");
    mg_http_reply(conn, 200, HTTP_JSON_HEADERS_CLOSE, "%s", kAccepted);
    conn->is_draining = 1;
    // Set before end_upload gives up the slot, so at no point do both pointers read null and let
    // another upload in.
    reboot_connection = conn;
    // Started once the reply is queued: if the client has not closed within 2000 ms, the timer
    // resets the device.
    reboot_timer = tavo_timer_alloc(reboot_deadline_passed, TavoTimerTypeOnce, nullptr);
    tavo_timer_start(reboot_timer, tavo_ms_to_ticks(kRebootDeadlineMs));
    end_upload(conn);
    return true;
}

// Written or refused, the waiting bytes are dropped.
void http_api_update_on_data_cb(mg_connection* conn, mg_iobuf* recv) {
    auto* ctx = static_cast<HttpUpdateHandlerCtx*>(http_connection_context(conn)->context);
    // After a reply the context is null, so bytes the client still sends end up here. The error is
    // logged only if the connection was not already draining.
    if(ctx == nullptr || !storage_file_is_open(ctx->temp_tar_file_handle)) {
        if(!conn->is_draining) TAVO_LOG_E(kTag, "on_data: Context or file handle invalid/closed. Draining.");
        recv->len = 0;
        conn->is_draining = 1;
        return;
    }
    const size_t waiting = recv->len;
    TAVO_LOG_D(kTag, "on_data: Received %zu bytes. Total received: %zu / %zu", waiting, ctx->received_file_size,
        ctx->total_file_size);
    if(waiting > 0) {
        // Written as a subtraction from the total, which cannot wrap: with 100 expected and 90
        // received, 20 waiting exceed the 10 left. It is tested before the write, so surplus bytes
        // never reach the card.
        if(waiting > ctx->total_file_size - ctx->received_file_size) {
            TAVO_LOG_E(kTag, "on_data: Received more data than expected. Expected %zu, got %zu more.",
                ctx->total_file_size, waiting);
            storage_file_close(ctx->temp_tar_file_handle);
            reply_error(conn, 413, "Payload Too Large");
            recv->len = 0;
            return;
        }
        const size_t written = storage_file_write(ctx->temp_tar_file_handle, recv->buf, waiting);
        // A short write, as on a full card, ends the upload, because the archive would have a gap.
        if(written != waiting) {
            TAVO_LOG_E(kTag, "on_data: Failed to write data to temp TAR file. Wrote %zu of %zu.", written, waiting);
            storage_file_close(ctx->temp_tar_file_handle);
            reply_error(conn, 500, "Failed to save update package (write error).");
            recv->len = 0;
            return;
        }
        ctx->received_file_size += written;
    }
    recv->len = 0;
    // More is to come, and the next call goes on from here. This also covers the first call when
    // no body bytes came with the headers.
    if(ctx->received_file_size < ctx->total_file_size) return;
    TAVO_LOG_I(kTag, "on_data: All data received (%zu bytes)", ctx->received_file_size);
    // Closed before unpacking, which opens the same file again for reading.
    storage_file_close(ctx->temp_tar_file_handle);
    ctx->file_fully_received = true;
    // The context is gone after this call whatever it returns, so only conn may be used below.
    if(!handle_completed_upload_and_reboot(conn, ctx)) {
        TAVO_LOG_E(kTag, "on_data: package handling failed.");
        conn->is_draining = 1;
    }
}

// The steps that may refuse the request before the body is read; false after the refusal.
bool prepare_upload(mg_connection* conn, mg_http_message* msg, HttpUpdateHandlerCtx* ctx) {
    char name[kNameBufferSize];
    const int got = mg_http_get_var(&msg->query, "name", name, sizeof(name));
    // -1: no query at all, -4: no such variable; -3: longer than the buffer.
    if(got == -1 || got == -4) {
        tavo_string_set_str(ctx->package_name_param, kDefaultName);
        TAVO_LOG_I(kTag, "on_headers: Update package name not provided, using default: '%s'", kDefaultName);
    } else {
        if(got < 0) name[0] = '\0';  // longer than the buffer: refused below
        tavo_string_set_str(ctx->package_name_param, name);
        TAVO_LOG_I(kTag, "on_headers: Update package name from query: '%s'", name);
    }
    if(!is_folder_name(tavo_string_get_cstr(ctx->package_name_param))) {
        // The refusals in this function only reply; the header callback frees the context and
        // gives the slot back.
        http_reply_error_and_end(conn, msg, 400, "Bad Request");
        return false;
    }
    // At the header stage this is the length the client announced, not the number of bytes that
    // have arrived.
    ctx->total_file_size = msg->body.len;
    if(ctx->total_file_size == 0) {
        TAVO_LOG_W(kTag, "on_headers: Content-Length is 0 or missing/invalid. No file to upload?");
        http_reply_error_and_end(conn, msg, 400, "Bad Request");
        return false;
    }
    // Exactly 41943040 bytes are accepted, one more gives 413.
    if(ctx->total_file_size > kBodyMax) {
        TAVO_LOG_E(kTag, "on_headers: File size %zu exceeds max %u.", ctx->total_file_size,
            static_cast<unsigned>(kBodyMax));
        http_reply_error_and_end(conn, msg, 413, "Payload Too Large");
        return false;
    }
    TAVO_LOG_I(kTag, "on_headers: Expecting file of size: %zu bytes", ctx->total_file_size);
    // Runs only after the name and size checks, so a request refused by those leaves the card as
    // it was. It removes the staging root itself, which is why the folder is made again next.
    remove_earlier_uploads(ctx->storage);
    if(storage_common_mkdir(ctx->storage, kStagingRoot) != FSE_OK) {
        TAVO_LOG_E(kTag, "on_headers: Failed to create staging root directory: %s", kStagingRoot);
        http_reply_error_and_end(conn, msg, 500, "Failed to create update staging directory.");
        return false;
    }
    const char* temp = tavo_string_get_cstr(ctx->temp_tar_path);
    storage_simply_remove(ctx->storage, temp);
    if(!storage_file_open(ctx->temp_tar_file_handle, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        TAVO_LOG_E(kTag, "on_headers: Failed to open temp TAR file for writing: %s", temp);
        http_reply_error_and_end(conn, msg, 500, "Failed to save update package (file open error).");
        return false;
    }
    TAVO_LOG_I(kTag, "on_headers: Opened temp TAR file for writing: %s", temp);
    return true;
}

}  // namespace

extern "C" bool http_api_update_hdr_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    TAVO_LOG_I(kTag, "on_headers: Received update request for URI: %.*s", static_cast<int>(msg->uri.len), msg->uri.buf);
    // Tested before anything is claimed or allocated, so a second client gets its 503 without
    // disturbing the upload in progress.
    if(upload_owner != nullptr || reboot_connection != nullptr) {
        http_reply_error_and_end(conn, msg, 503, "Service Unavailable");
        return true;
    }
    HttpUpdateHandlerCtx* ctx = alloc_raw_update_context();
    if(ctx == nullptr) {
        http_reply_error_and_end(conn, msg, 500, "Failed to save update package (file open error).");
        return true;
    }
    // The slot, the context and the close callback are set before the checks, so that end_upload
    // can undo a refusal and a lost connection still gets cleaned up.
    upload_owner = conn;
    ConnectionContext* cc = http_connection_context(conn);
    cc->context = ctx;
    cc->on_close = http_api_update_on_close_cb;
    if(!prepare_upload(conn, msg, ctx)) {
        end_upload(conn);
        return true;
    }
    cc->raw.on_data = http_api_update_on_data_cb;
    // Cuts the headers off and leaves the body bytes that came with them at the front. msg points
    // into this buffer, so it must not be used after this.
    mg_iobuf_del(&conn->recv, 0, msg->head.len);
    // Detaches the HTTP protocol handler; it would otherwise go on collecting the body as a
    // message in memory.
    conn->pfn = nullptr;
    // Body bytes that are already here would raise no new read event, so they are handled at once.
    // A small bundle may be received, unpacked and answered entirely within this call, so ctx may
    // be freed afterwards.
    http_api_update_on_data_cb(conn, &conn->recv);
    return true;
}
