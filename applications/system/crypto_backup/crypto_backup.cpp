/*
 * Copies a fixed-size user data area between a coprocessor and an encrypted file, driven by a
 * command line with four subcommands. Each transfer opens a session that sends request frames over
 * the intercom and waits on a semaphore, which the receive callback releases when an answer comes;
 * area data read from the coprocessor goes through a stream buffer instead. Requests are bracketed
 * by an init and a deinit. On the file side the area is sealed with AES-GCM under the device key,
 * written to a side file and then renamed. The subcommands combine these two halves through
 * full-size buffers in memory.
 */
#include "crypto_backup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/gcm.h>

#include "cli.h"
#include "intercom.h"
#include "storage.h"
#include "tavo_crash.h"
#include "tavo_hal_random.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"
#include "tavo_stream_buffer.h"
#include "tavo_string.h"
#include "wifi_device_key.h"

#define TAG "CryptoBackup"

extern "C" void crypto_backup_client_command(PipeSide* pipe, TavoString* args, void* context);

namespace {

// The payload of one frame. Writes advance the address by this step, so the area size has to be a
// multiple of it: each pass copies a full piece out of the caller's buffer.
constexpr size_t crypto_backup_piece_size = 512;
// Used three ways: for handing a frame to the intercom, for waiting for its answer, and as the
// overall limit for collecting the area.
constexpr uint32_t crypto_backup_wait_ms = 15000;
constexpr uint32_t crypto_backup_poll_ms = 100;
constexpr const char* crypto_backup_file_path = "/bkp/crypto_backup.bin";
constexpr const char* crypto_backup_part_path = "/bkp/crypto_backup.bin" STORAGE_PART_SUFFIX;

// The same numbers serve in both directions. As requests they name the operation; in received
// frames Read marks a piece of the area, while Write, Ask and Nack are answers. Error is never
// sent: it marks that no answer has come yet.
typedef enum : uint32_t {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5,
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = 0xFFFFFFFF,
} CryptoBackupCmd;

// The frame as it goes over the intercom, in both directions and always at full size, even when it
// carries no data. Three 4-byte fields and 512 bytes of data make 524, which the assertion below
// holds fixed; packing keeps padding out.
struct __attribute__((packed)) CryptoBackupEvent {
    uint32_t cmd;
    uint32_t address;
    uint32_t data_size;
    uint8_t data[crypto_backup_piece_size];
};
static_assert(sizeof(CryptoBackupEvent) == 524);

// State of one transfer, shared between the command's thread and the intercom's. The callback
// stores the answer in cmd before it releases the semaphore, so the waiter reads cmd only after a
// successful acquire.
struct CryptoBackup {
    Intercom* intercom;
    TavoStreamBuffer* rx_buffer;
    volatile uint32_t cmd;
    TavoSemaphore* access_semaphore;
};

// The file: a magic, the nonce, the area encrypted, and the tag over it.
constexpr uint8_t crypto_backup_magic[4] = {'Z', 'C', 'B', '1'};
// Twelve bytes is the usual GCM nonce length. It is drawn afresh for each file and stored in front
// of the encrypted area, as decryption needs the same one.
constexpr size_t crypto_backup_nonce_size = 12;
constexpr size_t crypto_backup_tag_size = 16;
// The offsets follow from this order: nonce at 4, encrypted area at 16, tag right after the area.
// The file is thus 32 bytes longer than the area, and the reader accepts exactly that length.
constexpr size_t crypto_backup_file_size =
    sizeof crypto_backup_magic + crypto_backup_nonce_size + CRYPTO_BACKUP_USER_DATA_SIZE + crypto_backup_tag_size;
// Authenticated along with the area but not stored in the file. Both directions pass it without
// its terminator; changing the text makes existing backups fail authentication.
constexpr unsigned char crypto_backup_aad[] = "crypto-backup";

const char* const red = "\033[31m";
const char* const green = "\033[32m";
const char* const plain = "\033[0m";

// On "IntercomRxSrv". A piece of the area goes to the buffer; only answers wake the waiter, so
// pieces that follow an answer at once are never taken for another answer.
void crypto_backup_rx_callback(const void* data, size_t size, void* context) {
    CryptoBackup* session = static_cast<CryptoBackup*>(context);
    // Only whole frames are taken, so the copy below fills every field of the event.
    if(size != sizeof(CryptoBackupEvent)) return;
    CryptoBackupEvent event;
    memcpy(&event, data, sizeof event);
    if(event.cmd == CryptoBackupCmdRead) {
        // The length comes from the other side, so it is cut to the payload and then to the free
        // room. A claim of 600 becomes 512, and with 100 bytes free it becomes 100. The send does
        // not wait, and what does not fit is dropped.
        size_t n = event.data_size < crypto_backup_piece_size ? event.data_size : crypto_backup_piece_size;
        const size_t room = tavo_stream_buffer_spaces_available(session->rx_buffer);
        if(n > room) n = room;
        if(n) tavo_stream_buffer_send(session->rx_buffer, event.data, n, 0);
        return;
    }
    // Other commands are ignored, so they neither overwrite the stored answer nor wake the waiter.
    if(event.cmd != CryptoBackupCmdWrite && event.cmd != CryptoBackupCmdAsk && event.cmd != CryptoBackupCmdNack) {
        return;
    }
    session->cmd = event.cmd;
    tavo_semaphore_release(session->access_semaphore);
}

// The semaphore and the buffer must exist before the callback is registered, since a frame may
// arrive at once and the callback uses both. The buffer has room for the whole area, so pieces can
// pile up while the reader only polls.
CryptoBackup* crypto_backup_session_open() {
    CryptoBackup* session = static_cast<CryptoBackup*>(calloc(1, sizeof(CryptoBackup)));
    session->access_semaphore = tavo_semaphore_alloc(1, 0);
    session->rx_buffer = tavo_stream_buffer_alloc(CRYPTO_BACKUP_USER_DATA_SIZE, 1);
    session->cmd = CryptoBackupCmdError;
    session->intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
    intercom_set_rx_callback(session->intercom, IntercomChannelCryptoBackup, crypto_backup_rx_callback, session);
    return session;
}

void crypto_backup_session_close(CryptoBackup* session) {
    // The callback is removed first because it writes to the buffer and the semaphore that are
    // freed below.
    intercom_set_rx_callback(session->intercom, IntercomChannelCryptoBackup, nullptr, nullptr);
    tavo_record_close(RECORD_INTERCOM);
    tavo_stream_buffer_free(session->rx_buffer);
    tavo_semaphore_free(session->access_semaphore);
    free(session);
}

// Sends one frame and waits for its answer; false on a link that does not take it or a
// coprocessor that does not answer in time (`timed_out` tells which failure it was).
bool crypto_backup_ask(CryptoBackup* session, CryptoBackupCmd cmd, uint32_t address, const uint8_t* data,
                       size_t size, bool* timed_out) {
    // Zeroed so that the unused part of the payload does not carry stack contents to the other
    // side.
    CryptoBackupEvent event = {};
    event.cmd = cmd;
    event.address = address;
    event.data_size = static_cast<uint32_t>(size);
    if(size) memcpy(event.data, data, size);
    *timed_out = true;
    // Reset before sending, because the answer can arrive before intercom_tx returns and a later
    // reset would erase it.
    session->cmd = CryptoBackupCmdError;
    if(intercom_tx(session->intercom, IntercomChannelCryptoBackup, &event, sizeof event, crypto_backup_wait_ms) !=
       sizeof event) {
        TAVO_LOG_E(TAG, "Failed to send data");
        return false;
    }
    if(tavo_semaphore_acquire(session->access_semaphore, crypto_backup_wait_ms) != TavoStatusOk) return false;
    *timed_out = false;
    // Only Ask counts as success. Nack, or a Write frame, ends up as false with timed_out false,
    // which callers print as "failed".
    return session->cmd == CryptoBackupCmdAsk;
}

// One request with its two error texts; true when the coprocessor said Ask.
bool crypto_backup_step(CryptoBackup* session, CryptoBackupCmd cmd, const char* what, const char* lead = "") {
    bool timed_out = false;
    if(crypto_backup_ask(session, cmd, 0, nullptr, 0, &timed_out)) return true;
    printf("%s%sError: %s %s\r\n%s", lead, red, what, timed_out ? "timeout" : "failed", plain);
    return false;
}

bool crypto_backup_deinit(CryptoBackup* session) {
    // The leading line break applies to the error text only: it moves that text off the progress
    // line, which is redrawn in place with a carriage return.
    return crypto_backup_step(session, CryptoBackupCmdNwpDeinit, "NWP deinitialization", "\r\n");
}

size_t crypto_backup_received(CryptoBackup* session) {
    return tavo_stream_buffer_bytes_available(session->rx_buffer);
}

// Init, a read request, then polling while the callback fills the buffer, then deinit. The data is
// handed out only when the full area has arrived; on false the caller's buffer is not written.
bool crypto_backup_read_area(CryptoBackup* session, uint8_t* data) {
    if(!crypto_backup_step(session, CryptoBackupCmdNwpInit, "NWP initialization")) return false;
    if(!crypto_backup_step(session, CryptoBackupCmdRead, "User data read")) return false;
    // Ends when the area is complete or after 150 polls of 100 ms. The remaining time is taken
    // after the current poll: the first pass prints (15000 - 0 - 100) / 1000 = 14 s, the last one,
    // with waited at 14900, prints 0, so the subtraction cannot go below zero.
    for(uint32_t waited = 0; waited < crypto_backup_wait_ms && crypto_backup_received(session) < CRYPTO_BACKUP_USER_DATA_SIZE;
        waited += crypto_backup_poll_ms) {
        tavo_delay_ms(crypto_backup_poll_ms);
        printf("\rProgress: %d%%, timeout: %ld s ",
               static_cast<int>(crypto_backup_received(session) * 100 / CRYPTO_BACKUP_USER_DATA_SIZE),
               static_cast<long>((crypto_backup_wait_ms - waited - crypto_backup_poll_ms) / 1000));
        fflush(stdout);
    }
    if(!crypto_backup_deinit(session)) return false;
    // Counted after the deinit, so pieces that arrived during that exchange are included. A short
    // area also gets its deinit before it is reported.
    const size_t received = crypto_backup_received(session);
    if(received != CRYPTO_BACKUP_USER_DATA_SIZE) {
        printf("%sError: Failed to receive all data, received only %d bytes\r\n%s", red, static_cast<int>(received),
               plain);
        return false;
    }
    printf("\rProgress: 100%% \r\n");
    tavo_stream_buffer_receive(session->rx_buffer, data, CRYPTO_BACKUP_USER_DATA_SIZE, 0);
    return true;
}

bool crypto_backup_write_area(CryptoBackup* session, const uint8_t* data) {
    if(!crypto_backup_step(session, CryptoBackupCmdNwpInit, "NWP initialization")) return false;
    // The old contents are wiped before the first piece is sent, so a failure from here on leaves
    // the coprocessor without its former data. The caller needs the complete area in hand by now.
    if(!crypto_backup_step(session, CryptoBackupCmdUserDataWipe, "User data wipe")) return false;
    bool written = true;
    // Each piece waits for its own answer before the next goes out. The first refused or
    // unanswered piece ends the loop, leaving the pieces before it written.
    for(uint32_t at = 0; at < CRYPTO_BACKUP_USER_DATA_SIZE; at += crypto_backup_piece_size) {
        bool timed_out = false;
        if(!crypto_backup_ask(session, CryptoBackupCmdWrite, at, data + at, crypto_backup_piece_size, &timed_out)) {
            printf("%sError: User data write %s\r\n%s", red, timed_out ? "timeout" : "failed", plain);
            written = false;
            break;
        }
        // The percentage includes the piece just accepted, while the byte figure is its start
        // address: after the second piece it shows 512, and the percentage is that of 1024 bytes.
        printf("\rProgress: %d%%, write: %u bytes ",
               static_cast<int>((at + crypto_backup_piece_size) * 100 / CRYPTO_BACKUP_USER_DATA_SIZE),
               static_cast<unsigned>(at));
        fflush(stdout);
    }
    if(written) printf("\rProgress: 100%%, write: %u bytes\r\n", static_cast<unsigned>(CRYPTO_BACKUP_USER_DATA_SIZE));
    // The deinit stands first so that it is sent even after a failed write.
    return crypto_backup_deinit(session) && written;
}

// Seals or opens one whole area. The tag is written when encrypting and only compared when
// decrypting. The key comes from the device, so a file opens only where wifi_device_key yields the
// same key.
bool crypto_backup_gcm(int mode, const uint8_t* nonce, const uint8_t* in, uint8_t* out, uint8_t* tag) {
    uint8_t key[WIFI_DEVICE_KEY_SIZE];
    if(!wifi_device_key(key)) return false;
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    // The key length is given in bits. The context keeps its own expanded key, so the local copy
    // is not needed after this call.
    int result = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, WIFI_DEVICE_KEY_SIZE * 8);
    memset(key, 0, sizeof key);
    if(result == 0 && mode == MBEDTLS_GCM_ENCRYPT) {
        result = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, CRYPTO_BACKUP_USER_DATA_SIZE, nonce,
                                           crypto_backup_nonce_size, crypto_backup_aad, sizeof crypto_backup_aad - 1,
                                           in, out, crypto_backup_tag_size, tag);
    } else if(result == 0) {
        // The tag is checked over the ciphertext and the associated text together; a mismatch
        // gives a nonzero result and so false.
        result = mbedtls_gcm_auth_decrypt(&gcm, CRYPTO_BACKUP_USER_DATA_SIZE, nonce, crypto_backup_nonce_size,
                                          crypto_backup_aad, sizeof crypto_backup_aad - 1, tag,
                                          crypto_backup_tag_size, in, out);
    }
    mbedtls_gcm_free(&gcm);
    return result == 0;
}

