// Board folder: its lock, creation, --fresh, the unique id, fixed-size board files (a file that
// fails is reported and ends the board) and the flush and power-loss hooks.
#include "sim/host/board.hpp"

#include "internal.hpp"
#include "sim/cpu.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::host {
namespace {

constexpr std::string_view kLockKept = "BOARD_LOCK";

struct Board {
    std::string dir;
    int dir_fd = -1;
    int lock_fd = -1;
    bool is_new = false;
    bool ready = false;                // every model has opened its files
    bool failed = false;               // a board file could not be used
    std::set<std::string> reported;    // paths already reported
    std::array<uint32_t, 3> uid{};
    std::vector<std::function<void()>> flush_hooks;
    std::vector<std::function<void()>> power_loss_hooks;
    bool flushing = false;
};

Board& board() {
    static Board* b = new Board;  // kept for halts that run after static destructors
    return *b;
}

// Both set errno to 0 for a transfer that ends short (a file cut meanwhile).
bool write_all_at(int fd, const uint8_t* data, size_t size, size_t offset) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = 0;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
        offset += size_t(n);
    }
    return true;
}

bool read_all_at(int fd, uint8_t* data, size_t size, size_t offset) {
    while (size > 0) {
        ssize_t n = pread(fd, data, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = 0;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
        offset += size_t(n);
    }
    return true;
}

const char* transfer_error() { return errno ? strerror(errno) : "short transfer"; }

// The id file holds 24 hex digits, word 2 first, as the device prints its id.
bool parse_uid(const char* text, size_t size, std::array<uint32_t, 3>& uid) {
    if (size < 24) return false;
    for (size_t i = 0; i < 24; i++) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    for (int w = 0; w < 3; w++) {
        char word[9] = {};
        memcpy(word, text + 8 * w, 8);
        uid[size_t(2 - w)] = uint32_t(strtoul(word, nullptr, 16));
    }
    return true;
}

bool load_or_make_uid(std::string* error) {
    Board& b = board();
    int fd = openat(b.dir_fd, std::string(kBoardUid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32] = {};
        ssize_t n = read(fd, text, sizeof text);
        ::close(fd);
        if (n > 0 && parse_uid(text, size_t(n), b.uid)) return true;
        fprintf(stderr, "board: %s/%s unreadable, choosing a new unique id\n", b.dir.c_str(),
                std::string(kBoardUid).c_str());
    }
    if (getrandom(b.uid.data(), sizeof b.uid, 0) != ssize_t(sizeof b.uid)) {
        *error = "cannot draw a unique id";
        return false;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%08" PRIx32 "%08" PRIx32 "%08" PRIx32 "\n", b.uid[2],
                       b.uid[1], b.uid[0]);
    fd = openat(b.dir_fd, std::string(kBoardUid).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0644);
    if (fd < 0 || !write_all_at(fd, reinterpret_cast<const uint8_t*>(text), size_t(len), 0)) {
        if (fd >= 0) ::close(fd);
        *error = "cannot write " + b.dir + "/" + std::string(kBoardUid);
        return false;
    }
    ::close(fd);
    b.is_new = true;
    return true;
}

// Only the board's own entries go, so a mistyped folder loses nothing else.
void remove_board_entries(const std::string& dir) {
    std::error_code ec;
    for (std::string_view name :
         {kBoardCard, kBoardBkpsram, kBoardFlash, kBoardOtp, kBoardKeyPage, kBoardUid, kBoardRadio}) {
        std::filesystem::remove_all(std::filesystem::path(dir) / name, ec);
    }
}

void halt_flush(int) { board_flush(); }

std::string board_path(std::string_view name) { return board().dir + "/" + std::string(name); }

// A board file that cannot be used: reported once per path. Once the board runs it cannot go
// on without the file, so it ends (a flush in progress leaves that to its caller).
void board_file_failed(std::string_view name, const char* what, const char* reason) {
    Board& b = board();
    const std::string path = board_path(name);
    if (b.reported.insert(path).second) fprintf(stderr, "board: cannot %s %s: %s\n", what, path.c_str(), reason);
    b.failed = true;
    if (b.ready && !b.flushing) board_exit(kBoardExitUnusable);
}

// One simulator per folder: the lock is taken before anything in it is touched, and handed on
// across resets so the folder never stands unlocked while the board lives.
bool lock_board(int dir_fd, const std::string& dir, std::string* error) {
    Board& b = board();
    int fd = inherited_fd(kLockKept);
    if (fd < 0) {
        if (b.lock_fd >= 0) ::close(b.lock_fd);  // this process opens another board
        b.lock_fd = -1;
        fd = openat(dir_fd, std::string(kBoardLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = "cannot open " + dir + "/" + std::string(kBoardLock) + ": " + strerror(errno);
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            *error = err == EWOULDBLOCK ? "board folder " + dir + " is in use by another simulator"
                                        : "cannot lock board folder " + dir + ": " + strerror(err);
            return false;
        }
    }
    b.lock_fd = fd;
    keep_fd(kLockKept, fd);
    return true;
}

}  // namespace

bool board_open(const std::string& dir, bool fresh, std::string* error) {
    Board& b = board();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create board folder " + dir + ": " + ec.message();
        return false;
    }
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open board folder " + dir + ": " + strerror(errno);
        return false;
    }
    if (!lock_board(fd, dir, error)) {
        ::close(fd);
        return false;
    }
    if (fresh) remove_board_entries(dir);
    if (b.dir_fd >= 0) ::close(b.dir_fd);
    b.dir = dir;
    b.dir_fd = fd;
    b.is_new = fresh;
    b.ready = false;
    b.failed = false;
    b.reported.clear();
    if (!load_or_make_uid(error)) return false;
    sim_cpu_set_halt_hook(halt_flush);
    return true;
}

