// The simulated card: eMMC (high capacity), SDHC or standard-capacity SD over a sparse image
// of 512-byte blocks. Its identity and registers are invented for the simulator and laid out
// at the bit positions of the SD and JEDEC eMMC standards, so the driver's decoding is real.
#include "sdmmc_card.hpp"
#include "sim/mcu/strict.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::mcu {
namespace {

// Answers the host's commands as a card would and moves 512-byte blocks to and from an image file.
// command() is the entry: it handles reset, identification and application commands itself and,
// from standby on, passes the rest to addressed(), which hands reads and writes to
// block_command(). That one only checks the request and changes state; the bytes move through
// read() or write(), and data_done() or CMD12 brings the card back to the transfer state. state_
// decides what is accepted, and nothing is answered until open() has succeeded.
constexpr uint32_t kBlock = 512;
// R1 card status bits.
constexpr uint32_t kOutOfRange = 1u << 31;
constexpr uint32_t kIllegalCommand = 1u << 22;
constexpr uint32_t kSwitchError = 1u << 7;
constexpr uint32_t kReadyForData = 1u << 8;
constexpr uint32_t kAppCmd = 1u << 5;
// OCR: power-up done, and the capacity bit (eMMC sector mode / SD CCS).
constexpr uint32_t kOcrBusyDone = 1u << 31;
constexpr uint32_t kOcrCapacity = 1u << 30;
constexpr uint32_t kPollsToReady = 3;   // a card needs a few polls to power up
// EXT_CSD fields.
constexpr size_t kExtBusWidth = 183, kExtHsTiming = 185, kExtPowerClass = 187, kExtRev = 192,
                 kExtDeviceType = 196, kExtSecCount = 212;

// Writes `value` at bits [hi:lo] of a 128-bit register held as RESP1..RESP4 (RESP1 = 127:96).
void put_bits(std::array<uint32_t, 4>& reg, unsigned hi, unsigned lo, uint64_t value) {
    // Goes bit by bit so that a field may cross a word boundary: bit 127 is bit 31 of reg[0], bit
    // 0 is bit 0 of reg[3]. Value bits beyond the field's width are dropped, and old bits inside
    // it are overwritten.
    for (unsigned bit = lo; bit <= hi; bit++, value >>= 1) {
        uint32_t& word = reg[3 - bit / 32];
        const uint32_t mask = 1u << (bit % 32);
        word = (value & 1) ? (word | mask) : (word & ~mask);
    }
}

// The first character takes the highest byte: with hi = 119, "ZS" puts Z at 119:112 and S at
// 111:104.
void put_text(std::array<uint32_t, 4>& reg, unsigned hi, const char* text, size_t n) {
    for (size_t i = 0; i < n; i++) put_bits(reg, hi - 8 * i, hi - 8 * i - 7, uint8_t(text[i]));
}

}  // namespace

Card::~Card() { close(); }

bool Card::open(const std::string& path, uint64_t bytes, std::string* error) {
    // The old descriptor has to go first: its lock would make the flock below fail when the same
    // image is opened again.
    close();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = path + ": the card image is in use";
        ::close(fd);
        return false;
    }
    struct stat st {};
    fstat(fd, &st);
    // Only an empty file is given the requested size. An existing image keeps its own, and `bytes`
    // is then ignored.
    if (st.st_size == 0 && ftruncate(fd, off_t(bytes)) != 0) {
        *error = path + ": " + strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    // Rounds down, so a partial block at the end of the image is not addressable. This must be set
    // before power_up(), which builds the capacity fields from it.
    blocks_ = uint64_t(st.st_size ? st.st_size : off_t(bytes)) / kBlock;
    power_up();
    return true;
}

void Card::close() {
    if (fd_ >= 0) ::close(fd_);  // also drops the flock
    // With no descriptor command() stays silent and a second close() does nothing; zero blocks
    // makes read() and write() refuse any transfer.
    fd_ = -1;
    blocks_ = 0;
}

// Shared by open(), set_type() and CMD0. It loses the address, bus width and speed but leaves the
// image alone, so stored data survives a reset.
void Card::power_up() {
    state_ = Idle;
    app_ = false;
    rca_ = 0;
    block_len_ = kBlock;
    ocr_polls_ = 0;
    sd_width_ = 1;
    build_registers();
}