// Opens the record on each call, so every use has to be paired with a close of RECORD_STORAGE.
Storage* crypto_backup_storage() {
    return static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
}

// ---- the subcommands

typedef void (*CryptoBackupHandler)(TavoString* args);

// One subcommand. The table of these rows drives both the lookup and the usage text, so a new
// command needs only a row and its handler.
struct CryptoBackupRow {
    const char* name;
    const char* help;
    CryptoBackupHandler handler;
};

// A fixed result line after the readable text: 0 for success, 1 for failure, the reverse of the
// bool.
void crypto_backup_ret(bool ok) {
    printf("RET: %d\r\n", ok ? 0 : 1);
}

uint8_t* crypto_backup_area_alloc() {
    return static_cast<uint8_t*>(calloc(1, CRYPTO_BACKUP_USER_DATA_SIZE));
}

// Reads the area from the coprocessor and seals it into the file. An existing backup is not
// overwritten: crypto_backup_client_file_write refuses, and the file has to be removed first.
void crypto_backup_create(TavoString*) {
    uint8_t* area = crypto_backup_area_alloc();
    if(crypto_backup_client_read_917_user_data(area, CRYPTO_BACKUP_USER_DATA_SIZE)) {
        const bool ok = crypto_backup_client_file_write(area, CRYPTO_BACKUP_USER_DATA_SIZE);
        if(ok) {
            printf("%sData successfully created to %s\r\n%s", green, crypto_backup_file_path, plain);
        } else {
            printf("%sError: Failed to create to %s\r\n%s", red, crypto_backup_file_path, plain);
        }
        crypto_backup_ret(ok);
    }
    memset(area, 0, CRYPTO_BACKUP_USER_DATA_SIZE);
    free(area);
}

