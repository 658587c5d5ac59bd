// The shell bridge against the coprocessor model's shell: a session over a local pipe, output
// in pieces the pipe can take, and both ways of ending it releasing a waiting join.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cli_intercom.h"
#include "key_events.hpp"
#include "link_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

int cli_registry;  // the command registry's record, which the bridge only opens

// The test keeps alices_side as the terminal and hands bobs_side to the bridge. The reader lambda
// captures this, so a Session has to stay where it was built for as long as the reader runs.
struct Session {
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    CliIntercom* cli = static_cast<CliIntercom*>(tavo_record_open(RECORD_CLI_INTERCOM));
    std::vector<std::string> pieces;  // as the bridge wrote them into the pipe
    TavoThread* reader = nullptr;

    // Joins the pieces, so a search also finds text that the bridge split between two writes.
    std::string text() const {
        std::string all;
        for(const std::string& p : pieces) all += p;
        return all;
    }
    // A reader above the bridge's priority takes each piece as soon as it is written.
    void read() {
        // The blocking receive of one byte wakes on a write, and the rest is then taken without
        // waiting, so one entry in pieces stands for one write. At a lower priority, several
        // writes could gather first and merge into one entry. The loop ends when the pipe no
        // longer delivers a byte.
        reader = tavotest::spawn("reader", TavoThreadPriorityHigh, [this] {
            char buffer[1024];
            while(pipe_receive(pipe.alices_side, buffer, 1) == 1) {
                const size_t more = pipe_bytes_available(pipe.alices_side);
                pipe_receive(pipe.alices_side, buffer + 1, more);
                pieces.emplace_back(buffer, more + 1);
            }
        });
    }
    bool wait_text(const std::string& wanted, uint32_t max_ms) {
        // Looks before the first delay and once more at max_ms: a limit of 500 gives 51 looks, 10
        // ms apart.
        for(uint32_t t = 0; t <= max_ms; t += 10) {
            if(text().find(wanted) != std::string::npos) return true;
            tavo_delay_ms(10);
        }
        return false;
    }
    void type(const std::string& line) { pipe_send(pipe.alices_side, line.data(), line.size()); }
};

// The "cli" record has to exist before the services start, because the bridge opens it. The 200 ms
// after the sync let the link's quiet time pass, so body starts on a link that already carries
// frames.
void run_cli(const std::function<void()>& body, bool input = false) {
    linktest::run(
        [&body] {
            ASSERT_TRUE(linktest::wait_synced(3000));
            tavo_delay_ms(200);
            body();
        },
        {.input = input, .cli_intercom = true, .before_link = [] { tavo_record_create("cli", &cli_registry); }});
}

// A thread waiting in join; `done` turns true once it returned.
TavoThread* joiner(CliIntercom* cli, std::atomic<bool>* done) {
    // The caller owns the returned thread and has to join and free it; done has to outlive it.
    return tavotest::spawn("joiner", TavoThreadPriorityNormal, [cli, done] {
        cli_intercom_join(cli);
        *done = true;
    });
}

TEST(CliIntercom, SessionShowsPromptEchoAndDeviceInfoInPiecesThenExitEndsIt) {
    run_cli([] {
        Session s;
        s.read();
        ASSERT_EQ(cli_intercom_spawn(s.cli, s.pipe.bobs_side), CliIntercomSpawnStatusOk);
        ASSERT_TRUE(s.wait_text("\r\n917>: ", 500));
        // A second pipe, offered while the first session runs, has to be refused without
        // disturbing that session.
        PipeSideBundle other = pipe_alloc(64, 1);
        EXPECT_EQ(cli_intercom_spawn(s.cli, other.bobs_side), CliIntercomSpawnStatusChannelTaken);
        s.type("device_info\r");
        ASSERT_TRUE(s.wait_text("Boots", 500)) << s.text();
        EXPECT_NE(s.text().find("device_info\r\n"), std::string::npos);
        EXPECT_NE(s.text().find("SiWG917"), std::string::npos);
        size_t largest = 0;
        // Because the reader empties the pipe after each write, the longest entry is the longest
        // single write of the bridge.
        for(const std::string& p : s.pieces) largest = std::max(largest, p.size());
        EXPECT_LE(largest, 126U);

        std::atomic<bool> joined = false;
        TavoThread* waiting = joiner(s.cli, &joined);
        // Gives the joiner time to reach its join, so that false below means it is blocked there,
        // not that it has yet to run.
        tavo_delay_ms(50);
        EXPECT_FALSE(joined);
        s.type("exit\r");
        tavo_delay_ms(100);
        EXPECT_TRUE(joined);
        EXPECT_NE(linktest::radio("radio status").find("shell=0"), std::string::npos);
        tavo_thread_join(waiting);
        tavo_thread_free(waiting);
        pipe_free(other.alices_side);
        pipe_free(other.bobs_side);
    });
}

