/*
 * Drives a serial bootloader through a firmware upload, or only reads its version. Serial bytes
 * pass from the receive callback through a stream buffer to the event loop, which gathers them as
 * text; a state machine looks for the prompt it awaits, sends the matching key and moves on. After
 * the upload prompt the text goes to the Kermit sender, which pulls the image and sends packets
 * through two callbacks here. Silence is caught by a timer, endless talk by a progress limit. A
 * run blocks its caller until the loop stops, and the final state decides the result.
 */
#include "sl_updater.h"

#include <cstdlib>
#include <cstring>

#include "intercom.h"
#include "kermit.h"
#include "storage.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_hal_power.h"
#include "tavo_hal_serial.h"
#include "tavo_hal_serial_control.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_stream_buffer.h"

#define TAG "SlUpdater"

namespace {

// Holds what arrives while the loop is busy with a step.
constexpr size_t sl_updater_rx_buffer_size = 512;
constexpr uint32_t sl_updater_watchdog_ms = 3000;
constexpr uint32_t sl_updater_boot_baud = 115200;
constexpr uint32_t sl_updater_auto_baud_ms = 13000;
constexpr uint32_t sl_updater_image_type_delay_ms = 10;
constexpr uint8_t sl_updater_kermit_timeout_s = 2;
constexpr uint8_t sl_updater_leader = 'U';
constexpr uint8_t sl_updater_throttle_max = 6;
/* Prompts are short: a bootloader that talks without end keeps only its latest text. */
constexpr size_t sl_updater_rx_string_max = 2048;
constexpr size_t sl_updater_rx_string_keep = 256;
/* Sending waits for the bytes at the line's rate, plus this. */
constexpr uint32_t sl_updater_tx_margin_ms = 1000;
// Start bit, eight data bits and stop bit.
constexpr uint32_t sl_updater_bits_per_char = 10;
/* The watchdog sees only silence: a bootloader that talks without ever giving the awaited text
 * (or Kermit answer) must still end the run. So each step gets this long, the install wait the
 * install time-out on top of the watchdog's first interval. */
constexpr uint32_t sl_updater_progress_ms = 5000;

// The dialogue moves only forward through these. The two last are final, and only InstallSuccess
// makes a run return true.
typedef enum : uint8_t {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4,
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

// Probe goes no further than Boot, where it picks up the version text and jumps to InstallSuccess.
// It therefore never changes the baud rate or touches the image.
typedef enum : uint8_t {
    Si917BootloaderModeDefault = 0,
    Si917BootloaderModeProbe = 1,
} Si917BootloaderMode;

struct SlUpdaterBaudrate {
    char key;
    const char* name;
    uint32_t baud;
};

// Fastest first: the throttle is the index, so a higher throttle means a slower line. The key is
// the character that selects the rate in the bootloader's menu.
constexpr SlUpdaterBaudrate sl_updater_baudrate[] = {
    {'4', "921600", 921600}, {'3', "460800", 460800}, {'2', "230400", 230400},
    {'5', "115200", 115200}, {'1', "38400", 38400},   {'0', "9600", 9600},
};
constexpr uint8_t sl_updater_baudrate_rows = sizeof(sl_updater_baudrate) / sizeof(sl_updater_baudrate[0]);

/* What one look at the received text did. */
enum class SlUpdaterStep { Wait, Again, Stop };

} // namespace

struct SlUpdater {
    TavoEventLoop* event_loop;
    // Filled by the serial callback and emptied on the event loop.
    TavoStreamBuffer* rx_buffer;
    // Received text that no step has used up yet. Only event loop code changes it during a run.
    TavoString* rx_string;
    // The caller's string, set only while a probe runs.
    TavoString* bootloader_version;
    // Null outside a run.
    TavoHalSerialHandle* serial_handle;
    TavoEventLoopTimer* idle_timer;
    Intercom* intercom;
    uint8_t install_timeout_seconds;
    bool is_stack_image;
    uint8_t baud_throttle;
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    File* firmware_file;
    kermit_t* kermit;
    // The Kermit sender keeps a pointer to this table, so it has to live as long as the sender.
    kermit_io_t kermit_io;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
    bool running;
    /* The watchdog's interval: a restart before the loop has applied a start must not see 0. */
    uint32_t idle_interval_ms;
    /* When the dialogue last moved on: a new state, or a Kermit packet sent. */
    uint32_t progress_tick;
    // Set by the first stop request of a run, so that the loop is asked to stop only once.
    bool stopping;
};

namespace {

void sl_updater_report(SlUpdater* updater, SlUpdaterProgressPhase phase, uint8_t percent) {
    if(updater->progress_callback) updater->progress_callback(phase, percent, updater->progress_callback_context);
}

// Sends and waits until the bytes have left the line. The wait grows with length and rate: 9031
// bytes at 921600 baud take 97 ms, so the limit is 1097 ms; at 9600 baud it is 10407 ms. As
// Kermit's send callback it returns 0 on a time-out, which Kermit sees as a short send and fails
// on.
int32_t sl_updater_send(void* context, const uint8_t* buffer, size_t length) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    TAVO_LOG_T(TAG, "Sending %d bytes", static_cast<int>(length));
    const uint32_t baud = tavo_hal_serial_get_baud_rate(updater->serial_handle);
    const uint64_t line_ms = baud ? static_cast<uint64_t>(length) * sl_updater_bits_per_char * 1000U / baud : 0;
    const uint32_t timeout = sl_updater_tx_margin_ms + static_cast<uint32_t>(line_ms);
    const size_t sent = tavo_hal_serial_tx(updater->serial_handle, buffer, length, timeout);
    if(!tavo_hal_serial_tx_wait_complete(updater->serial_handle, timeout)) return 0;
    // An empty FIFO still leaves the last character shifting out: a rate change must wait for it.
    if(baud) tavo_delay_us((sl_updater_bits_per_char * 1000000U + baud - 1U) / baud);
    // Packets leave the state unchanged, so a long upload would run into the progress limit
    // without this.
    if(updater->bootloader_state == Si917BootloaderStateKermitSend) updater->progress_tick = tavo_get_tick();
    return static_cast<int32_t>(sent);
}

int32_t sl_updater_read(void* context, uint8_t* buffer, size_t length) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    const size_t got = storage_file_read(updater->firmware_file, buffer, length);
    if(got) {
        const uint64_t position = storage_file_tell(updater->firmware_file);
        const uint64_t size = storage_file_size(updater->firmware_file);
        // The + 1 avoids dividing by zero and keeps the figure below 100: the last read of a
        // 1000-byte image reports 100000 / 1001 = 99. It counts bytes read, not yet acknowledged
        // ones.
        sl_updater_report(updater, SL_UPDATER_PROGRESS_PHASE_UPLOADING,
                          static_cast<uint8_t>(position * 100U / (size + 1U)));
    }
    return static_cast<int32_t>(got);
}