void crypto_backup_remove(TavoString* args) {
    // The argument text has to be Yes as a confirmation; without it a warning is printed, the
    // result is 1 and the file stays.
    if(!tavo_string_equal_str(args, "Yes")) {
        printf("%sDeleting this file in the future may result in the device not functioning properly.\r\n%s", red,
               plain);
        crypto_backup_ret(false);
        return;
    }
    const bool ok = crypto_backup_client_file_delete();
    if(ok) {
        printf("%sFile %s removed successfully\r\n%s", green, crypto_backup_file_path, plain);
    } else {
        printf("%sError: Failed to remove file %s\r\n%s", red, crypto_backup_file_path, plain);
    }
    crypto_backup_ret(ok);
}

void crypto_backup_restore(TavoString*) {
    uint8_t* area = crypto_backup_area_alloc();
    // The file is read and authenticated in full before the coprocessor is contacted, because the
    // write begins with a wipe. A damaged or absent backup therefore leaves the device's data as
    // it is.
    bool ok = crypto_backup_client_file_read(area, CRYPTO_BACKUP_USER_DATA_SIZE);
    if(!ok) {
        printf("%sError: Failed to read data from %s\r\n%s", red, crypto_backup_file_path, plain);
    } else {
        ok = crypto_backup_client_write_917_user_data(area, CRYPTO_BACKUP_USER_DATA_SIZE);
        if(ok) {
            printf("%sData successfully restored to %s\r\n%s", green, crypto_backup_file_path, plain);
        } else {
            printf("%sError: Failed to restore data to %s\r\n%s", red, crypto_backup_file_path, plain);
        }
    }
    crypto_backup_ret(ok);
    memset(area, 0, CRYPTO_BACKUP_USER_DATA_SIZE);
    free(area);
}