bool board_is_open() { return board().dir_fd >= 0; }
const std::string& board_dir() { return board().dir; }
int board_dir_fd() { return board().dir_fd; }
bool board_is_new() { return board().is_new; }
std::array<uint32_t, 3> board_uid() { return board().uid; }

BoardFile::~BoardFile() { close(); }

bool BoardFile::open(std::string_view name, std::span<const uint8_t> factory) {
    close();
    Board& b = board();
    if (b.dir_fd < 0) return false;
    name_ = name;
    int fd = openat(b.dir_fd, name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        board_file_failed(name_, "open", strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        board_file_failed(name_, "open", "not a regular file");
        ::close(fd);
        return false;
    }
    created_ = size_t(st.st_size) != factory.size();
    if (created_) {
        if (ftruncate(fd, 0) != 0 || !write_all_at(fd, factory.data(), factory.size(), 0)) {
            board_file_failed(name_, "write", transfer_error());
            ::close(fd);
            return false;
        }
    }
    fd_ = fd;
    size_ = factory.size();
    return true;
}

bool BoardFile::read(size_t offset, std::span<uint8_t> out) const {
    if (fd_ < 0 || offset > size_ || out.size() > size_ - offset) return false;
    if (read_all_at(fd_, out.data(), out.size(), offset)) return true;
    board_file_failed(name_, "read", transfer_error());
    return false;
}

bool BoardFile::write(size_t offset, std::span<const uint8_t> data) {
    if (fd_ < 0 || offset > size_ || data.size() > size_ - offset) return false;
    if (write_all_at(fd_, data.data(), data.size(), offset)) return true;
    board_file_failed(name_, "write", transfer_error());
    return false;
}

void BoardFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool board_ready(std::string* error) {
    Board& b = board();
    b.ready = true;
    if (!b.failed) return true;
    *error = "the board folder " + b.dir + " cannot be used";
    return false;
}

bool board_failed() { return board().failed; }

void board_on_flush(std::function<void()> hook) { board().flush_hooks.push_back(std::move(hook)); }

void board_on_power_loss(std::function<void()> hook) {
    board().power_loss_hooks.push_back(std::move(hook));
}

void board_flush() {
    Board& b = board();
    if (b.flushing) return;  // a hook that crashes must not loop back here
    b.flushing = true;
    for (auto& hook : b.flush_hooks) hook();
    b.flushing = false;
    fflush(nullptr);
}

void board_lose_power() {
    for (auto& hook : board().power_loss_hooks) hook();
}

}  // namespace sim::host