// The result is dropped: if the key is lost, the awaited prompt does not come and the watchdog or
// the progress limit ends the run.
void sl_updater_send_key(SlUpdater* updater, uint8_t key) {
    sl_updater_send(updater, &key, 1);
}

// Only moves bytes, with a zero timeout so that it never waits; all interpretation happens on the
// event loop.
void sl_updater_rx_callback(TavoHalSerialHandle* handle, uint8_t event, void* context) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    if(!(event & TavoHalSerialRxEventData)) return;
    while(tavo_hal_serial_rx_available(handle)) {
        const uint8_t byte = tavo_hal_serial_rx(handle);
        tavo_stream_buffer_send(updater->rx_buffer, &byte, 1, 0);
    }
}

/* Finds `text` in what was received; on a match, drops everything up to its end. */
bool sl_updater_take(SlUpdater* updater, const char* text) {
    // A prompt that arrives in pieces stays in the string until it is whole. Cutting through its
    // end keeps it from matching again in a later state.
    const size_t at = tavo_string_search_str(updater->rx_string, text, 0);
    if(at == TAVO_STRING_FAILURE) return false;
    tavo_string_right(updater->rx_string, at + strlen(text));
    return true;
}

SlUpdaterStep sl_updater_probe_version(SlUpdater* updater) {
    const size_t at = tavo_string_search_str(updater->rx_string, "BootLoader Version", 0);
    if(at == TAVO_STRING_FAILURE) return SlUpdaterStep::Wait;
    // The version counts as complete only with a carriage return behind it; until then the text is
    // kept for the next look.
    const size_t cr = tavo_string_search_rchar(updater->rx_string, '\r', 0);
    if(cr == TAVO_STRING_FAILURE || cr < at) return SlUpdaterStep::Wait;
    tavo_string_set_n(updater->bootloader_version, updater->rx_string, at, cr - at);
    tavo_string_right(updater->rx_string, cr);
    TAVO_LOG_I(TAG, "Probe success");
    // Already settles the result. The run itself ends when more bytes arrive or the watchdog
    // expires, and both lead to a stop with this state in place.
    updater->bootloader_state = Si917BootloaderStateInstallSuccess;
    return SlUpdaterStep::Wait;
}

