/*
 * Talks to the coprocessor's shell over a pipe and turns its text replies into counters. The loop
 * thread owns the pipe: its data callback copies arriving bytes into a stream buffer and flags the
 * worker, which cuts them into lines, parses them and hands new figures to the application's
 * update callback. Commands go the other way, written to the pipe directly from the caller's
 * thread. The counters are shared under stats_lock, and a semaphore remembers that the test
 * program has started. Allocation waits for the attach attempt; teardown ends the loop thread
 * before the worker.
 */
#include "radio_test_cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_intercom.h"
#include <toolbox/strint.h>
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_mutex.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"
#include "tavo_stream_buffer.h"
#include "tavo_thread.h"

namespace {

// Sizes the pipe, the stream buffer and the worker's local array alike, so raising it also uses up
// more of the worker's stack.
constexpr size_t radio_test_cli_buffer_size = 1024;
// Sits on the loop thread's stack during the pipe callback, hence smaller than the pipe itself.
constexpr size_t radio_test_cli_pipe_piece = 512;
constexpr uint32_t radio_test_cli_stack = 2048;
// Reply lines of interest are short; anything longer is dropped whole.
constexpr size_t radio_test_cli_line_max = 127;
// The worker drains the buffer at once; a wait this long means it has stopped reading.
constexpr uint32_t radio_test_cli_rx_wait_ms = 100;

// The flags are waited for together as a mask, so each needs a bit of its own.
constexpr uint32_t radio_test_cli_flag_stop = 1;
constexpr uint32_t radio_test_cli_flag_rx_data = 2;

// The position of a key is its index in RadioTestCliStats, so the order must follow
// RadioTestCliStatsCmdType. The colon belongs to the word compared: "rssi" without it does not
// match.
constexpr const char* radio_test_cli_keys[RadioTestCliStatsCount] = {"start_app:", "tx_dones:", "crc_fail_cnt:",
                                                                     "crc_pass_cnt:", "rssi:"};

bool radio_test_cli_is_blank(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

// The next word from *cursor on, into word (cut to its size); false when none is left.
bool radio_test_cli_next_word(const char** cursor, char* word, size_t size) {
    const char* p = *cursor;
    while(*p && radio_test_cli_is_blank(*p)) p++;
    if(*p == '\0') return false;
    size_t n = 0;
    while(*p && !radio_test_cli_is_blank(*p)) {
        // One place is kept for the terminator: with size 32, a 40-character word is stored as its
        // first 31 characters. The cursor still passes all 40, so the tail is not taken for the
        // next word.
        if(n + 1 < size) word[n++] = *p;
        p++;
    }
    word[n] = '\0';
    *cursor = p;
    return true;
}

// The sum is formed in 64 bits, where two int32 values cannot overflow, and then clamped:
// 2147483647 + 1 stays 2147483647 instead of turning negative.
int32_t radio_test_cli_saturated_sum(int32_t a, int32_t b) {
    const int64_t sum = int64_t(a) + int64_t(b);
    return int32_t(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

} // namespace

// State shared by three threads. The line assembly fields (rx_msg and its length and flag) belong
// to the worker alone and need no lock; the pipe sides and the event loop are created and freed by
// the loop thread. config is kept as a pointer, so it must outlive the bridge.
struct RadioTestCli {
    const RadioTestCliConfig* config;
    void* app_handle;
    TavoStreamBuffer* rx_buffer;
    TavoThread* thread;
    TavoThread* thread_event_loop;
    char rx_msg[radio_test_cli_line_max + 1];
    size_t rx_msg_length;
    bool rx_msg_too_long;
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    TavoEventLoop* event_loop;
    // Written by the worker, read by the application thread.
    TavoMutex* stats_lock;
    RadioTestCliStats stats;
    TavoSemaphore* started;   // a non-zero start_app arrived, or the shell is out of reach
    TavoSemaphore* loop_ready; // the loop thread holds its loop and has tried the shell
    bool attached;             // written before loop_ready is given
};

bool radio_test_cli_parse_msg(const char* line, RadioTestCliStats* stats) {
    tavo_check(line && stats);
    const char* space = strchr(line, ' ');
    // For "app tx_dones: 12" the cursor starts at "tx_dones:", and 12 is then the number. A line
    // without a space is searched from its beginning, so a lone "tx_dones:" still matches, with
    // the value 0.
    const char* cursor = space ? space + 1 : line;
    char word[32];
    if(!radio_test_cli_next_word(&cursor, word, sizeof word)) return false;
    size_t index = 0;
    while(index < RadioTestCliStatsCount && strcmp(word, radio_test_cli_keys[index]) != 0) index++;
    if(index == RadioTestCliStatsCount) return false;
    int32_t value = 0;
    char number[32];
    // A missing number leaves 0 and an unreadable one is set back to 0. The line still counts as
    // taken: it adds nothing to a sum, but sets rssi to 0.
    if(radio_test_cli_next_word(&cursor, number, sizeof number) &&
       strint_to_int32(number, nullptr, &value, 10) != StrintParseNoError) {
        value = 0;
    }
    int32_t& counter = stats->value[index];
    // Reports of 5 and then 7 make tx_dones 12, while rssi readings of -70 and then -65 leave -65.
    counter = index == RadioTestCliStatsRssi ? value : radio_test_cli_saturated_sum(counter, value);
    return true;
}

namespace {

// Finishes the collected line on the worker and readies the buffer for the next one. An empty line
// has no word to match, so it changes nothing and triggers no update.
void radio_test_cli_line_end(RadioTestCli* cli) {
    if(!cli->rx_msg_too_long) {
        cli->rx_msg[cli->rx_msg_length] = '\0';
        tavo_check(tavo_mutex_acquire(cli->stats_lock, TavoWaitForever) == TavoStatusOk);
        const bool taken = radio_test_cli_parse_msg(cli->rx_msg, &cli->stats);
        // The copy lets the update callback run after the lock is released, so it may call
        // radio_test_cli_get_stats without blocking on a mutex its own thread holds.
        const RadioTestCliStats stats = cli->stats;
        tavo_check(tavo_mutex_release(cli->stats_lock) == TavoStatusOk);
        if(taken) {
            // start_app is a running sum, so it stays non-zero on later lines too; the count check
            // keeps those from giving the semaphore, whose maximum is 1, a second time.
            if(stats.value[RadioTestCliStatsStartApp] != 0 && tavo_semaphore_get_count(cli->started) == 0) {
                tavo_semaphore_release(cli->started);
            }
            cli->config->update(cli->app_handle, stats.value[RadioTestCliStatsTxDones],
                                stats.value[RadioTestCliStatsCrcFailCnt], stats.value[RadioTestCliStatsCrcPassCnt],
                                stats.value[RadioTestCliStatsRssi]);
        }
    }
    cli->rx_msg_length = 0;
    cli->rx_msg_too_long = false;
}

void radio_test_cli_take_byte(RadioTestCli* cli, char byte) {
    if(byte == '\r') return;
    // 27 is the ASCII escape character. Ending the line there keeps a terminal sequence out of the
    // number before it. The rest of the sequence opens the next line, where it joins the first
    // word, which the parser drops.
    if(byte == '\n' || byte == 27) {
        radio_test_cli_line_end(cli);
        return;
    }
    // 127 characters fit, with the 128th place left for the terminator. The next one marks the
    // line as too long; the flag limits the warning to one per line and holds until the line ends.
    if(cli->rx_msg_length == radio_test_cli_line_max) {
        if(!cli->rx_msg_too_long) TAVO_LOG_W(cli->config->tag, "Reply line too long, dropped");
        cli->rx_msg_too_long = true;
        return;
    }
    cli->rx_msg[cli->rx_msg_length++] = byte;
}

int32_t radio_test_cli_worker_thread(void* context) {
    RadioTestCli* cli = static_cast<RadioTestCli*>(context);
    TAVO_LOG_I(cli->config->tag, "Start");
    char data[radio_test_cli_buffer_size];
    while(true) {
        const uint32_t flags = tavo_thread_flags_wait(radio_test_cli_flag_stop | radio_test_cli_flag_rx_data,
                                                      TavoFlagWaitAny, TavoWaitForever);
        tavo_check(!(flags & TavoFlagError));
        if(flags & radio_test_cli_flag_rx_data) {
            size_t got;
            // Several sends may be covered by a single flag, so the buffer is read until it is
            // empty.
            while((got = tavo_stream_buffer_receive(cli->rx_buffer, data, sizeof data, 0)) > 0) {
                for(size_t i = 0; i < got; i++) radio_test_cli_take_byte(cli, data[i]);
            }
        }
        // Checked after the receive branch, so when both flags arrive together the buffered
        // replies are still parsed before the thread ends.
        if(flags & radio_test_cli_flag_stop) break;
    }
    TAVO_LOG_I(cli->config->tag, "Stop");
    return 0;
}

// Edge-triggered: everything that arrived goes now, in pieces.
void radio_test_cli_data_from_pipe(PipeSide* pipe, void* context) {
    RadioTestCli* cli = static_cast<RadioTestCli*>(context);
    char piece[radio_test_cli_pipe_piece];
    size_t available;
    while((available = pipe_bytes_available(pipe)) > 0) {
        const size_t n = pipe_receive(pipe, piece, std::min(available, sizeof piece));
        const size_t sent = tavo_stream_buffer_send(cli->rx_buffer, piece, n, radio_test_cli_rx_wait_ms);
        if(sent < n) TAVO_LOG_W(cli->config->tag, "Worker not reading, %u bytes dropped", unsigned(n - sent));
        tavo_thread_flags_set(tavo_thread_get_id(cli->thread), radio_test_cli_flag_rx_data);
        // Ends the loop if the pipe reports bytes but hands none over; otherwise it would spin
        // here.
        if(n == 0) break;
    }
}

int32_t radio_test_cli_thread_event_loop_callback(void* context) {
    RadioTestCli* cli = static_cast<RadioTestCli*>(context);
    cli->event_loop = tavo_event_loop_alloc();
    PipeSideBundle pipe = pipe_alloc(radio_test_cli_buffer_size, 1);
    cli->own_pipe = pipe.alices_side;
    cli->shell_pipe = pipe.bobs_side;
    CliIntercom* cli_intercom = static_cast<CliIntercom*>(tavo_record_open(RECORD_CLI_INTERCOM));
    const CliIntercomSpawnStatus status = cli_intercom_spawn(cli_intercom, cli->shell_pipe);
    cli->attached = status == CliIntercomSpawnStatusOk;
    if(!cli->attached) {
        TAVO_LOG_E(cli->config->tag, "Coprocessor shell not reachable: %d", int(status));
        // Nobody reads the shell side: freeing it makes every later write fail instead of
        // filling the pipe.
        pipe_free(cli->shell_pipe);
        cli->shell_pipe = nullptr;
        // Releases anyone in radio_test_cli_wait_started at once; attached is false, so that call
        // returns false without sitting out its time-out.
        tavo_semaphore_release(cli->started);
    }
    // Done after a failed attach as well, so the loop runs and is stopped the same way in both
    // cases.
    pipe_attach_to_event_loop(cli->own_pipe, cli->event_loop);
    pipe_set_callback_context(cli->own_pipe, cli);
    pipe_set_data_arrived_callback(cli->own_pipe, radio_test_cli_data_from_pipe, TavoEventLoopEventFlagEdge);
    TAVO_LOG_D(cli->config->tag, "Start event loop");
    // From here the allocating thread may go on: event_loop, own_pipe and attached all have their
    // values by now.
    tavo_semaphore_release(cli->loop_ready);
    tavo_event_loop_run(cli->event_loop);

    TAVO_LOG_D(cli->config->tag, "Stopping event loop");
    // The callback and the loop attachment go before the pipe side is freed, and the loop itself
    // is freed only once nothing is attached to it.
    pipe_set_data_arrived_callback(cli->own_pipe, nullptr, TavoEventLoopEventFlagEdge);
    pipe_detach_from_event_loop(cli->own_pipe);
    pipe_free(cli->own_pipe);
    cli->own_pipe = nullptr;
    // Still set only if the spawn succeeded, so the join is paired with a real session. The
    // shell's side is freed after the join, when the session has finished with it.
    if(cli->shell_pipe) {
        cli_intercom_join(cli_intercom);
        pipe_free(cli->shell_pipe);
        cli->shell_pipe = nullptr;
    }
    tavo_event_loop_free(cli->event_loop);
    cli->event_loop = nullptr;
    tavo_record_close(RECORD_CLI_INTERCOM);
    TAVO_LOG_D(cli->config->tag, "Stop event loop");
    return 0;
}

} // namespace

RadioTestCli* radio_test_cli_alloc(const RadioTestCliConfig* config, void* app) {
    tavo_check(config && app);
    // The zeroed memory is the starting state: empty line, no overflow mark, all counters at 0,
    // not attached.
    RadioTestCli* cli = static_cast<RadioTestCli*>(calloc(1, sizeof(RadioTestCli)));
    cli->config = config;
    cli->app_handle = app;
    cli->rx_buffer = tavo_stream_buffer_alloc(radio_test_cli_buffer_size, 1);
    cli->stats_lock = tavo_mutex_alloc(TavoMutexTypeNormal);
    cli->started = tavo_semaphore_alloc(1, 0);
    cli->loop_ready = tavo_semaphore_alloc(1, 0);
    cli->thread = tavo_thread_alloc_ex(config->worker_name, radio_test_cli_stack, radio_test_cli_worker_thread, cli);
    // The worker must exist before the loop thread starts, because the pipe callback sends flags
    // to cli->thread.
    tavo_thread_start(cli->thread);
    cli->thread_event_loop =
        tavo_thread_alloc_ex(config->loop_name, radio_test_cli_stack, radio_test_cli_thread_event_loop_callback, cli);
    tavo_thread_start(cli->thread_event_loop);
    // The attach is bounded by the shell bridge's own time-outs.
    tavo_check(tavo_semaphore_acquire(cli->loop_ready, TavoWaitForever) == TavoStatusOk);
    return cli;
}

void radio_test_cli_free(RadioTestCli* cli) {
    tavo_check(cli);
    // The loop thread goes first: its pipe callback wakes the worker.
    tavo_event_loop_stop(cli->event_loop);
    tavo_thread_join(cli->thread_event_loop);
    tavo_thread_free(cli->thread_event_loop);
    // With the loop thread joined, no more data can arrive. The buffer, lock and semaphores are
    // freed only after the worker, their last user here, has ended too.
    tavo_thread_flags_set(tavo_thread_get_id(cli->thread), radio_test_cli_flag_stop);
    tavo_thread_join(cli->thread);
    tavo_thread_free(cli->thread);
    tavo_stream_buffer_free(cli->rx_buffer);
    tavo_mutex_free(cli->stats_lock);
    tavo_semaphore_free(cli->started);
    tavo_semaphore_free(cli->loop_ready);
    free(cli);
}

// Requires non-empty text. Checking the room first avoids sending half a command; text longer than
// the pipe's 1024 bytes is therefore refused even when the pipe is empty.
bool radio_test_cli_data_tx(RadioTestCli* cli, const char* text) {
    tavo_check(cli && text);
    const size_t length = strlen(text);
    tavo_check(length > 0);
    TAVO_LOG_D(cli->config->tag, "%s", text);
    // The application thread is the only writer, so the room seen here stays.
    const bool room = cli->attached && pipe_state(cli->own_pipe) == PipeStateOpen &&
                      pipe_spaces_available(cli->own_pipe) >= length;
    if(!room || pipe_send(cli->own_pipe, text, length) != length) {
        TAVO_LOG_E(cli->config->tag, "Command not sent: the coprocessor's shell does not take it");
        return false;
    }
    return true;
}

bool radio_test_cli_send_word(RadioTestCli* cli, const char* word) {
    tavo_check(word);
    // Holds a word of 29 characters with its line end and terminator: 29 + 2 + 1 = 32.
    char line[32];
    snprintf(line, sizeof line, "%s\r\n", word);
    return radio_test_cli_data_tx(cli, line);
}

bool radio_test_cli_start_program(RadioTestCli* cli, const char* program, uint32_t timeout_ms) {
    return radio_test_cli_send_word(cli, program) && radio_test_cli_wait_started(cli, timeout_ms);
}

bool radio_test_cli_wait_started(RadioTestCli* cli, uint32_t timeout_ms) {
    tavo_check(cli);
    if(tavo_semaphore_acquire(cli->started, timeout_ms) != TavoStatusOk) return false;
    // Given back so that the semaphore acts as a latch: once the program has started, later waits
    // succeed immediately.
    tavo_semaphore_release(cli->started);
    return cli->attached;
}

// Clears start_app along with the other counters, but leaves the started semaphore as it is.
void radio_test_cli_reset_stats(RadioTestCli* cli) {
    tavo_check(cli);
    tavo_check(tavo_mutex_acquire(cli->stats_lock, TavoWaitForever) == TavoStatusOk);
    cli->stats = {};
    tavo_check(tavo_mutex_release(cli->stats_lock) == TavoStatusOk);
}

RadioTestCliStats radio_test_cli_get_stats(RadioTestCli* cli) {
    tavo_check(cli);
    tavo_check(tavo_mutex_acquire(cli->stats_lock, TavoWaitForever) == TavoStatusOk);
    // Copied as a whole under the lock, so the five values belong to the same moment and not to
    // two different reply lines.
    const RadioTestCliStats stats = cli->stats;
    tavo_check(tavo_mutex_release(cli->stats_lock) == TavoStatusOk);
    return stats;
}

// Here the update callback runs on the caller's thread, whereas reply lines trigger it on the
// worker, so it has to cope with both.
void radio_test_cli_show_stats(RadioTestCli* cli) {
    const RadioTestCliStats stats = radio_test_cli_get_stats(cli);
    cli->config->update(cli->app_handle, stats.value[RadioTestCliStatsTxDones], stats.value[RadioTestCliStatsCrcFailCnt],
                        stats.value[RadioTestCliStatsCrcPassCnt], stats.value[RadioTestCliStatsRssi]);
}