void crypto_backup_verify(TavoString*) {
    uint8_t* area = crypto_backup_area_alloc();
    uint8_t* file = crypto_backup_area_alloc();
    bool ok = crypto_backup_client_read_917_user_data(area, CRYPTO_BACKUP_USER_DATA_SIZE);
    if(!ok) {
        printf("%sError: Failed to read user data\r\n%s", red, plain);
    } else if(!(ok = crypto_backup_client_file_read(file, CRYPTO_BACKUP_USER_DATA_SIZE))) {
        printf("%sError: Failed to read data from file\r\n%s", red, plain);
    } else {
        ok = memcmp(area, file, CRYPTO_BACKUP_USER_DATA_SIZE) == 0;
    }
    if(ok) {
        printf("%sData verification successful to %s\r\n%s", green, crypto_backup_file_path, plain);
    } else {
        printf("%sError: Data verification failed to %s\r\n%s", red, crypto_backup_file_path, plain);
    }
    crypto_backup_ret(ok);
    memset(area, 0, CRYPTO_BACKUP_USER_DATA_SIZE);
    memset(file, 0, CRYPTO_BACKUP_USER_DATA_SIZE);
    free(area);
    free(file);
}

const CryptoBackupRow crypto_backup_client_cli_commands[] = {
    {"create", "create user_data NWP", crypto_backup_create},
    {"remove", "remove user_data NWP", crypto_backup_remove},
    {"restore", "restore user_data NWP", crypto_backup_restore},
    {"verify", "verify user_data NWP", crypto_backup_verify},
};