// Asks for the chosen rate, then switches our side. The order matters: the key must go out at the
// old rate, and sl_updater_send returns only after its last bit, so the switch cannot garble it.
// The leader after it is the first byte at the new rate.
SlUpdaterStep sl_updater_change_baud_rate(SlUpdater* updater) {
    if(!sl_updater_take(updater, "5 115200\r\n")) return SlUpdaterStep::Wait;
    const SlUpdaterBaudrate& row = sl_updater_baudrate[updater->baud_throttle];
    sl_updater_send_key(updater, static_cast<uint8_t>(row.key));
    TAVO_LOG_I(TAG, "UART Baud Rate speed request sent: %s", row.name);
    tavo_hal_serial_set_baud_rate(updater->serial_handle, row.baud);
    TAVO_LOG_I(TAG, "Reference baud set %ld", static_cast<long>(tavo_hal_serial_get_baud_rate(updater->serial_handle)));
    sl_updater_send_key(updater, sl_updater_leader);
    // A failed detection is only logged; the table's rate was set above, and the next prompt shows
    // whether both sides understand each other.
    if(tavo_hal_serial_set_auto_baud_rate(updater->serial_handle, TavoHalSerialAutoBaudRateMode0x55Frame,
                                          sl_updater_auto_baud_ms)) {
        TAVO_LOG_I(TAG, "Baud rate auto set %ld",
                   static_cast<long>(tavo_hal_serial_get_baud_rate(updater->serial_handle)));
    } else {
        TAVO_LOG_E(TAG, "Baud rate auto set failed");
    }
    updater->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
    // Wait rather than Again: the next state sends a leader each time it is entered, so it should
    // run only when new bytes have come.
    return SlUpdaterStep::Wait;
}

// Hands the received text to the Kermit sender byte by byte. The text pointer stays valid although
// feeding may send whole packets, because bytes arriving meanwhile go to rx_buffer, not to this
// string.
SlUpdaterStep sl_updater_kermit_send(SlUpdater* updater) {
    const char* text = tavo_string_get_cstr(updater->rx_string);
    const size_t size = tavo_string_size(updater->rx_string);
    size_t fed = 0;
    // Only the sender's own packets go to it: what follows the last ACK is the verdict.
    while(fed < size && kermit_is_active(updater->kermit)) {
        const uint8_t byte = static_cast<uint8_t>(text[fed++]);
        if(!kermit_feed_serial_data(updater->kermit, &byte, 1)) {
            TAVO_LOG_E(TAG, "Kermit error");
            return SlUpdaterStep::Stop;
        }
    }
    // Drops only what Kermit consumed. If the transfer is done, the rest may already hold the
    // install verdict, and Again makes the next state look at it at once.
    tavo_string_right(updater->rx_string, fed);
    if(kermit_is_active(updater->kermit)) return SlUpdaterStep::Wait;
    TAVO_LOG_I(TAG, "Kermit upload complete");
    sl_updater_report(updater, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0);
    updater->bootloader_state = Si917BootloaderStateWaitInstall;
    return SlUpdaterStep::Again;
}