Card::Bus Card::bus() const {
    constexpr uint32_t kIdentifyHz = 400000, kSdDefaultHz = 25000000, kMmcLegacyHz = 26000000,
                       kMmcHighSpeedHz = 52000000;
    // Until the card has an address the bus is one bit wide at the identification clock, whatever
    // the width fields hold.
    if (state_ == Idle || state_ == Ready || state_ == Ident) return Bus{1, false, kIdentifyHz};
    if (sd()) return Bus{sd_width_, false, kSdDefaultHz};  // no CMD6 high-speed switch here
    const uint8_t width = ext_csd_[kExtBusWidth];
    const bool high_speed = ext_csd_[kExtHsTiming] != 0;
    // EXT_CSD width codes 1 and 2 are 4 and 8 bits at single data rate, 5 and 6 the same widths at
    // double. Double rate also needs high-speed timing: code 6 with timing 1 gives 8 bits, DDR, 52
    // MHz.
    return Bus{width == 1 || width == 5 ? 4u : width == 2 || width == 6 ? 8u : 1u,
               (width == 5 || width == 6) && high_speed, high_speed ? kMmcHighSpeedHz : kMmcLegacyHz};
}

void Card::build_registers() {
    cid_ = {};
    csd_ = {};
    // Clearing this also undoes earlier CMD6 writes, which is how a reset returns an eMMC to one
    // bit and legacy timing.
    ext_csd_ = {};
    put_bits(cid_, 127, 120, 0x7E);               // manufacturer id (simulated)
    if (type_ == CardType::Emmc) {
        put_bits(cid_, 113, 112, 1);              // BGA device
        put_bits(cid_, 111, 104, 'S');            // OEM id, one byte
        put_text(cid_, 103, "ZSIMMC", 6);         // product name, six characters
        put_bits(cid_, 55, 48, 0x10);             // revision 1.0
        put_bits(cid_, 47, 16, 0x00C0FFEE);
        put_bits(cid_, 15, 12, 6);                // June ...
        put_bits(cid_, 11, 8, 11);                // ... 2013 + 11 (EXT_CSD_REV > 4)
        // CSD of a high-capacity device: the size lives in EXT_CSD.
        put_bits(csd_, 127, 126, 3);
        put_bits(csd_, 125, 122, 4);
        put_bits(csd_, 103, 96, 0x32);
        put_bits(csd_, 95, 84, 0x0F5);
        put_bits(csd_, 83, 80, 9);
        // An all-ones C_SIZE tells the host to take the capacity from the sector count in EXT_CSD.
        put_bits(csd_, 73, 62, 0xFFF);
        put_bits(csd_, 49, 47, 7);
        put_bits(csd_, 25, 22, 9);
        const uint32_t sectors = uint32_t(blocks_);
        memcpy(&ext_csd_[kExtSecCount], &sectors, 4);  // little-endian on the bus too
        ext_csd_[kExtRev] = 8;
        ext_csd_[kExtDeviceType] = 0x07;          // 26 MHz, 52 MHz, DDR 52 MHz
    } else {
        put_text(cid_, 119, "ZS", 2);
        put_text(cid_, 103, "SIMSD", 5);
        put_bits(cid_, 63, 56, 0x20);
        put_bits(cid_, 55, 24, 0x5D000001);
        put_bits(cid_, 19, 12, 24);               // 2000 + 24
        put_bits(cid_, 11, 8, 6);
        put_bits(csd_, 119, 112, 0x0E);
        put_bits(csd_, 103, 96, 0x32);
        put_bits(csd_, 95, 84, 0x5B5);
        put_bits(csd_, 46, 46, 1);
        put_bits(csd_, 45, 39, 0x7F);
        put_bits(csd_, 28, 26, 2);
        put_bits(csd_, 25, 22, 9);
        if (type_ == CardType::Sdhc) {
            put_bits(csd_, 127, 126, 1);
            put_bits(csd_, 83, 80, 9);
            // C_SIZE counts units of 512 KiB, less one: 16,777,216 blocks (8 GiB) give 16384 - 1 =
            // 16383. A remainder below 1024 blocks is not reported.
            put_bits(csd_, 69, 48, blocks_ / 1024 - 1);
        } else {
            // (C_SIZE + 1) << (C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes.
            uint32_t bl_len = 9;
            while (bl_len < 11 && blocks_ / (uint64_t(512) << (bl_len - 9)) > 4096) bl_len++;
            // C_SIZE has 12 bits, so larger cards need a longer READ_BL_LEN. With a multiplier of
            // 7, 2 GiB is 4,194,304 blocks: at length 9 that is 8192 units, too many; at 10 it is
            // 4096, stored as 4095. CMD16 still has to leave the block length at 512 for
            // transfers.
            put_bits(csd_, 83, 80, bl_len);
            put_bits(csd_, 73, 62, blocks_ / (uint64_t(512) << (bl_len - 9)) - 1);
            put_bits(csd_, 49, 47, 7);
        }
    }
}