void crypto_backup_usage() {
    printf("Usage:\r\ncrypto_backup <cmd> <args>\r\nCmd list:\r\n");
    for(const CryptoBackupRow& row : crypto_backup_client_cli_commands) {
        // The tabs line up the help texts. With tab stops every 8 columns, a 6- or 7-letter name
        // ends at column 14 or 15, and two tabs take both to column 24.
        printf("\t%s%s - %s\r\n", row.name, strlen(row.name) <= 8 ? "\t\t" : "\t", row.help);
    }
}

} // namespace

// The size is fixed, and any other value stops the program instead of moving part of an area. The
// session lives only for this call, so its callback is gone before the function returns.
bool crypto_backup_client_read_917_user_data(uint8_t* data, size_t size) {
    tavo_check(data && size == CRYPTO_BACKUP_USER_DATA_SIZE);
    CryptoBackup* session = crypto_backup_session_open();
    const bool ok = crypto_backup_read_area(session, data);
    crypto_backup_session_close(session);
    return ok;
}

bool crypto_backup_client_write_917_user_data(const uint8_t* data, size_t size) {
    tavo_check(data && size == CRYPTO_BACKUP_USER_DATA_SIZE);
    CryptoBackup* session = crypto_backup_session_open();
    const bool ok = crypto_backup_write_area(session, data);
    crypto_backup_session_close(session);
    return ok;
}

