// The card behind SDMMC1: its command state machine, registers and image.
#pragma once

#include "sim/mcu/sdmmc.hpp"

#include <array>
#include <vector>

namespace sim::mcu {

struct CardAnswer {
    bool answered = false;
    std::array<uint32_t, 4> response{}; // RESP1..RESP4; short answers use RESP1
    enum class Data { None, Register, ReadBlocks, WriteBlocks } data = Data::None;
    std::vector<uint8_t> bytes;         // Register: the bytes the card sends, in bus order
    uint64_t block = 0;                 // Read/WriteBlocks: first block
    bool multiple = false;              // ends with CMD12
};

class Card {
public:
    ~Card();
    bool open(const std::string& path, uint64_t bytes, std::string* error);
    void close();
    uint64_t blocks() const { return blocks_; }
    void set_type(CardType type) { type_ = type; power_up(); }
    CardType type() const { return type_; }
    // A card in the slot with its image open; an empty slot hears nothing on the bus.
    bool present() const { return type_ != CardType::None && fd_ >= 0; }
    void power_up();
    CardAnswer command(uint32_t index, uint32_t argument);
    // Data phase of a block command: moves whole blocks; the card then leaves the data state
    // (single block) or waits for CMD12.
    bool read(uint64_t block, uint8_t* out, uint32_t count);
    bool write(uint64_t block, const uint8_t* data, uint32_t count);
    void data_done(bool multiple);
    // The bus the card was switched to: width in bits, double data rate, and the highest bus
    // clock its speed mode (or the identification phase) allows.
    struct Bus {
        uint32_t width;
        bool ddr;
        uint32_t max_hz;
    };
    Bus bus() const;
    std::vector<CardCommand> log;

private:
    enum State : uint32_t { Idle, Ready, Ident, Stby, Tran, Data, Rcv, Prg };
    uint32_t status();
    uint32_t r1(uint32_t errors = 0);
    bool high_capacity() const { return type_ == CardType::Emmc || type_ == CardType::Sdhc; }
    bool sd() const { return type_ == CardType::Sdhc || type_ == CardType::Sdsc; }
    void build_registers();
    CardAnswer addressed(uint32_t index, uint32_t argument);
    CardAnswer block_command(uint32_t index, uint32_t argument);

    CardType type_ = CardType::Emmc;
    int fd_ = -1;
    uint64_t blocks_ = 0;
    State state_ = Idle;
    bool app_ = false;
    uint32_t rca_ = 0;
    uint32_t block_len_ = 512;
    uint32_t ocr_polls_ = 0;
    uint32_t sd_width_ = 1;
    std::array<uint32_t, 4> cid_{};
    std::array<uint32_t, 4> csd_{};
    std::array<uint8_t, 512> ext_csd_{};
};

}  // namespace sim::mcu
