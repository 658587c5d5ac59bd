// The PD sink's protocol core over a recording PHY: each row is one message from the source
// (or a local event) and what the sink must send and report in answer, as USB PD 3.0 frames
// them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "power_usb_pd.h"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_thread.h"

namespace {

struct Sent {
    uint16_t header;
    std::vector<uint32_t> objects;
};

struct FakePhy {
    PowerUsbPd* pd = nullptr;
    uint8_t cc1 = 0;
    uint8_t cc2 = 0;
    uint8_t line = 0xFF;
    bool detectors = true;
    int hard_resets = 0;
    int passive = 0;
    std::vector<Sent> sent;
    std::vector<std::pair<uint32_t, uint32_t>> reports;
};

FakePhy phy;

const PowerUsbPdPhy fake_phy = {
    [](void*, PowerUsbPd*, uint8_t* cc1, uint8_t* cc2) {
        *cc1 = phy.cc1;
        *cc2 = phy.cc2;
    },
    [](void*, uint8_t line) { phy.line = line; },
    [](void*, bool enable) { phy.detectors = enable; },
    [](void*) { phy.hard_resets++; },
    [](void*) { phy.passive++; },
    [](void*, const uint8_t* data, uint32_t size) {
        Sent s{uint16_t(data[0] | data[1] << 8), {}};
        for(uint32_t i = 2; i + 4 <= size; i += 4) {
            uint32_t o;
            memcpy(&o, data + i, 4);
            s.objects.push_back(o);
        }
        phy.sent.push_back(s);
        power_usb_pd_isr_tx_done(phy.pd);  // sent at once
    },
};

TavoMessageQueue* queue = nullptr;

// Runs every queued event, as the service's loop would.
void drain() {
    PdMessage m;
    while(tavo_message_queue_get(queue, &m, 0) == TavoStatusOk) power_usb_pd_handle(phy.pd, &m);
}

// A source message as the PHY would deliver it: Source/DFP, revision `rev`, message id `id`.
uint16_t source_header(uint8_t type, uint32_t objects, uint8_t id = 0, uint8_t rev = 2) {
    return uint16_t(type | 1U << 5 | rev << 6 | 1U << 8 | id << 9 | objects << 12);
}

// Delivers the bytes through the interrupt path; returns the GoodCRC header the PHY must send
// (0 for none).
uint16_t deliver(uint16_t header, const std::vector<uint32_t>& objects, int size = -1) {
    std::vector<uint8_t> bytes = {uint8_t(header), uint8_t(header >> 8)};
    for(uint32_t o : objects) {
        for(int b = 0; b < 4; b++) bytes.push_back(uint8_t(o >> (8 * b)));
    }
    if(size >= 0) bytes.resize(size_t(size));
    uint8_t crc[2] = {};
    bool need = power_usb_pd_isr_rx(phy.pd, PdOrderedSetSop, bytes.data(), uint32_t(bytes.size()), crc);
    drain();
    return need ? uint16_t(crc[0] | crc[1] << 8) : 0;
}

void boot_engine(uint8_t cc1, uint8_t cc2) {
    phy = FakePhy{};
    phy.cc1 = cc1;
    phy.cc2 = cc2;
    phy.pd = power_usb_pd_alloc_with_phy(&queue, &fake_phy, nullptr);
    power_usb_pd_set_update_callback(
        phy.pd, [](uint32_t v, uint32_t i, void*) { phy.reports.emplace_back(v, i); }, nullptr);
    power_usb_pd_start(phy.pd);
    drain();
}

constexpr uint32_t pdo_5v_3a = 0x0A01912CU;
constexpr uint32_t pdo_9v_3a = 0x0002D12CU;
constexpr uint32_t pdo_5v_5a = 0x000191F4U;     // 500 x 10 mA
constexpr uint32_t pdo_pps_3v3_11v = 0xC0DC213CU; // 3.3-11 V, 3 A
constexpr uint32_t pdo_battery = 0x4B21912CU;
constexpr uint32_t pdo_variable = 0x8B21912CU;

uint8_t type_of(uint16_t header) { return header & 0x1FU; }
uint8_t id_of(uint16_t header) { return (header >> 9) & 7U; }

TEST(PdCoreTest, NegotiatesFiveThenNineVoltsMessageByMessage) {
    tavotest::run([] {
        boot_engine(PdCClineLevel3000ma, 0);
        EXPECT_EQ(phy.line, 1);
        EXPECT_EQ(phy.hard_resets, 1);  // the source starts over
        EXPECT_FALSE(phy.detectors);     // the poll samples the lines from now on
        ASSERT_EQ(phy.reports.size(), 1U);
        EXPECT_EQ(phy.reports[0], std::make_pair(5000U, 3000U));

        struct Row {
            uint8_t type;
            std::vector<uint32_t> objects;
            uint16_t goodcrc;          // what the interrupt answers
            int sent_type;             // what the core sends, -1 none
            std::vector<uint32_t> sent_objects;
            uint8_t sent_id;
        };
        const std::vector<Row> rows = {
            // Capabilities: GoodCRC with the source's id, then a Request for PDO 1 at 3 A.
            {1, {pdo_5v_3a, pdo_9v_3a}, 0x0081, 2, {0x1304B12CU}, 0},
            // GoodCRC for the Request: nothing sent, our id moves on.
            {1, {}, 0, -1, {}, 0},
            {3, {}, 0x0081, -1, {}, 0},   // Accept
            {6, {}, 0x0081, -1, {}, 0},   // PS_RDY: reported
            {8, {}, 0x0081, 4, {0x0401912CU, 0x0402D12CU}, 1},  // Get_Sink_Cap
            {13, {}, 0x0081, 16, {}, 1},  // Soft_Reset: Not_Supported (the sink did not get GoodCRC yet)
            {4, {}, 0x0081, 16, {}, 1},   // Reject from the source: Not_Supported too
        };
        for(size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE(i);
            const Row& r = rows[i];
            const size_t before = phy.sent.size();
            const uint16_t header = r.type == 1 && r.objects.empty() ? uint16_t(1 | 1U << 5 | 2U << 6 | 1U << 8)
                                                                      : source_header(r.type, uint32_t(r.objects.size()));
            EXPECT_EQ(deliver(header, r.objects), r.goodcrc);
            if(r.sent_type < 0) {
                EXPECT_EQ(phy.sent.size(), before);
                continue;
            }
            ASSERT_EQ(phy.sent.size(), before + 1);
            const Sent& s = phy.sent.back();
            EXPECT_EQ(type_of(s.header), r.sent_type);
            EXPECT_EQ(s.header & 0x1E0U, 2U << 6);  // Sink, UFP, revision 3.0
            EXPECT_EQ(id_of(s.header), r.sent_id);
            EXPECT_EQ(s.objects, r.sent_objects);
        }
        ASSERT_EQ(phy.reports.size(), 2U);
        EXPECT_EQ(phy.reports[1], std::make_pair(5000U, 3000U));

        PowerUsbPdCapability caps;
        power_usb_pd_get_capabilities(phy.pd, &caps);
        EXPECT_EQ(caps.cap_number, 2);
        EXPECT_EQ(caps.cap_id_current, 1);
        EXPECT_EQ(caps.cap[1].voltage_max, 9000U);

        // The service asks for 9 V: PDO 2 at its 3 A.
        power_usb_pd_request_power(phy.pd, 9000, 0);
        drain();
        EXPECT_EQ(phy.sent.back().objects, std::vector<uint32_t>{0x2304B12CU});
        deliver(source_header(3, 0, 2), {});
        deliver(source_header(6, 0, 3), {});
        EXPECT_EQ(phy.reports.back(), std::make_pair(9000U, 3000U));
        power_usb_pd_get_capabilities(phy.pd, &caps);
        EXPECT_EQ(caps.cap_id_current, 2);
    });
}

struct CapsCase {
    const char* name;
    std::vector<uint32_t> pdos;
    uint8_t stored;
    uint32_t first_current;
    bool requested;
};

TEST(PdCoreTest, CapabilityParsingKeepsFixedAndPpsOnly) {
    const std::vector<CapsCase> cases = {
        {"fixed 5 A is capped", {pdo_5v_5a}, 1, 3000, true},
        {"battery only", {pdo_battery, pdo_battery}, 0, 0, false},
        {"variable and battery skipped", {pdo_variable, pdo_5v_3a, pdo_battery}, 1, 3000, true},
        {"pps", {pdo_5v_3a, pdo_pps_3v3_11v}, 2, 3000, true},
        {"seven objects", {pdo_5v_3a, pdo_9v_3a, pdo_5v_3a, pdo_9v_3a, pdo_5v_3a, pdo_9v_3a, pdo_battery}, 6, 3000, true},
    };
    tavotest::run([&cases] {
        for(const CapsCase& c : cases) {
            SCOPED_TRACE(c.name);
            boot_engine(0, PdCClineLevel1500ma);
            EXPECT_EQ(phy.line, 2);
            deliver(source_header(1, uint32_t(c.pdos.size())), c.pdos);
            PowerUsbPdCapability caps;
            power_usb_pd_get_capabilities(phy.pd, &caps);
            EXPECT_EQ(caps.cap_number, c.stored);
            if(c.stored) {
                EXPECT_EQ(caps.cap[0].current_max, c.first_current);
            }
            EXPECT_EQ(!phy.sent.empty(), c.requested);
        }
    });
}

TEST(PdCoreTest, PpsRequestAndKeepAlive) {
    tavotest::run([] {
        boot_engine(PdCClineLevel3000ma, 0);
        deliver(source_header(1, 2), {pdo_5v_3a, pdo_pps_3v3_11v});
        deliver(source_header(3, 0, 1), {});
        deliver(source_header(6, 0, 2), {});
        power_usb_pd_request_power(phy.pd, 9000, 0);
        drain();
        // PDO 2, 9000 / 20 mV in bits 20..9, 3000 / 50 mA in bits 6..0.
        const uint32_t rdo = 2U << 28 | 3U << 24 | 450U << 9 | 60U;
        EXPECT_EQ(phy.sent.back().objects, std::vector<uint32_t>{rdo});
        deliver(source_header(3, 0, 3), {});
        deliver(source_header(6, 0, 4), {});
        const size_t reports = phy.reports.size();
        EXPECT_EQ(phy.reports.back(), std::make_pair(9000U, 3000U));
        // The keep-alive timer repeats the Request; its PS_RDY reports nothing new.
        for(int i = 0; i < 101; i++) {
            tavo_delay_ms(100);
            drain();
        }
        EXPECT_EQ(phy.sent.back().objects, std::vector<uint32_t>{rdo});
        deliver(source_header(3, 0, 5), {});
        deliver(source_header(6, 0, 6), {});
        EXPECT_EQ(phy.reports.size(), reports);
    });
}

// The interrupt may fill the queue that only the service thread empties: the engine's own
// events then never wait on it; they run after the next queued event, with a log line.
TEST(PdCoreTest, OwnEventsNeverWaitOnAFullQueue) {
    tavotest::run([] {
        tavotest::LogCapture log;
        boot_engine(PdCClineLevel3000ma, 0);
        deliver(source_header(1, 2), {pdo_5v_3a, pdo_9v_3a});
        deliver(source_header(3, 0, 1), {});
        deliver(source_header(6, 0, 2), {});
        for(int i = 0; i < 16; i++) power_usb_pd_isr_rx_error(phy.pd);
        static bool returned;
        returned = false;
        tavotest::spawn("Poster", TavoThreadPriorityNormal, [] {
            power_usb_pd_request_power(phy.pd, 9000, 0);
            returned = true;
        });
        tavo_delay_ms(600);  // the CC poll is due as well
        EXPECT_TRUE(returned);
        phy.detectors = false;
        drain();
        EXPECT_EQ(phy.sent.back().objects, std::vector<uint32_t>{0x2304B12CU});
        EXPECT_TRUE(phy.detectors);
        EXPECT_NE(log.text.find("Queue full, event 6 deferred"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find("Queue full, event 4 deferred"), std::string::npos);
    });
}

struct HostileCase {
    const char* name;
    uint16_t header;
    std::vector<uint32_t> objects;
    int size;  // bytes delivered, -1 all
    int sent_type;
};

TEST(PdCoreTest, HostileMessagesNeitherCrashNorProgram) {
    const std::vector<HostileCase> cases = {
        {"seven objects claimed, one sent", source_header(1, 7), {pdo_5v_3a}, 6, -1},
        {"a single byte", source_header(1, 1), {pdo_5v_3a}, 1, -1},
        {"header only for data", source_header(1, 1), {}, 2, -1},
        {"from a sink", uint16_t(1 | 1U << 12 | 2U << 6), {pdo_5v_3a}, -1, -1},
        {"extended", uint16_t(source_header(1, 1) | 0x8000U), {0x00000000U}, -1, 16},
        {"unknown data", source_header(6, 1), {0x12345678U}, -1, 16},
        {"object position past the list", source_header(1, 1), {0xFFFFFFFFU}, -1, -1},
    };
    tavotest::run([&cases] {
        for(const HostileCase& c : cases) {
            SCOPED_TRACE(c.name);
            boot_engine(PdCClineLevel3000ma, 0);
            deliver(c.header, c.objects, c.size);
            if(c.sent_type < 0) {
                EXPECT_TRUE(phy.sent.empty());
            } else {
                ASSERT_EQ(phy.sent.size(), 1U);
                EXPECT_EQ(type_of(phy.sent[0].header), c.sent_type);
            }
            PowerUsbPdCapability caps;
            power_usb_pd_get_capabilities(phy.pd, &caps);
            EXPECT_EQ(caps.cap_number, 0);
        }
    });
}

TEST(PdCoreTest, OlderRevisionGetsRejectForUnsupported) {
    tavotest::run([] {
        boot_engine(PdCClineLevel3000ma, 0);
        EXPECT_EQ(deliver(source_header(13, 0, 5, 1), {}), 0x0A41);  // GoodCRC revision 2.0, id 5
        ASSERT_EQ(phy.sent.size(), 1U);
        EXPECT_EQ(type_of(phy.sent[0].header), 4);
        EXPECT_EQ((phy.sent[0].header >> 6) & 3U, 1U);
    });
}

TEST(PdCoreTest, ThreeHardResetsFallBackUntilTheLineChanges) {
    tavotest::run([] {
        boot_engine(PdCClineLevel3000ma, 0);
        deliver(source_header(1, 2), {pdo_5v_3a, pdo_9v_3a});
        for(int i = 0; i < 3; i++) {
            power_usb_pd_isr_hard_reset(phy.pd);
            drain();
        }
        EXPECT_EQ(phy.passive, 1);
        EXPECT_EQ(phy.reports.back(), std::make_pair(5000U, 3000U));
        PowerUsbPdCapability caps;
        power_usb_pd_get_capabilities(phy.pd, &caps);
        EXPECT_EQ(caps.cap_number, 0);
        EXPECT_EQ(caps.cap_id_current, 0);

        // Unplugged: 5 V at 500 mA, receiver off.
        power_usb_pd_isr_cc_event(phy.pd, 0, 0);
        drain();
        EXPECT_EQ(phy.line, 0);
        EXPECT_EQ(phy.reports.back(), std::make_pair(5000U, 500U));
        // Messages without a line are ignored.
        const size_t sent = phy.sent.size();
        deliver(source_header(1, 1), {pdo_5v_3a});
        EXPECT_EQ(phy.sent.size(), sent);
    });
}

} // namespace
