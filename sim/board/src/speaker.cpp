// The speaker behind the NS4168: what the amplifier decodes from SAI1's lines while it runs
// (silence otherwise); the sinks record what the speaker plays as 16-bit mono WAV files at
// the SAI's frame rate. A sink writes with pwrite, buffered a little, and keeps the header's
// sizes right at each flush, so a reset or an exit leaves a valid file.
#include "models.hpp"
#include "sim/host/board.hpp"
#include "sim/host/control.hpp"
#include "sim/mcu/sai.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace sim::board {
namespace {

// 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header. Samples start at this
// offset.
constexpr size_t kWavHeaderBytes = 44;
constexpr size_t kFlushSamples = 4096;

// WAV fields are little-endian whatever the host's byte order.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

// The file holds `data_bytes_` bytes of samples after the header, and `pending_` holds those that
// follow. An `fd_` of -1 means closed, and then `add`, `flush` and `close` do nothing.
class WavSink {
public:
    ~WavSink() { close(); }
    // `resume`: a file this sink wrote before (a previous process image) grows on.
    bool open(const std::string& path, bool resume, std::string* error) {
        // Read access is needed because resuming reads the old header. The descriptor closes on
        // exec, so a new process image has to open the file again by its path.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | (resume ? 0 : O_TRUNC) | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            *error = path + ": " + strerror(errno);
            return false;
        }
        // Must come before `write_header`, which overwrites the rate this reads.
        if (resume) resume_from_header();
        return write_header();
    }
    void add(std::span<const int16_t> frames, uint32_t rate_hz) {
        if (fd_ < 0) return;
        // The first nonzero rate holds for the whole file, since a WAV header has room for just
        // one; later changes of the frame rate don't alter it.
        if (rate_hz_ == 0) rate_hz_ = rate_hz;
        for (int16_t s : frames) {
            pending_.push_back(uint8_t(uint16_t(s)));
            pending_.push_back(uint8_t(uint16_t(s) >> 8));
        }
        if (pending_.size() >= 2 * kFlushSamples) flush();
    }
    void flush() {
        if (fd_ < 0) return;
        if (!pending_.empty()) {
            // The data chunk's size is a 32-bit field: a capture stops growing there.
            size_t room = 0xFFFFFFFFu - kWavHeaderBytes - data_bytes_;
            // Keeps the RIFF size, which is the data size plus 36, within 32 bits too. At the
            // limit `room` is 0 and further samples are dropped.
            size_t n = std::min(pending_.size(), room);
            // The explicit offset makes the write independent of the header rewrites.
            // `data_bytes_` grows only after a complete write, so the header doesn't count samples
            // that failed to reach the file.
            if (pwrite(fd_, pending_.data(), n, off_t(kWavHeaderBytes + data_bytes_)) == ssize_t(n)) {
                data_bytes_ += n;
            }
            pending_.clear();
        }
        write_header();
    }
    void close() {
        if (fd_ < 0) return;
        flush();
        ::close(fd_);
        fd_ = -1;
    }

private:
    // Takes the data size from the file's length, not from the header: 8236 bytes mean 8192 bytes
    // of samples. A file too short for a header, or without the RIFF mark, is treated as new, with
    // size and rate 0.
    void resume_from_header() {
        uint8_t h[kWavHeaderBytes];
        off_t size = lseek(fd_, 0, SEEK_END);
        if (pread(fd_, h, sizeof h, 0) != ssize_t(sizeof h) || memcmp(h, "RIFF", 4) != 0) return;
        data_bytes_ = size_t(size) - kWavHeaderBytes;
        rate_hz_ = uint32_t(h[24] | h[25] << 8 | h[26] << 16 | uint32_t(h[27]) << 24);
    }
    bool write_header() {
        uint8_t h[kWavHeaderBytes];
        memcpy(h, "RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: with 8192 bytes of samples it is 8228,
        // and the data chunk's size is 8192.
        put32(h + 4, uint32_t(36 + data_bytes_));
        memcpy(h + 8, "WAVEfmt ", 8);
        put32(h + 16, 16);
        put16(h + 20, 1);  // PCM
        put16(h + 22, 1);  // mono
        put32(h + 24, rate_hz_);
        // Bytes per second: one channel of two-byte samples.
        put32(h + 28, rate_hz_ * 2);
        put16(h + 32, 2);
        put16(h + 34, 16);
        memcpy(h + 36, "data", 4);
        put32(h + 40, uint32_t(data_bytes_));
        return pwrite(fd_, h, sizeof h, 0) == ssize_t(sizeof h);
    }
    int fd_ = -1;
    uint32_t rate_hz_ = 0;
    size_t data_bytes_ = 0;
    std::vector<uint8_t> pending_;
};

// The two sinks are independent and either may be null, so a capture can start and stop while the
// other file keeps growing.
struct Speaker {
    std::unique_ptr<WavSink> out;      // --audio-out
    std::unique_ptr<WavSink> capture;  // the control command's
    std::function<void(std::span<const int16_t>, uint32_t)> listener;
    // `rate_mhz` is in millihertz: 16000000 becomes 16000 Hz.
    void play(std::span<const int16_t> frames, uint64_t rate_mhz) {
        uint32_t rate_hz = uint32_t(rate_mhz / 1000);
        for (auto* sink : {out.get(), capture.get()}) {
            if (sink) sink->add(frames, rate_hz);
        }
        if (listener) listener(frames, rate_hz);
    }
    void flush() {
        for (auto* sink : {out.get(), capture.get()}) {
            if (sink) sink->flush();
        }
    }
};

// Never destroyed, so at exit no sink destructor writes the buffered samples; the flush hook set
// in `speaker_init` does that.
Speaker& speaker() {
    static Speaker* s = new Speaker;
    return *s;
}

// The new file is opened before the old sink is replaced, so a path that can't be opened leaves
// the running recording untouched. The assignment destroys the old sink, which flushes and closes
// it.
bool start_sink(std::unique_ptr<WavSink>& sink, const std::string& path, bool resume, std::string* error) {
    auto fresh = std::make_unique<WavSink>();
    if (!fresh->open(path, resume, error)) return false;
    sink = std::move(fresh);
    return true;
}

const std::pair<const char*, sim::mcu::DmaError> kDmaErrors[] = {
    {"trigger-overrun", sim::mcu::DmaError::TriggerOverrun},
    {"user-setting", sim::mcu::DmaError::UserSetting},
    {"update-link", sim::mcu::DmaError::UpdateLink},
    {"data-transfer", sim::mcu::DmaError::DataTransfer},
};

// audio capture start PATH | audio capture stop [PATH] | audio dma-error KIND
void audio_command(const sim::host::ControlCall& call) {
    const auto& a = call.args();
    std::string error;
    if (a.size() >= 2 && a[0] == "capture" && a[1] == "start" && a.size() == 3) {
        if (!speaker_capture_start(a[2], &error)) call.error(error);
        return;
    }
    // `stop` accepts a path but doesn't read it: there is only one capture to stop.
    if (a.size() >= 2 && a[0] == "capture" && a[1] == "stop" && a.size() <= 3) {
        speaker_capture_stop();
        return;
    }
    if (a.size() == 2 && a[0] == "dma-error") {
        // An unknown kind leaves the loop without a return and ends in the usage error below.
        for (const auto& [name, kind] : kDmaErrors) {
            if (a[1] != name) continue;
            if (!sim::mcu::sai1_inject_dma_error(kind)) call.error("no DMA channel serves SAI1 A");
            return;
        }
    }
    sim::host::control_usage_error(call, "audio");
}

}  // namespace

void speaker_init() {
    // The decoded span points into a buffer that the next decode clears, so a listener that needs
    // the samples later has to copy them.
    sim::mcu::sai1_attach([](const sim::mcu::SaiLines& lines) {
        speaker().play(amplifier_decode(lines), lines.frame_rate_mhz);
    });
    sim::host::board_on_flush([] { speaker().flush(); });
}

void speaker_register_commands() {
    sim::host::control_register("audio",
                                "capture start PATH | capture stop [PATH] | dma-error "
                                "trigger-overrun|user-setting|update-link|data-transfer",
                                audio_command);
}

bool speaker_out_start(const std::string& path, std::string* error) {
    // After a re-exec the file from the previous process image is continued; on a first start it
    // is truncated.
    return start_sink(speaker().out, path, sim::host::boot_is_reexec(), error);
}

bool speaker_capture_start(const std::string& path, std::string* error) {
    return start_sink(speaker().capture, path, false, error);
}

// Destroying the sink flushes and closes it, so the file is complete when this returns.
void speaker_capture_stop() { speaker().capture.reset(); }

void speaker_set_listener(std::function<void(std::span<const int16_t>, uint32_t)> listener) {
    speaker().listener = std::move(listener);
}

}  // namespace sim::board