// Takes one look at the text for the current state. Again means the state moved on and the text
// left over may already satisfy the next one; Wait means more bytes are needed; Stop ends the run.
// Again is returned only together with a move forward, so repeating it cannot go on forever.
SlUpdaterStep sl_updater_step(SlUpdater* updater) {
    const bool nwp = updater->is_stack_image;
    switch(updater->bootloader_state) {
    case Si917BootloaderStateInit:
        if(!sl_updater_take(updater, "Enter 'U'")) return SlUpdaterStep::Wait;
        sl_updater_send_key(updater, sl_updater_leader);
        TAVO_LOG_I(TAG, "Leader sent: %c", sl_updater_leader);
        updater->bootloader_state = Si917BootloaderStateBoot;
        return SlUpdaterStep::Again;
    case Si917BootloaderStateBoot:
        if(updater->bootloader_mode == Si917BootloaderModeProbe) return sl_updater_probe_version(updater);
        if(!sl_updater_take(updater, "Change UART Baud Rate\r\n")) return SlUpdaterStep::Wait;
        sl_updater_send_key(updater, 'b');
        TAVO_LOG_I(TAG, "UART Baud Rate change request sent: %c", 'b');
        updater->bootloader_state = Si917BootloaderStateChangeBaudRate;
        return SlUpdaterStep::Again;
    case Si917BootloaderStateChangeBaudRate: return sl_updater_change_baud_rate(updater);
    case Si917BootloaderStateChangeBaudRateNewLeader:
        // Sent before looking for the answer, so the leader is repeated with every batch of bytes
        // until the bootloader confirms the new rate.
        sl_updater_send_key(updater, sl_updater_leader);
        TAVO_LOG_I(TAG, "New Leader sent: %c", sl_updater_leader);
        if(!sl_updater_take(updater, "Baud Rate was updated successfully!")) return SlUpdaterStep::Wait;
        TAVO_LOG_I(TAG, "BL baud rate set to %ld", static_cast<long>(sl_updater_baudrate[updater->baud_throttle].baud));
        updater->bootloader_state = Si917BootloaderStateSetImageType;
        return SlUpdaterStep::Again;
    case Si917BootloaderStateSetImageType: {
        if(!sl_updater_take(updater, "Enter Next Command")) return SlUpdaterStep::Wait;
        tavo_delay_ms(sl_updater_image_type_delay_ms);
        // The image kind picks the key here and the slot key and prompt texts in the next two
        // states; they have to agree.
        const char key = nwp ? 'B' : '4';
        sl_updater_send_key(updater, static_cast<uint8_t>(key));
        TAVO_LOG_I(TAG, "Image type set to: %c", key);
        updater->bootloader_state = Si917BootloaderStateSetImageSlot;
        return SlUpdaterStep::Again;
    }
    case Si917BootloaderStateSetImageSlot: {
        if(!sl_updater_take(updater, nwp ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)")) {
            return SlUpdaterStep::Wait;
        }
        const char key = nwp ? '0' : '1';
        sl_updater_send_key(updater, static_cast<uint8_t>(key));
        TAVO_LOG_I(TAG, "Image slot set to: %c", key);
        updater->bootloader_state = Si917BootloaderStateKermitInit;
        return SlUpdaterStep::Again;
    }
    case Si917BootloaderStateKermitInit:
        if(!sl_updater_take(updater, nwp ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)")) {
            return SlUpdaterStep::Wait;
        }
        TAVO_LOG_W(TAG, "Kermit init");
        // Set before kermit_start, so that sl_updater_send already counts the first packet as
        // progress.
        updater->bootloader_state = Si917BootloaderStateKermitSend;
        if(!kermit_start(updater->kermit, sl_updater_kermit_timeout_s)) {
            TAVO_LOG_E(TAG, "Kermit error");
            return SlUpdaterStep::Stop;
        }
        return SlUpdaterStep::Again;
    case Si917BootloaderStateKermitSend:
        if(tavo_string_empty(updater->rx_string)) return SlUpdaterStep::Wait;
        return sl_updater_kermit_send(updater);
    case Si917BootloaderStateWaitInstall:
        if(sl_updater_take(updater, "Upgradation Successful")) {
            TAVO_LOG_W(TAG, "Install success");
            updater->bootloader_state = Si917BootloaderStateInstallSuccess;
        } else if(sl_updater_take(updater, "Upgradation Failed")) {
            TAVO_LOG_E(TAG, "Install failed");
            updater->bootloader_state = Si917BootloaderStateInstallFail;
        }
        // The verdict is held in the state, and the run ends with the next bytes or the watchdog,
        // as after a probe.
        return SlUpdaterStep::Wait;
    case Si917BootloaderStateInstallSuccess:
    case Si917BootloaderStateInstallFail: return SlUpdaterStep::Stop;
    default: TAVO_LOG_E(TAG, "Invalid state: %d", updater->bootloader_state); return SlUpdaterStep::Stop;
    }
}

