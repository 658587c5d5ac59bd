// Serial ports on the USART models: the rate the registers produce, timing on the wire,
// auto-baud, DMA, line errors and the serial control thread's log port.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <k31_usart.h>
#include <sim/mcu/usart.hpp>

#include "tavo_fixture.hpp"
#include "tavo_base.h"
#include "tavo_hal_clock.h"
#include "tavo_hal_serial.h"
#include "tavo_hal_serial_control.h"
#include "tavo_kernel.h"
#include "tavo_log.h"

namespace {

using ::testing::ExitedWithCode;

// The model counts ports by number, while the driver takes a TavoHalSerialId.
constexpr uint32_t kUsart6 = 6;

// Both vectors grow together, so entry i of at_ns is the arrival time of entry i of data.
struct Wire {
    std::vector<uint16_t> data;
    std::vector<uint64_t> at_ns;
};

// What reaches the far end of port n.
Wire* listen(uint32_t n) {
    // The callback keeps this raw pointer, so the Wire must outlive every frame the port may still
    // deliver.
    auto* wire = new Wire;
    sim::mcu::usart_attach(n, {[wire](uint16_t d, const sim::mcu::UsartLine&) {
                                   wire->data.push_back(d);
                                   wire->at_ns.push_back(sim::now_ns());
                               },
                               nullptr});
    return wire;
}

// The board at full speed (160 MHz), as after tavo_hal_init.
void full_speed() {
    // Must run before a port is opened: the expected dividers below are all worked out from 160
    // MHz.
    tavo_hal_clock_init();
}

TEST(SerialTest, ConsoleIs230400Baud8N1) {
    tavotest::run_hal([] {
        full_speed();
        Wire* wire = listen(kUsart6);
        TavoHalSerialHandle handle = {TavoHalSerialIdUsart6, true};
        tavo_hal_serial_init(&handle, 230400);
        // 160 MHz / 230400 is 694.4, rounded to 694. Dividing back gives 230547.6, so the port
        // reports 230548 and not the rate asked for.
        EXPECT_EQ(USART6->BRR.raw(), 694U);
        EXPECT_EQ(USART6->PRESC.raw(), 0U);
        EXPECT_FALSE(USART6->CR1.raw() & USART_CR1_OVER8);
        const sim::mcu::UsartLine line = sim::mcu::usart_line(kUsart6);
        EXPECT_EQ(line.baud, 230548U);
        EXPECT_EQ(line.data_bits, 8);
        EXPECT_EQ(line.parity, 'N');
        // Stop bits are counted in halves, so 2 is one stop bit.
        EXPECT_EQ(line.stop_halves, 2);
        EXPECT_EQ(tavo_hal_serial_get_baud_rate(&handle), 230548U);

        const uint8_t text[] = {'o', 'k', '\r', '\n'};
        EXPECT_EQ(tavo_hal_serial_tx(&handle, text, sizeof text, TavoWaitForever), sizeof text);
        EXPECT_TRUE(tavo_hal_serial_tx_wait_complete(&handle, 10));
        tavo_delay_ms(1);
        ASSERT_EQ(wire->data, (std::vector<uint16_t>{'o', 'k', '\r', '\n'}));
        // Ten bit times of 694 cycles at 160 MHz per character.
        for(size_t i = 1; i < wire->at_ns.size(); i++) {
            EXPECT_EQ(wire->at_ns[i] - wire->at_ns[i - 1], 43375U);
        }
        tavo_hal_serial_deinit(&handle);
    });
}

TEST(SerialTest, DividerAndOversamplingByRate) {
    struct Row {
        uint32_t baud;
        bool over8;
        uint32_t presc;
        uint32_t brr;
        uint32_t effective;
    };
    // With 16-fold oversampling BRR is the clock over the rate, and 16 is its smallest value,
    // reached at 10 Mbaud. One baud more needs OVER8, where the divider is twice the clock over
    // the rate and the low four bits are stored shifted right by one: for 11250000, 320 MHz /
    // 11250000 rounds to 28, or 0x1C, stored as 0x16. At 10 baud the divider would pass 16 bits,
    // so prescaler code 11 divides by 256 first: 625000 / 10 is 62500.
    static const Row rows[] = {
        {10, false, 11, 62500, 10},
        {9600, false, 0, 16667, 9600},
        {230400, false, 0, 694, 230548},
        {10000000, false, 0, 16, 10000000},
        {10000001, true, 0, 0x20, 10000000},
        {11250000, true, 0, 0x16, 11428571},
        {20000000, true, 0, 0x10, 20000000},
    };
    tavotest::run_hal([] {
        full_speed();
        TavoHalSerialHandle handle = {TavoHalSerialIdUsart1, true};
        tavo_hal_serial_init(&handle, 115200);
        for(const Row& row : rows) {
            // The port stays open across the rows, so each change must also undo what the last one
            // set, such as the prescaler of the 10 baud row or OVER8.
            tavo_hal_serial_set_baud_rate(&handle, row.baud);
            EXPECT_EQ(bool(USART1->CR1.raw() & USART_CR1_OVER8), row.over8) << row.baud;
            EXPECT_EQ(USART1->PRESC.raw(), row.presc) << row.baud;
            EXPECT_EQ(USART1->BRR.raw(), row.brr) << row.baud;
            EXPECT_EQ(tavo_hal_serial_get_baud_rate(&handle), row.effective) << row.baud;
            // The model works the rate out from the registers, which checks the driver's own
            // answer against a second calculation.
            EXPECT_EQ(sim::mcu::usart_line(1).baud, row.effective) << row.baud;
        }
        // Both ends of the range are accepted and one baud beyond either is refused. The upper end
        // is 160 MHz / 8, the fastest rate OVER8 allows.
        EXPECT_TRUE(tavo_hal_serial_is_baud_rate_supported(&handle, 10));
        EXPECT_TRUE(tavo_hal_serial_is_baud_rate_supported(&handle, 20000000));
        EXPECT_FALSE(tavo_hal_serial_is_baud_rate_supported(&handle, 9));
        EXPECT_FALSE(tavo_hal_serial_is_baud_rate_supported(&handle, 20000001));
        tavo_hal_serial_deinit(&handle);
    });
}

TEST(SerialTest, AutoBaudNeedsAMatchingCharacterInTime) {
    tavotest::run_hal([] {
        full_speed();
        TavoHalSerialHandle handle = {TavoHalSerialIdUsart2, true};
        tavo_hal_serial_init(&handle, 115200);
        // An idle line: the detection never finishes, which is a failure.
        EXPECT_FALSE(tavo_hal_serial_set_auto_baud_rate(&handle, TavoHalSerialAutoBaudRateMode0x7FFrame, 20));
        // A 0x7F at 57600 baud sets the divider for that rate.
        const uint8_t sync[] = {0x7F};
        // The character is handed to the line first because the detection call blocks until it
        // succeeds, fails or times out. One frame at 57600 baud lasts about 174 us.
        sim::mcu::usart_receive(2, sync, 57600);
        EXPECT_TRUE(tavo_hal_serial_set_auto_baud_rate(&handle, TavoHalSerialAutoBaudRateMode0x7FFrame, 20));
        EXPECT_EQ(USART2->BRR.raw(), 2778U);  // 160 MHz / 57600, rounded
        // The wrong character is a detection error.
        const uint8_t wrong[] = {0x00};
        sim::mcu::usart_receive(2, wrong, 57600);
        // The same handle is used after a success, so a divider left from the earlier detection
        // must not pass for a new one.
        EXPECT_FALSE(tavo_hal_serial_set_auto_baud_rate(&handle, TavoHalSerialAutoBaudRateMode0x55Frame, 20));
        tavo_hal_serial_deinit(&handle);
    });
}

// Written by the callbacks and read by the test bodies. Neither is cleared between tests, so the
// count of 1 expected below relies on on_tx being installed by one test only.
std::atomic<int> tx_complete{0};
std::atomic<uint8_t> rx_events{0};

void on_tx(TavoHalSerialHandle*, TavoHalSerialTxEvent event, void*) {
    if(event == TavoHalSerialTxEventComplete) tx_complete++;
}

// Keeps the latest event mask only, then empties the receiver so that old bytes cannot raise the
// next event.
void on_rx(TavoHalSerialHandle* handle, uint8_t events, void*) {
    rx_events = events;
    while(tavo_hal_serial_rx_available(handle)) tavo_hal_serial_rx(handle);
}

TEST(SerialTest, DmaTransmitsTheWholeBuffer) {
    tavotest::run_hal([] {
        full_speed();
        Wire* wire = listen(1);
        TavoHalSerialHandle handle = {TavoHalSerialIdUsart1, true};
        tavo_hal_serial_init(&handle, 11250000);
        tavo_hal_serial_set_callback(&handle, on_tx, nullptr, nullptr);
        std::vector<uint8_t> frame(1024);
        // Neighbouring bytes differ by 7 and the pattern repeats only after 256 bytes, so a lost,
        // doubled or swapped byte shows up in the comparison.
        for(size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 7);
        tavo_hal_serial_dma_tx(&handle, frame.data(), frame.size());
        // At the effective 11428571 baud, 1024 frames of ten bits take about 0.9 ms, so the
        // transfer ends within this delay. The frame must stay alive until then, as the DMA reads
        // from it.
        tavo_delay_ms(2);
        EXPECT_EQ(tx_complete.load(), 1);
        ASSERT_TRUE(tavo_hal_serial_tx_wait_complete(&handle, 10));
        tavo_delay_ms(1);
        ASSERT_EQ(wire->data.size(), frame.size());
        for(size_t i = 0; i < frame.size(); i++) EXPECT_EQ(wire->data[i], frame[i]);
        tavo_hal_serial_deinit(&handle);
    });
}

// Closing in the middle of a DMA transmission stops the channel (suspend, wait, reset): nothing
// more leaves and no channel stays running.
TEST(SerialTest, CloseStopsATransmissionUnderWay) {
    tavotest::run_hal([] {
        full_speed();
        Wire* wire = listen(1);
        TavoHalSerialHandle handle = {TavoHalSerialIdUsart1, true};
        tavo_hal_serial_init(&handle, 115200);
        // The whole frame would need about 89 ms at 115200 baud, so after 2 ms only some 23 bytes
        // have left and the close falls well inside the transfer.
        static std::vector<uint8_t> frame(1024, 0x55);
        tavo_hal_serial_dma_tx(&handle, frame.data(), frame.size());
        tavo_delay_ms(2);
        tavo_hal_serial_deinit(&handle);
        // The test does not know which channel the driver took, so it looks at all of them.
        for(uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) {
            EXPECT_EQ(k31_gpdma1_channel(n)->CCR.read() & DMA_CCR_EN, 0U) << n;
        }
        const size_t sent = wire->data.size();
        EXPECT_LT(sent, frame.size());
        // A channel still running would send about 230 more bytes in this time.
        tavo_delay_ms(20);
        EXPECT_EQ(wire->data.size(), sent);
    });
}

TEST(SerialDeathTest, DmaTransmitSizeOutOfRange) {
    // Zero has nothing to send, and 65536 is one more than a 16-bit byte count can hold. Each size
    // dies in its own child process, so the second starts afresh.
    for(size_t size : {size_t(0), size_t(65536)}) {
        EXPECT_EXIT(tavotest::run_hal([size] {
                        full_speed();
                        // As large as the biggest size tried, so the length alone is at fault.
                        // Being static keeps 64 KiB off the thread's stack.
                        static uint8_t buffer[65536];
                        TavoHalSerialHandle handle = {TavoHalSerialIdUsart1, true};
                        tavo_hal_serial_init(&handle, 115200);
                        tavo_hal_serial_dma_tx(&handle, buffer, size);
                    }),
                    ExitedWithCode(3), "tavo_check failed")
            << size;
    }
}

TEST(SerialTest, LineErrorsReachTheReceiveCallback) {
    tavotest::run_hal([] {
        full_speed();
        TavoHalSerialHandle handle = {TavoHalSerialIdUsart6, true};
        tavo_hal_serial_init(&handle, 230400);
        tavo_hal_serial_set_callback(&handle, nullptr, on_rx, nullptr);
        tavo_hal_serial_async_rx_start(&handle, true);
        sim::mcu::usart_inject_error(kUsart6, sim::mcu::UsartError::Noise);
        tavo_delay_ms(1);
        // The whole mask is compared, so an error without a byte must not also report data.
        EXPECT_EQ(rx_events.load(), TavoHalSerialRxEventNoiseError);
        const uint8_t byte[] = {'x'};
        sim::mcu::usart_receive(kUsart6, byte, 0);
        tavo_delay_ms(1);
        // Equality here also shows that the noise flag was cleared and does not cling to the next
        // byte.
        EXPECT_EQ(rx_events.load(), TavoHalSerialRxEventData);
        tavo_hal_serial_deinit(&handle);
        // Closing removed the handler: the port opens again.
        tavo_hal_serial_init(&handle, 230400);
        tavo_hal_serial_async_rx_start(&handle, false);
        tavo_hal_serial_deinit(&handle);
    });
}

TEST(SerialControlTest, LogPortIsTakenAndGivenBack) {
    tavotest::run_hal([] {
        full_speed();
        Wire* wire = listen(kUsart6);
        tavo_hal_serial_control_init();
        tavo_hal_serial_control_set_logging_config(TavoHalSerialIdUsart6, 230400);
        // Builds the text from everything received since the start, so a line that is missing at
        // the end was never sent.
        auto shown = [wire] { return std::string(wire->data.begin(), wire->data.end()); };
        TAVO_LOG_I("Test", "first");
        tavo_delay_ms(5);
        EXPECT_NE(shown().find("[I][Test] \033[0mfirst\r\n"), std::string::npos);

        // While the port is held, a second acquire gets null and log lines are discarded instead
        // of queued: "hidden" does not turn up even after the release.
        TavoHalSerialHandle* port = tavo_hal_serial_control_acquire(TavoHalSerialIdUsart6);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(tavo_hal_serial_control_acquire(TavoHalSerialIdUsart6), nullptr);
        TAVO_LOG_I("Test", "hidden");
        // The holder opens the port itself. After the release logging works again without a new
        // configuration call.
        tavo_hal_serial_init(port, 230400);
        tavo_hal_serial_control_release(port);
        TAVO_LOG_I("Test", "again");
        tavo_delay_ms(5);
        EXPECT_EQ(shown().find("hidden"), std::string::npos);
        EXPECT_NE(shown().find("again\r\n"), std::string::npos);

        // TavoHalSerialIdMax names no port, which turns log output off.
        tavo_hal_serial_control_set_logging_config(TavoHalSerialIdMax, 230400);
        TAVO_LOG_I("Test", "nowhere");
        tavo_delay_ms(5);
        EXPECT_EQ(shown().find("nowhere"), std::string::npos);
    });
}

// A burst of log lines costs its threads no wait for the wire: what the console's buffer cannot
// hold is dropped whole and counted, and the count follows once the buffer has drained.
TEST(SerialControlTest, LogLinesThatDoNotFitAreDroppedWholeAndCounted) {
    constexpr int burst = 200;
    tavotest::run_hal([] {
        full_speed();
        Wire* wire = listen(kUsart6);
        tavo_hal_serial_control_init();
        tavo_hal_serial_control_set_logging_config(TavoHalSerialIdUsart6, 230400);
        const char* padding = "................................................";
        const uint64_t start = sim::now_ns();
        for(int i = 0; i < burst; i++) TAVO_LOG_I("Test", "line %03d %s", i, padding);
        // Less than the wire time of one line (ten bit times of 43 us per byte).
        EXPECT_LT(sim::now_ns() - start, 1000000U);
        // One second carries about 23000 bytes at this rate, time for the buffer to drain and the
        // drop notice to go out before the next line.
        tavo_delay_ms(1000);
        TAVO_LOG_I("Test", "after");
        tavo_delay_ms(10);

        std::vector<std::string> lines;
        const std::string shown(wire->data.begin(), wire->data.end());
        // Only text closed by a line ending counts as a line, and the search resumes past its two
        // characters.
        for(size_t at = 0, end; (end = shown.find("\r\n", at)) != std::string::npos; at = end + 2) {
            lines.push_back(shown.substr(at, end - at));
        }
        ASSERT_GE(lines.size(), 3U);
        // The last two lines are the drop notice and "after". If 120 burst lines were kept, the
        // notice would sit at index 120 and report 80, and "after" would be at 121.
        const size_t kept = lines.size() - 2;
        // Line i must carry number i, so the kept lines are the start of the burst, in order and
        // uncut.
        for(size_t i = 0; i < kept; i++) {
            char text[96];
            snprintf(text, sizeof text, "[I][Test] \033[0mline %03zu %s", i, padding);
            EXPECT_NE(lines[i].find(text), std::string::npos) << lines[i];
        }
        EXPECT_LT(kept, static_cast<size_t>(burst));
        const std::string notice = "[W][SerialControl] \033[0m" + std::to_string(burst - kept) + " log lines dropped";
        EXPECT_NE(lines[kept].find(notice), std::string::npos) << lines[kept];
        EXPECT_NE(lines[kept + 1].find("[I][Test] \033[0mafter"), std::string::npos) << lines[kept + 1];
    });
}

TEST(SerialControlDeathTest, LogRateOutOfRange) {
    EXPECT_EXIT(tavotest::run_hal([] {
                    full_speed();
                    tavo_hal_serial_control_init();
                    // The log port has a tighter limit than the driver, which accepts rates up to
                    // 20000000.
                    tavo_hal_serial_control_set_logging_config(TavoHalSerialIdUsart6, 4000001);
                }),
                ExitedWithCode(3), "tavo_check failed");
}

}  // namespace
