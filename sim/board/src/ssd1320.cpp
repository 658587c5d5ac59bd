// Solomon SSD1320: bytes framed by chip select, commands or data by D/C; commands with their
// parameter counts; 4-bit display RAM written through the column/row window in horizontal
// addressing; the geometry commands map RAM to the panel (`OledGeometry`). While the panel is on
// (supply enabled and display on) it raises FR once per frame.
#include "models.hpp"

#include <array>

namespace sim::board {
namespace {

constexpr int kRamColumns = 80;  // column addresses: two pixels each
constexpr int kRamRows = 160;
constexpr uint64_t kFramePeriodNs = 10 * sim::kNsPerMs;
constexpr uint64_t kFrHighNs = 500 * sim::kNsPerUs;

constexpr int kMaxParams = 15;

// Parameter bytes after each command byte the controller knows; others have none.
constexpr std::array<uint8_t, 256> kParams = [] {
    std::array<uint8_t, 256> n{};
    const std::pair<uint8_t, uint8_t> known[] = {
        {0x15, 2}, {0x21, 2}, {0x22, 2}, {0x75, 2}, {0x20, 1}, {0x81, 1}, {0xA2, 1}, {0xA8, 1},
        {0xAD, 1}, {0xBC, 1}, {0xBE, kMaxParams}, {0xD3, 1}, {0xD5, 1}, {0xD8, 3}, {0xD9, 1}, {0xDA, 1},
        {0xDB, 1}, {0xFD, 1},
    };
    for (auto [command, params] : known) n[command] = params;
    return n;
}();

// A command byte and its parameters.
struct Command {
    std::array<uint8_t, 1 + kMaxParams> bytes{};
    int size = 0;
    uint8_t operator[](size_t i) const { return bytes[i]; }
};

// Segment remap, COM scan direction, display offset, start line and multiplex ratio, as the
// controller applies them while it scans: scan line k (0..mux-1) shows RAM row
// (start_line + k) mod 160 on COM (k - offset) mod 160, mirrored to COM (159 - that) in the
// remapped scan direction (0xC8); COMs no scan line reaches stay dark. The module wires the
// panel's rows top to bottom to COM40..COM119, and its left edge to the columns' far end, so
// column address 0 is the left edge with the segment remap (0xA1) on. A column address holds
// two segments' pixels, the lower-numbered segment in the low nibble (D3..D0) and the next in
// the high nibble (D7..D4); the remap mirrors the segments, so without it the panel shows the
// RAM mirrored pixel by pixel.
struct OledGeometry {
    static constexpr int kComs = 160;
    static constexpr int kFirstPanelCom = 40;

    bool segment_remap = false;
    bool com_remap = false;
    int offset = 0;
    int start_line = 0;
    int mux = kComs;

    // The geometry commands; values the data sheet calls invalid are ignored.
    void command(const Command& c) {
        switch (c[0]) {
        case 0xA0: segment_remap = false; break;
        case 0xA1: segment_remap = true; break;
        case 0xC0: com_remap = false; break;
        case 0xC8: com_remap = true; break;
        case 0xD3: if (c[1] < kComs) offset = c[1]; break;
        case 0xA2: if (c[1] < kComs) start_line = c[1]; break;
        case 0xA8: if (c[1] >= 15 && c[1] < kComs) mux = c[1] + 1; break;
        default: break;
        }
    }

    // The RAM row panel row y shows, or -1 when no scan line drives its COM.
    int ram_row(int y) const {
        int com = kFirstPanelCom + y;
        if (com_remap) com = kComs - 1 - com;
        int scan = (com + offset) % kComs;
        if (scan >= mux) return -1;
        return (start_line + scan) % kComs;
    }

    // The RAM pixel panel column x shows: column address pixel / 2, nibble pixel % 2 (1: high).
    int ram_pixel(int x) const { return segment_remap ? x : 2 * kRamColumns - 1 - x; }
};

struct Ssd1320 {
    // What went over the bus, kept only while a test asks for it: a panel that animates sends
    // 200 KB a second.
    bool recording = false;
    std::vector<std::vector<OledSegment>> transfers;
    bool selected = false;
    std::array<std::array<uint8_t, kRamColumns>, kRamRows> ram{};
    Command command;
    int expected = 0;
    int col_start = 0, col_end = kRamColumns - 1, row_start = 0, row_end = kRamRows - 1;
    int col = 0, row = 0;
    bool display_on = false;
    bool inverse = false;
    bool all_on = false;
    uint8_t contrast = 0x7F;
    OledGeometry geometry;
    sim::EventId fr = 0;
    OledStats stats;
    uint32_t data_bytes = 0;

    bool powered() { return sim::mcu::pin_level(net_pin(NetRole::OledVccEn)); }
    bool on() { return display_on && powered(); }

    // The data sheet's serial interface: MSB first, latched on the rising clock edge (modes 0, 3).
    sim::mcu::SpiBitReceiver input{"SSD1320", [](bool cpol, bool cpha) { return cpol == cpha; }};