// The state's enum value goes out as bits 12:9, so the order of State is part of the protocol. In
// Tran the result is (4 << 9) | 0x100 = 0x900.
uint32_t Card::status() { return (uint32_t(state_) << 9) | (state_ == Tran ? kReadyForData : 0); }

uint32_t Card::r1(uint32_t errors) { return status() | errors | (app_ ? kAppCmd : 0); }

CardAnswer Card::command(uint32_t index, uint32_t argument) {
    keep_newest(log);
    // Logged before the presence check, so commands sent to an empty slot are recorded too.
    log.push_back({uint8_t(index), argument});
    CardAnswer a;
    if (type_ == CardType::None || fd_ < 0) return a;
    const bool app = app_;
    // Cleared before dispatch, so CMD55 covers just the one command after it. An index the
    // application switch does not know falls through and is handled as an ordinary command.
    app_ = false;
    a.answered = true;
    if (index == 0) {
        power_up();
        a.answered = false;  // no response
        return a;
    }
    if (app && sd()) {
        switch (index) {
        case 41: {  // SD_SEND_OP_COND
            uint32_t ocr = 0x00FF8000u;
            if (++ocr_polls_ >= kPollsToReady) {
                // The first two polls since power-up return without the done bit, the third with
                // it. An SDHC card shows its capacity bit only if the host set the same bit in the
                // argument.
                ocr |= kOcrBusyDone | (type_ == CardType::Sdhc && (argument & kOcrCapacity) ? kOcrCapacity : 0);
                state_ = Ready;
            }
            a.response[0] = ocr;
            return a;
        }
        case 6:  // SET_BUS_WIDTH: 0 one bit, 2 four bits
            a.response[0] = r1((argument & ~3u) ? kIllegalCommand : 0);
            if (argument == 0 || argument == 2) sd_width_ = argument == 2 ? 4 : 1;
            return a;
        case 13: {  // SD_STATUS
            a.response[0] = r1();
            a.data = CardAnswer::Data::Register;
            a.bytes.assign(64, 0);
            a.bytes[0] = 0x80;         // 4-bit bus
            a.bytes[8] = 4;            // speed class 10
            a.bytes[10] = 0x90;        // allocation unit 4 MiB
            return a;
        }
        case 51:  // SEND_SCR: SD 3.0, 1- and 4-bit buses
            a.response[0] = r1();
            a.data = CardAnswer::Data::Register;
            a.bytes = {0x02, uint8_t((type_ == CardType::Sdhc ? 0x30 : 0x20) | 0x05), 0x80, 0, 0, 0, 0, 0};
            return a;
        default:
            break;
        }
    }
    switch (index) {
    case 1:  // SEND_OP_COND: eMMC only
        if (type_ != CardType::Emmc) break;
        a.response[0] = 0x40FF8080u;
        if (++ocr_polls_ >= kPollsToReady) {
            a.response[0] |= kOcrBusyDone;
            state_ = Ready;
        }
        return a;
    case 2:
        // Identification is strictly ordered: CMD2 needs Ready and CMD3 needs Ident, or Stby to
        // assign again.
        if (state_ != Ready) break;
        state_ = Ident;
        a.response = cid_;
        return a;
    case 3:
        if (state_ != Ident && state_ != Stby) break;
        state_ = Stby;
        if (sd()) {
            rca_ = 0x5A17;
            // An SD card chooses its own address and returns it in the upper half, with just the
            // state bits of the status below; an eMMC takes the address the host sends.
            a.response[0] = (rca_ << 16) | (status() & 0x1E00);
        } else {
            rca_ = argument >> 16;
            a.response[0] = r1();
        }
        return a;
    case 8:
        if (sd() && state_ == Idle) {  // SEND_IF_COND: only version 2 cards know it
            // Leads to silence, since the card is still in Idle. An eMMC in Idle is silent here
            // too, and so the host can tell these cards from SDHC.
            if (type_ == CardType::Sdsc) break;
            a.response[0] = argument & 0xFFFu;
            return a;
        }
        if (type_ == CardType::Emmc && state_ == Tran) {  // SEND_EXT_CSD
            a.response[0] = r1();
            a.data = CardAnswer::Data::Register;
            a.bytes.assign(ext_csd_.begin(), ext_csd_.end());
            return a;
        }
        break;
    case 55:
        if (sd() && (state_ == Idle || state_ == Ready || (argument >> 16) == rca_)) {
            app_ = true;
            a.response[0] = r1();
            return a;
        }
        break;
    default:
        // Relies on the enum order: Stby and each state after it mean that the card has left
        // identification.
        if (state_ >= Stby) return addressed(index, argument);
        break;
    }
    if (state_ >= Stby) {
        a.response[0] = r1(kIllegalCommand);
        return a;
    }
    a.answered = false;  // cards in identification ignore what they do not know
    return a;
}

