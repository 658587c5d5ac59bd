// The board folder: the files that outlive the microcontroller (backup SRAM, option bytes, OTP,
// the unique id, the card, the coprocessor's data), and the two ways the microcontroller stops:
// a reset (everything kept) and a power loss (the backup SRAM goes too). Both re-execute the
// process; see sim/host/README.md.
//
// Host code. Call board_open before any model opens its file; everything else runs on the core
// unless it says "any thread".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::host {

// Names of the board folder's entries (DESIGN: persistent board state).
inline constexpr std::string_view kBoardCard = "card.img";
inline constexpr std::string_view kBoardBkpsram = "bkpsram.bin";
inline constexpr std::string_view kBoardFlash = "flash.bin";
inline constexpr std::string_view kBoardOtp = "otp.bin";
inline constexpr std::string_view kBoardKeyPage = "keypage.bin";
inline constexpr std::string_view kBoardUid = "uid";
inline constexpr std::string_view kBoardRadio = "radio";
// Held with an exclusive flock while a simulator runs on the folder (across its resets).
inline constexpr std::string_view kBoardLock = "lock";

// Exit status when the board folder cannot be used (locked by another simulator, a board file
// that cannot be opened, read or written).
inline constexpr int kBoardExitUnusable = 1;

// Remembers the command line a reset re-executes (argv[0] is replaced by /proc/self/exe) and
// continues the simulated clock handed on by the previous process image, if any. Call first.
void boot_init(int argc, char** argv);
// True when this process image was started by a reset or power loss of the board.
bool boot_is_reexec();

// Opens (creating when needed) and locks the board folder. `fresh` removes the board's entries
// first, so the board starts as from the factory. Also chooses the unique id on first use.
// On failure (the folder in use by another simulator, say) returns false with a reason, having
// changed nothing in the folder.
bool board_open(const std::string& dir, bool fresh, std::string* error);
// Call once the models have opened their board files: false (with a reason) when one could not
// be used. From then on a board file that fails ends the process with kBoardExitUnusable.
bool board_ready(std::string* error);
bool board_failed();                // a board file could not be used
bool board_is_open();
const std::string& board_dir();
int board_dir_fd();                 // O_PATH descriptor of the folder
bool board_is_new();                // this run created the board (first run or --fresh)
std::array<uint32_t, 3> board_uid(); // the 96-bit unique id, words 0..2

// One board file of fixed size, written with pwrite only (no stdio buffering). A file that
// cannot be opened, read or written is reported once on standard error with its path.
class BoardFile {
public:
    BoardFile() = default;
    BoardFile(const BoardFile&) = delete;
    BoardFile& operator=(const BoardFile&) = delete;
    ~BoardFile();

    // Opens `name` in the board folder; a missing file, or one of another size, is written
    // anew from `factory` (whose size is the file's size). Returns false when it cannot.
    bool open(std::string_view name, std::span<const uint8_t> factory);
    bool is_open() const { return fd_ >= 0; }
    bool was_created() const { return created_; }
    size_t size() const { return size_; }
    bool read(size_t offset, std::span<uint8_t> out) const;
    bool write(size_t offset, std::span<const uint8_t> data);
    void close();

private:
    int fd_ = -1;
    std::string name_;
    size_t size_ = 0;
    bool created_ = false;
};

// Work that must reach the board's files before the process image ends (a model's buffered
// state, the console's queued bytes). Runs on resets, power loss, halts and exits.
void board_on_flush(std::function<void()> hook);
// State that a power loss clears (the backup SRAM); runs before the flush hooks.
void board_on_power_loss(std::function<void()> hook);
void board_flush();

// Descriptors that survive a re-exec (the control socket's listener, the coprocessor's socket,
// a console pty): the next image finds them with inherited_fd(name); a negative fd forgets the
// name. Any thread.
void keep_fd(std::string_view name, int fd);
int inherited_fd(std::string_view name); // -1 when the previous image passed none

// The microcontroller's reset: flush, then re-execute the process with the same options minus
// --fresh and --blank-card; simulated time continues. Does not return.
[[noreturn]] void board_reset();
// A power loss: clears what the backup domain held, then as board_reset.
[[noreturn]] void board_power_cut();
// Ends the process after flushing (power-off 0, crash halt 3, ROM bootloader 4, stage 5, ship
// mode 6) and the exit hooks, with one line on standard error saying why; a power-off whose
// flush failed ends with kBoardExitUnusable.
[[noreturn]] void board_exit(int status);
// What must be left in order when the process ends for good (not at a reset): the console's
// last line. Runs after the flush hooks.
void board_on_exit(std::function<void()> hook);

// Host threads (socket I/O, the window) mark themselves, so that a fault signal on one of them
// is not taken for a fault of the firmware.
void mark_host_thread();
bool is_host_thread();

// Options a re-exec drops: they describe how to make a board, not the board.
std::vector<std::string> reexec_arguments(std::span<const std::string> args);

}  // namespace sim::host