    void select(bool cs_high) {
        selected = !cs_high;
        input.deselect();
        if (selected && recording) transfers.emplace_back();
    }

    void record(bool data, uint8_t b) {
        if (transfers.empty()) transfers.emplace_back();
        auto& t = transfers.back();
        if (t.empty() || t.back().data != data) t.push_back(OledSegment{data, {}});
        t.back().bytes.push_back(b);
    }

    void byte(uint8_t b) {
        if (!selected) return;
        bool data = sim::mcu::pin_level(net_pin(NetRole::OledDc));
        if (recording) record(data, b);
        if (data) {
            write_ram(b);
        } else {
            command_byte(b);
        }
    }

    void write_ram(uint8_t b) {
        if (++data_bytes % (kOledWidth * kOledHeight / 2) == 0) {
            stats.frames++;
            stats.frames_since_fr++;
            stats.max_frames_per_fr = std::max(stats.max_frames_per_fr, stats.frames_since_fr);
        }
        ram[size_t(row)][size_t(col)] = b;
        if (++col > col_end) {
            col = col_start;
            if (++row > row_end) row = row_start;
        }
    }

    void command_byte(uint8_t b) {
        if (expected == 0) {
            command.bytes[0] = b;
            command.size = 1;
            expected = kParams[b];
        } else {
            command.bytes[size_t(command.size++)] = b;
            expected--;
        }
        if (expected == 0) execute();
    }

    void execute() {
        const auto& c = command;
        switch (c[0]) {
        case 0x21:
            col_start = std::min<int>(c[1], kRamColumns - 1);
            col_end = std::min<int>(c[2], kRamColumns - 1);
            col = col_start;
            break;
        case 0x22:
            row_start = std::min<int>(c[1], kRamRows - 1);
            row_end = std::min<int>(c[2], kRamRows - 1);
            row = row_start;
            break;
        case 0x81: contrast = c[1]; break;
        case 0xA4: all_on = false; break;
        case 0xA5: all_on = true; break;
        case 0xA6: inverse = false; break;
        case 0xA7: inverse = true; break;
        case 0xAE: display_on = false; break;
        case 0xAF: display_on = true; break;
        default: geometry.command(c); break;
        }
        update_fr();
    }

    void update_fr() {
        if (on() && !fr) {
            fr = sim::schedule_in(kFramePeriodNs, [this] { frame(); });
        } else if (!on() && fr) {
            sim::cancel(fr);
            fr = 0;
            sim::mcu::pin_drive(net_pin(NetRole::OledFr), sim::mcu::Drive::Low);
        }
    }

    void frame() {
        fr = 0;
        if (!on()) return;
        Pin pin = net_pin(NetRole::OledFr);
        sim::mcu::pin_drive(pin, sim::mcu::Drive::High);
        stats.fr_edges++;
        stats.frames_since_fr = 0;
        sim::schedule_in(kFrHighNs, [pin] { sim::mcu::pin_drive(pin, sim::mcu::Drive::Low); });
        fr = sim::schedule_in(kFramePeriodNs, [this] { frame(); });
    }

    std::array<uint8_t, kOledWidth * kOledHeight> render() {
        std::array<uint8_t, kOledWidth * kOledHeight> out{};
        if (!on()) return out;
        for (int y = 0; y < kOledHeight; y++) {
            int row = geometry.ram_row(y);
            if (row < 0) continue;  // an unscanned COM stays dark, whatever the RAM or inversion
            for (int x = 0; x < kOledWidth; x++) {
                int pixel = geometry.ram_pixel(x);
                uint8_t b = ram[size_t(row)][size_t(pixel / 2)];
                uint8_t level = (pixel & 1) ? b >> 4 : b & 0x0F;
                if (all_on) level = 15;
                if (inverse) level = 15 - level;
                out[size_t(y * kOledWidth + x)] = uint8_t(level * 17);
            }
        }
        return out;
    }
};

Ssd1320& chip() {
    static Ssd1320* c = new Ssd1320;
    return *c;
}

}  // namespace

void oled_init() {
    sim::mcu::pin_watch(net_pin(NetRole::OledCs), [](bool high) { chip().select(high); });
    sim::mcu::pin_watch(net_pin(NetRole::OledVccEn), [](bool) { chip().update_fr(); });
    sim::mcu::pin_drive(net_pin(NetRole::OledFr), sim::mcu::Drive::Low);
    sim::mcu::spi1_attach([](const sim::mcu::SpiFrame& f) {
        chip().input.frame(f, [](uint8_t b) { chip().byte(b); });
    });
}

const std::vector<std::vector<OledSegment>>& oled_transfers() { return chip().transfers; }
void oled_clear_transfers() { chip().transfers.clear(); }
void oled_record_transfers(bool on) {
    chip().recording = on;
    if (!on) chip().transfers.clear();
}
bool oled_is_on() { return chip().on(); }
uint8_t oled_contrast() { return chip().contrast; }
OledStats oled_stats() { return chip().stats; }
std::array<uint8_t, kOledWidth * kOledHeight> oled_render() { return chip().render(); }

}  // namespace sim::board