void sl_updater_stop(SlUpdater* updater) {
    if(updater->stopping) return;
    updater->stopping = true;
    TAVO_LOG_I(TAG, "Stopping event loop, state: %d", updater->bootloader_state);
    tavo_event_loop_stop(updater->event_loop);
}

// With an install timeout of 30 seconds the wait for the verdict may last 3000 + 30000 = 33000 ms;
// other states get 5000 ms.
uint32_t sl_updater_progress_limit(const SlUpdater* updater) {
    if(updater->bootloader_state != Si917BootloaderStateWaitInstall) return sl_updater_progress_ms;
    return sl_updater_watchdog_ms + static_cast<uint32_t>(updater->install_timeout_seconds) * 1000U;
}

void sl_updater_handle_rx(SlUpdater* updater) {
    SlUpdaterStep step;
    do {
        const Si917BootloaderState before = updater->bootloader_state;
        step = sl_updater_step(updater);
        // Taken after the step, so time spent inside it, such as the rate detection, does not
        // count against the next state.
        if(updater->bootloader_state != before) updater->progress_tick = tavo_get_tick();
    } while(step == SlUpdaterStep::Again);
    if(step == SlUpdaterStep::Stop) {
        sl_updater_stop(updater);
    } else if(tavo_get_tick() - updater->progress_tick >= sl_updater_progress_limit(updater)) {
        TAVO_LOG_W(TAG, "Bootloader makes no progress");
        sl_updater_stop(updater);
    }
}

void sl_updater_append(SlUpdater* updater, const uint8_t* bytes, size_t size) {
    for(size_t i = 0; i < size; i++) {
        // A NUL carries no text and would end every search early.
        if(bytes[i]) tavo_string_push_back(updater->rx_string, static_cast<char>(bytes[i]));
    }
    const size_t length = tavo_string_size(updater->rx_string);
    if(length > sl_updater_rx_string_max) {
        // At 2100 characters the first 1844 go and the latest 256 stay, enough for a prompt that
        // is still arriving.
        tavo_string_right(updater->rx_string, length - sl_updater_rx_string_keep);
    }
}

void sl_updater_rx_event(void* object, void* context) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    TavoStreamBuffer* buffer = static_cast<TavoStreamBuffer*>(object);
    uint8_t bytes[64];
    bool any = false;
    size_t got;
    // Empties the buffer first, so that the step sees all the text there is in one look.
    while((got = tavo_stream_buffer_receive(buffer, bytes, sizeof bytes, 0)) > 0) {
        sl_updater_append(updater, bytes, got);
        any = true;
    }
    if(!any) return;
    // Any byte counts as a sign of life and restarts the silence timer.
    tavo_event_loop_timer_start(updater->idle_timer, updater->idle_interval_ms);
    sl_updater_handle_rx(updater);
}