CardAnswer Card::addressed(uint32_t index, uint32_t argument) {
    CardAnswer a;
    a.answered = true;
    switch (index) {
    case 7:
        // CMD7 with this card's address selects it; any other address puts a selected card back to
        // standby.
        if ((argument >> 16) == rca_) state_ = Tran;
        else if (state_ == Tran) state_ = Stby;
        a.response[0] = r1();
        return a;
    case 9:
        a.response = csd_;
        return a;
    case 10:
        a.response = cid_;
        return a;
    case 12:
        if (state_ == Data || state_ == Rcv) state_ = Tran;
        a.response[0] = r1();
        return a;
    case 13:
        a.response[0] = r1();
        return a;
    case 16:
        block_len_ = argument;
        a.response[0] = r1(argument == 0 || argument > kBlock ? (1u << 29) : 0);
        return a;
    case 6:  // eMMC SWITCH: write one EXT_CSD byte
        if (type_ == CardType::Emmc && ((argument >> 24) & 3) == 3) {
            // The argument holds the field index in bits 23:16 and the value in 15:8: 0x03B70200
            // writes 2 to field 183, the bus width. Other fields than the three below are refused
            // with the switch error and stay as they were.
            const size_t field = (argument >> 16) & 0xFF;
            const uint8_t value = uint8_t(argument >> 8);
            const bool writable = field == kExtBusWidth || field == kExtHsTiming || field == kExtPowerClass;
            if (writable) ext_csd_[field] = value;
            a.response[0] = r1(writable ? 0 : kSwitchError);
            return a;
        }
        break;
    case 17: case 18: case 24: case 25:
        return block_command(index, argument);
    default:
        break;
    }
    a.response[0] = r1(kIllegalCommand);
    return a;
}

CardAnswer Card::block_command(uint32_t index, uint32_t argument) {
    CardAnswer a;
    a.answered = true;
    if (state_ != Tran || block_len_ != kBlock) {
        a.response[0] = r1(kIllegalCommand);
        return a;
    }
    // High-capacity cards are addressed in blocks, standard ones in bytes: argument 1024 is block
    // 1024 on the first and block 2 on the second. A byte address inside a block is refused below.
    const uint64_t block = high_capacity() ? argument : argument / kBlock;
    if (block >= blocks_ || (!high_capacity() && argument % kBlock)) {
        a.response[0] = r1(kOutOfRange);
        return a;
    }
    // Taken before the state changes, so the answer still reports Tran and ready for data.
    a.response[0] = r1();
    const bool reading = index == 17 || index == 18;
    state_ = reading ? Data : Rcv;
    a.data = reading ? CardAnswer::Data::ReadBlocks : CardAnswer::Data::WriteBlocks;
    a.block = block;
    a.multiple = index == 18 || index == 25;
    return a;
}

bool Card::read(uint64_t block, uint8_t* out, uint32_t count) {
    if (block + count > blocks_) return false;
    const size_t bytes = size_t(count) * kBlock;
    const ssize_t got = pread(fd_, out, bytes, off_t(block * kBlock));
    if (got < 0) return false;
    memset(out + got, 0, bytes - size_t(got));  // past the end of a short image: erased
    return true;
}

bool Card::write(uint64_t block, const uint8_t* data, uint32_t count) {
    if (block + count > blocks_) return false;
    const size_t bytes = size_t(count) * kBlock;
    // A short write counts as failure, though part of the data may already be in the image.
    return pwrite(fd_, data, bytes, off_t(block * kBlock)) == ssize_t(bytes);
}

void Card::data_done(bool multiple) {
    // After a multiple transfer the card stays in Data or Rcv, where block_command() refuses new
    // transfers until CMD12 arrives.
    if (!multiple && (state_ == Data || state_ == Rcv)) state_ = Tran;
}

}  // namespace sim::mcu
