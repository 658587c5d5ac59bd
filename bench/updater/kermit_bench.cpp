// Image bytes per simulated second through the Kermit sender on USART2 at 921600 baud, against
// the coprocessor model's receiver, beside the line's physical limit (ten bits a character):
// what quoting, packet framing and the ACK turn-arounds leave of the line. Virtual time.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <sim/cpu.h>
#include <sim/mcu/usart.hpp>

#include "kermit.h"
#include "kermit_receiver.hpp"
#include "tavo_fixture.hpp"
#include "tavo_hal_clock.h"
#include "tavo_hal_serial.h"
#include "tavo_kernel.h"
#include "tavo_stream_buffer.h"

namespace {

// Sends a random image through the Kermit sender over the simulated serial port and works out how
// much of the line's rate is left. Outgoing packets go from bench_send() to the modelled receiver,
// whose replies reach bench_rx(); that fills the stream buffer which the loop in main() empties
// back into the sender. The callbacks share the global bench, so its image and buffer must be
// ready before reception and the transfer start.
constexpr uint32_t kBaud = 921600;
constexpr size_t kImageSize = 256 * 1024;
constexpr uint32_t kWaitMs = 3000;

struct Bench {
    std::vector<uint8_t> image;
    size_t read_at = 0;
    TavoHalSerialHandle handle = {TavoHalSerialIdUsart2, true};
    TavoStreamBuffer* rx = nullptr;
};

Bench bench;
sim::radio::KermitReceiver receiver({});

int32_t bench_read(void*, uint8_t* buffer, size_t length) {
    // Near the end the read is cut to what is left, then gives 0: with 44 bytes remaining, a
    // request for 64 returns 44 and the next returns 0.
    size_t n = std::min(length, bench.image.size() - bench.read_at);
    std::copy_n(bench.image.begin() + long(bench.read_at), n, buffer);
    bench.read_at += n;
    return int32_t(n);
}

int32_t bench_send(void*, const uint8_t* buffer, size_t length) {
    size_t sent = tavo_hal_serial_tx(&bench.handle, buffer, length, kWaitMs);
    // Waits for the line to finish sending; a timeout here reports 0 bytes even if all of them
    // were queued.
    if(!tavo_hal_serial_tx_wait_complete(&bench.handle, kWaitMs)) return 0;
    return int32_t(sent);
}

void bench_rx(TavoHalSerialHandle* handle, uint8_t event, void*) {
    if(!(event & TavoHalSerialRxEventData)) return;
    while(tavo_hal_serial_rx_available(handle)) {
        uint8_t b = tavo_hal_serial_rx(handle);
        tavo_stream_buffer_send(bench.rx, &b, 1, 0);
    }
}

}  // namespace

int main() {
    sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
    // The fixed seed gives the same bytes, and so the same amount of quoting, on each run.
    std::mt19937 rng(1);
    bench.image.resize(kImageSize);
    for(uint8_t& b : bench.image) b = uint8_t(rng());
    double simulated = 0;
    bool ok = false;
    tavotest::run_hal([&] {
        tavo_hal_clock_init();
        // The receiver at the other end of the line answers each packet as its last byte arrives.
        sim::mcu::usart_attach(2, {[](uint16_t data, const sim::mcu::UsartLine&) {
                                       std::vector<uint8_t> reply;
                                       receiver.byte(uint8_t(data), &reply);
                                       if(!reply.empty()) sim::mcu::usart_receive(2, reply, kBaud);
                                   },
                                   nullptr});
        bench.rx = tavo_stream_buffer_alloc(512, 1);
        tavo_hal_serial_init(&bench.handle, kBaud);
        tavo_hal_serial_set_callback(&bench.handle, nullptr, bench_rx, nullptr);
        tavo_hal_serial_async_rx_start(&bench.handle, false);
        const kermit_io_t io = {bench_read, bench_send};
        kermit_t* kermit = kermit_alloc(&io, nullptr);
        const uint64_t start = sim_clock_now_ns();
        ok = kermit_start(kermit, 2);
        uint8_t buffer[64];
        while(ok && kermit_is_active(kermit)) {
            size_t n = tavo_stream_buffer_receive(bench.rx, buffer, sizeof buffer, kWaitMs);
            // A wait of 3000 ms without a byte ends the loop with the sender still active, which
            // the check below turns into a failure.
            if(!n) break;
            ok = kermit_feed_serial_data(kermit, buffer, n);
        }
        ok = ok && !kermit_is_active(kermit) && receiver.file() == bench.image;
        simulated = double(sim_clock_now_ns() - start) / 1e9;
        kermit_free(kermit);
        tavo_hal_serial_async_rx_stop(&bench.handle);
        tavo_hal_serial_deinit(&bench.handle);
    });
    if(!ok || simulated <= 0) {
        fprintf(stderr, "bench_kermit: the transfer failed\n");
        return 1;
    }
    // 921600 / 10 is 92160 bytes/s. Sending the 262144 bytes in 4 simulated seconds would be 65536
    // bytes/s, a ratio of 0.711.
    const double limit = kBaud / 10.0;
    const double throughput = double(kImageSize) / simulated;
    printf("%-12s %14s %14s %8s\n", "image bytes", "bytes/s sim", "line bytes/s", "ratio");
    printf("%-12zu %14.0f %14.0f %8.3f\n", kImageSize, throughput, limit, throughput / limit);
    return 0;
}