bool crypto_backup_client_file_write(const uint8_t* data, size_t size) {
    tavo_check(data && size == CRYPTO_BACKUP_USER_DATA_SIZE);
    // One buffer holds the file image, with nonce and cipher pointing into it, so a single write
    // puts out all four parts.
    uint8_t* sealed = static_cast<uint8_t*>(malloc(crypto_backup_file_size));
    uint8_t* nonce = sealed + sizeof crypto_backup_magic;
    uint8_t* cipher = nonce + crypto_backup_nonce_size;
    memcpy(sealed, crypto_backup_magic, sizeof crypto_backup_magic);
    // Without fresh random bytes nothing is encrypted, since GCM must not use a nonce twice under
    // one key.
    bool ok = tavo_hal_random_fill(nonce, crypto_backup_nonce_size) &&
              crypto_backup_gcm(MBEDTLS_GCM_ENCRYPT, nonce, data, cipher, cipher + CRYPTO_BACKUP_USER_DATA_SIZE);
    if(!ok) TAVO_LOG_E(TAG, "Failed to encrypt data");
    Storage* storage = crypto_backup_storage();
    // From here on a false ok skips the remaining work but not the cleanup: the file handle, the
    // record and the buffer are released on every path.
    if(ok && storage_common_exists(storage, crypto_backup_file_path)) {
        TAVO_LOG_E(TAG, "File already exists");
        ok = false;
    }
    // The backup takes its name only whole: a power cut leaves at most the side file, which the
    // next create writes afresh.
    File* file = storage_file_alloc(storage);
    if(ok && !storage_file_open(file, crypto_backup_part_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        TAVO_LOG_E(TAG, "Failed to open file: %s", storage_error_get_desc(storage_file_get_error(file)));
        ok = false;
    } else if(ok && storage_file_write(file, sealed, crypto_backup_file_size) != crypto_backup_file_size) {
        TAVO_LOG_E(TAG, "Failed to write data to file");
        ok = false;
    }
    // The result of the close is kept, because a file that does not close properly must not be
    // renamed to the backup.
    const bool closed = storage_file_close(file);
    storage_file_free(file);
    FS_Error replaced = FSE_OK;
    if(ok && (!closed || (replaced = storage_common_replace(storage, crypto_backup_part_path,
                                                            crypto_backup_file_path)) != FSE_OK)) {
        TAVO_LOG_E(TAG, "Failed to write data to file: %s", storage_error_get_desc(replaced));
        ok = false;
    }
    // Removes the side file after any failure, including those before it was opened.
    if(!ok) storage_simply_remove(storage, crypto_backup_part_path);
    tavo_record_close(RECORD_STORAGE);
    memset(sealed, 0, crypto_backup_file_size);
    free(sealed);
    return ok;
}

bool crypto_backup_client_file_read(uint8_t* data, size_t size) {
    tavo_check(data && size == CRYPTO_BACKUP_USER_DATA_SIZE);
    // One byte more than a backup holds: a grown file is told from a whole one.
    uint8_t* sealed = static_cast<uint8_t*>(malloc(crypto_backup_file_size + 1));
    Storage* storage = crypto_backup_storage();
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if(!storage_file_open(file, crypto_backup_file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TAVO_LOG_E(TAG, "Failed to open file: %s", storage_error_get_desc(storage_file_get_error(file)));
    } else if(storage_file_read(file, sealed, crypto_backup_file_size + 1) != crypto_backup_file_size ||
              memcmp(sealed, crypto_backup_magic, sizeof crypto_backup_magic) != 0) {
        TAVO_LOG_E(TAG, "Failed to read data from file");
    } else {
        const uint8_t* nonce = sealed + sizeof crypto_backup_magic;
        const uint8_t* cipher = nonce + crypto_backup_nonce_size;
        // The cast is needed because the helper takes a writable tag for encryption; decryption
        // only reads it.
        ok = crypto_backup_gcm(MBEDTLS_GCM_DECRYPT, nonce, cipher, data,
                               const_cast<uint8_t*>(cipher + CRYPTO_BACKUP_USER_DATA_SIZE));
        if(!ok) {
            TAVO_LOG_E(TAG, "File fails authentication");
            // The output is zeroed on failure, so no decrypted bytes remain for a caller that
            // overlooks the result. When the file does not open or has the wrong form, the output
            // is not touched at all.
            memset(data, 0, size);
        }
    }
    storage_file_close(file);
    storage_file_free(file);
    tavo_record_close(RECORD_STORAGE);
    memset(sealed, 0, crypto_backup_file_size + 1);
    free(sealed);
    return ok;
}

bool crypto_backup_client_file_delete(void) {
    // The record opened inside the argument is closed on the next line.
    const bool ok = storage_simply_remove(crypto_backup_storage(), crypto_backup_file_path);
    tavo_record_close(RECORD_STORAGE);
    if(!ok) TAVO_LOG_E(TAG, "Failed to delete file");
    return ok;
}

// Takes the first word as the subcommand and passes the same args on to its handler, which is how
// remove gets its confirmation. An empty or unknown word matches no row and prints the usage.
void crypto_backup_client_command(PipeSide*, TavoString* args, void*) {
    TavoString* word = tavo_string_alloc();
    args_read_string_and_trim(args, word);
    const CryptoBackupRow* row = nullptr;
    for(const CryptoBackupRow& r : crypto_backup_client_cli_commands) {
        // The row points into the static table, not to the loop's copy of anything, so it stays
        // valid after the loop.
        if(tavo_string_equal_str(word, r.name)) row = &r;
    }
    if(row) {
        row->handler(args);
    } else {
        crypto_backup_usage();
    }
    tavo_string_free(word);
}