TEST(CliIntercom, LocalCloseSendsDisconnectAndReleasesJoin) {
    run_cli([] {
        // No reader here: it would be blocked on alices_side, the end this test frees in
        // mid-session.
        Session s;
        ASSERT_EQ(cli_intercom_spawn(s.cli, s.pipe.bobs_side), CliIntercomSpawnStatusOk);
        tavo_delay_ms(50);
        EXPECT_NE(linktest::radio("radio status").find("shell=1"), std::string::npos);
        std::atomic<bool> joined = false;
        TavoThread* waiting = joiner(s.cli, &joined);
        tavo_delay_ms(50);
        // Only the test's end goes away. The bridge has to notice that by itself, tell the
        // coprocessor (shell=0) and let the joiner go.
        pipe_free(s.pipe.alices_side);
        tavo_delay_ms(100);
        EXPECT_TRUE(joined);
        EXPECT_NE(linktest::radio("radio status").find("shell=0"), std::string::npos);
        tavo_thread_join(waiting);
        tavo_thread_free(waiting);
        // Joining without a session returns at once.
        cli_intercom_join(s.cli);
    });
}

TEST(CliIntercom, LongInputLeavesInMessagesOfAtMost63) {
    run_cli([] {
        Session s;
        s.read();
        ASSERT_EQ(cli_intercom_spawn(s.cli, s.pipe.bobs_side), CliIntercomSpawnStatusOk);
        ASSERT_TRUE(s.wait_text("917>: ", 500));
        // The model counts frames from its start, so the ones that opened the session are
        // subtracted.
        const unsigned before = linktest::model_frames();
        s.type(std::string(200, 'x'));
        tavo_delay_ms(100);
        EXPECT_EQ(linktest::model_frames() - before, 4U);  // 63, 63, 63 and 11 bytes
    });
}

TEST(CliIntercom, AReaderThatStopsReadingCannotFreezeTheKeys) {
    // Needs the input service as well, since the key has to travel over the same link as the shell
    // output that gets stuck.
    run_cli(
        [] {
            tavotest::LogCapture log;
            linktest::Events events;
            PipeSideBundle pipe = pipe_alloc(64, 1);
            CliIntercom* cli = static_cast<CliIntercom*>(tavo_record_open(RECORD_CLI_INTERCOM));
            ASSERT_EQ(cli_intercom_spawn(cli, pipe.bobs_side), CliIntercomSpawnStatusOk);
            const std::string line = "device_info\r";
            // Four lines of 12 bytes are 48, which fit the 64-byte pipe even if the bridge has
            // taken none yet, so the test itself does not block. Nobody reads the answers, so they
            // fill the other direction.
            for(int i = 0; i < 4; i++) pipe_send(pipe.alices_side, line.data(), line.size());
            tavo_delay_ms(200);
            ASSERT_EQ(linktest::radio("key ok tap"), "ok");
            // The key may be late while the bridge still waits for room in the pipe. It only has
            // to come through within 10 s, once the output is given up.
            for(int waited = 0; waited < 10000 && events.count(InputTypeRelease) == 0; waited += 10) tavo_delay_ms(10);
            EXPECT_EQ(events.count(InputTypeRelease), 1U);
            EXPECT_NE(log.text.find("shell output dropped"), std::string::npos);
        },
        true);
}

}  // namespace