// Runs when the line has been silent for one interval. In WaitInstall the first expiry only
// switches to the install timeout, since flashing can be quiet for long; the next one ends the
// run. Elsewhere the first expiry ends it.
void sl_update_idle_timer_callback(void* context) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    const uint32_t install_ms = static_cast<uint32_t>(updater->install_timeout_seconds) * 1000U;
    // With a timeout of 3 seconds both intervals are 3000 ms, so the first expiry already stops
    // the run.
    if(updater->bootloader_state == Si917BootloaderStateWaitInstall && updater->idle_interval_ms != install_ms) {
        updater->idle_interval_ms = install_ms;
        tavo_event_loop_timer_start(updater->idle_timer, install_ms);
        TAVO_LOG_I(TAG, "Setting install timeout to %d seconds", updater->install_timeout_seconds);
        return;
    }
    TAVO_LOG_W(TAG, "Watchdog expired");
    sl_updater_stop(updater);
}

// Sets up the port, runs the dialogue to its end and undoes the setup. A busy port returns before
// anything else has been started, so there is nothing to undo.
bool sl_update_inner_run(SlUpdater* updater, Si917BootloaderMode mode, uint8_t throttle) {
    // Throttle 6 is accepted but the table has six rows, so it falls back to row 5, 9600 baud.
    updater->baud_throttle = throttle < sl_updater_baudrate_rows ? throttle : sl_updater_baudrate_rows - 1;
    updater->bootloader_mode = mode;
    // kermit_start is fatal outside IDLE, and an earlier run may have left any other state.
    kermit_reset_state(updater->kermit);
    tavo_string_reset(updater->rx_string);
    updater->serial_handle = tavo_hal_serial_control_acquire(TavoHalSerialIdUsart2);
    if(!updater->serial_handle) {
        TAVO_LOG_E(TAG, "Serial port busy");
        return false;
    }
    updater->idle_interval_ms = sl_updater_watchdog_ms;
    tavo_event_loop_timer_start(updater->idle_timer, updater->idle_interval_ms);
    updater->bootloader_state = Si917BootloaderStateInit;
    // Left set from the previous run, it would turn every stop request into a no-op and the loop
    // would not end.
    updater->stopping = false;
    updater->intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
    intercom_error_handling_disable(updater->intercom);
    tavo_hal_serial_init(updater->serial_handle, sl_updater_boot_baud);
    tavo_hal_serial_set_callback(updater->serial_handle, nullptr, sl_updater_rx_callback, updater);
    // Reception runs before the reset below, so that the bootloader's first prompt is not missed.
    tavo_hal_serial_async_rx_start(updater->serial_handle, false);
    tavo_hal_power_reset_917(true);
    sl_updater_send_key(updater, 0x00);
    // The progress limit starts here, after the setup, not at whatever tick the last run left.
    updater->progress_tick = tavo_get_tick();
    tavo_event_loop_run(updater->event_loop);
    // Judged by the state alone, whatever stopped the loop: a watchdog expiry after the verdict
    // still counts as success.
    const bool ok = updater->bootloader_state == Si917BootloaderStateInstallSuccess;
    tavo_event_loop_timer_stop(updater->idle_timer);
    tavo_hal_power_reset_917(false);
    intercom_error_handling_enable(updater->intercom);
    tavo_record_close(RECORD_INTERCOM);
    updater->intercom = nullptr;
    // Reception ends before the callback is cleared and the port released, so nothing refills the
    // buffer that is drained below.
    tavo_hal_serial_async_rx_stop(updater->serial_handle);
    tavo_hal_serial_set_callback(updater->serial_handle, nullptr, nullptr, nullptr);
    tavo_hal_serial_control_release(updater->serial_handle);
    updater->serial_handle = nullptr;
    // Whatever the bootloader said last belongs to this run only.
    uint8_t drain[64];
    while(tavo_stream_buffer_receive(updater->rx_buffer, drain, sizeof drain, 0) > 0) {
    }
    return ok;
}

