/* The command bridge of the radio test applications: a pipe on the coprocessor's shell, a loop
 * thread that carries the session and a worker that assembles reply lines and keeps the five
 * counters the test programs report. Called from one application thread. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RadioTestCliStatsStartApp = 0,
    RadioTestCliStatsTxDones = 1,
    RadioTestCliStatsCrcFailCnt = 2,
    RadioTestCliStatsCrcPassCnt = 3,
    RadioTestCliStatsRssi = 4,
    RadioTestCliStatsCount = 5,
} RadioTestCliStatsCmdType;

typedef struct {
    int32_t value[RadioTestCliStatsCount];
} RadioTestCliStats;

/* Status update with tx_dones, crc_fail_cnt, crc_pass_cnt and rssi; runs on the worker. */
typedef void (*RadioTestCliUpdate)(void* app, int32_t tx_dones, int32_t crc_fail_cnt, int32_t crc_pass_cnt,
                                   int32_t rssi);

typedef struct {
    const char* tag;         /* log tag of the commands sent */
    const char* worker_name; /* thread names */
    const char* loop_name;
    RadioTestCliUpdate update;
} RadioTestCliConfig;

typedef struct RadioTestCli RadioTestCli;

/* One reply line: its first word dropped, the next compared with the five keys; rssi replaces
 * its counter, the others add (saturating). True when a counter was taken. */
bool radio_test_cli_parse_msg(const char* line, RadioTestCliStats* stats);

/* Builds the bridge and attaches it to the coprocessor's shell (a failed attach leaves a bridge
 * whose commands fail and which never reports). */
RadioTestCli* radio_test_cli_alloc(const RadioTestCliConfig* config, void* app);
/* Ends the session and both threads, then frees the bridge. */
void radio_test_cli_free(RadioTestCli* cli);
/* Writes text whole or not at all: false (and an Error line) when the session is gone, the pipe
 * has no room, or nothing reads it. Never blocks. */
bool radio_test_cli_data_tx(RadioTestCli* cli, const char* text);
/* Sends one command word as a line (words longer than 29 characters are cut); as data_tx. */
bool radio_test_cli_send_word(RadioTestCli* cli, const char* word);
/* Starts the coprocessor's test program by its name and waits for its start_app, at most
 * timeout_ms; false when the name could not be sent or the program did not start. */
bool radio_test_cli_start_program(RadioTestCli* cli, const char* program, uint32_t timeout_ms);
/* Waits until a non-zero start_app arrived, at most timeout_ms; false when it did not or the
 * shell could not be reached. */
bool radio_test_cli_wait_started(RadioTestCli* cli, uint32_t timeout_ms);
void radio_test_cli_reset_stats(RadioTestCli* cli);
RadioTestCliStats radio_test_cli_get_stats(RadioTestCli* cli);
/* Calls the status update with the counters as they are. */
void radio_test_cli_show_stats(RadioTestCli* cli);

#ifdef __cplusplus
}
#endif