// Misuse is fatal, not reported: a null updater, a second run while one is active, or a throttle
// above 6.
void sl_updater_check_run(SlUpdater* updater, uint8_t baud_throttle) {
    tavo_check(updater);
    tavo_check(!updater->running);
    tavo_check(baud_throttle <= sl_updater_throttle_max);
}

} // namespace

SlUpdater* sl_updater_alloc(void) {
    TAVO_LOG_I(TAG, "Starting");
    SlUpdater* updater = static_cast<SlUpdater*>(calloc(1, sizeof(SlUpdater)));
    updater->event_loop = tavo_event_loop_alloc();
    updater->rx_buffer = tavo_stream_buffer_alloc(sl_updater_rx_buffer_size, 1);
    updater->rx_string = tavo_string_alloc();
    updater->idle_timer = tavo_event_loop_timer_alloc(updater->event_loop, sl_update_idle_timer_callback,
                                                      TavoEventLoopTimerTypePeriodic, updater);
    tavo_event_loop_subscribe_stream_buffer(updater->event_loop, updater->rx_buffer, TavoEventLoopEventIn,
                                            sl_updater_rx_event, updater);
    // Must be filled before kermit_alloc, which is handed its address; the updater comes back to
    // both callbacks as their context.
    updater->kermit_io = {sl_updater_read, sl_updater_send};
    updater->kermit = kermit_alloc(&updater->kermit_io, updater);
    updater->storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    updater->firmware_file = storage_file_alloc(updater->storage);
    updater->install_timeout_seconds = 1;
    updater->bootloader_state = Si917BootloaderStateInit;
    return updater;
}

// The subscription and the timer go before the buffer and the loop they belong to.
void sl_updater_free(SlUpdater* updater) {
    tavo_check(updater);
    storage_file_free(updater->firmware_file);
    tavo_record_close(RECORD_STORAGE);
    kermit_free(updater->kermit);
    tavo_event_loop_unsubscribe(updater->event_loop, updater->rx_buffer);
    tavo_event_loop_timer_free(updater->idle_timer);
    tavo_string_free(updater->rx_string);
    tavo_stream_buffer_free(updater->rx_buffer);
    tavo_event_loop_free(updater->event_loop);
    free(updater);
    TAVO_LOG_I(TAG, "Stopped");
}

void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context) {
    tavo_check(updater);
    updater->progress_callback = callback;
    updater->progress_callback_context = context;
}

// The image stays open for the whole run because Kermit reads it piece by piece as ACKs arrive.
bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image,
                    uint8_t install_timeout_seconds, uint8_t baud_throttle) {
    sl_updater_check_run(updater, baud_throttle);
    tavo_check(firmware_path);
    if(!storage_file_open(updater->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TAVO_LOG_E(TAG, "Failed to open firmware file");
        storage_file_close(updater->firmware_file);
        return false;
    }
    updater->running = true;
    updater->is_stack_image = is_stack_image;
    updater->install_timeout_seconds = install_timeout_seconds;
    const bool ok = sl_update_inner_run(updater, Si917BootloaderModeDefault, baud_throttle);
    storage_file_close(updater->firmware_file);
    updater->running = false;
    return ok;
}

// On failure the version string is left as it was, since it is written only when a complete
// version line was found. The throttle is checked but has no effect, as a probe never reaches the
// rate change.
bool sl_update_probe(SlUpdater* updater, uint8_t baud_throttle, TavoString* version) {
    sl_updater_check_run(updater, baud_throttle);
    tavo_check(version);
    updater->running = true;
    updater->bootloader_version = version;
    const bool ok = sl_update_inner_run(updater, Si917BootloaderModeProbe, baud_throttle);
    updater->bootloader_version = nullptr;
    updater->running = false;
    return ok;
}
