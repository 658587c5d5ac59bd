// The audio service end to end: files on a card image, the SAI output on its DMA channel, the
// amplifier and the speaker's WAV capture.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "audio_i.h"
#include "ns4168.h"
#include "sim/board/board.hpp"
#include "sim/mcu/sai.hpp"
#include "sim/mcu/strict.hpp"
#include "storage_fixture.hpp"
#include "tavo_fixture.hpp"
#include "tavo_hal_bus.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_resources.h"
#include "tavo_hal_sai.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "toolbox/json_config.h"

namespace {

using Samples = std::vector<int16_t>;
using Files = std::vector<std::pair<std::string, std::string>>;

// A file that cannot be opened reads as an empty string, which capture_samples then reports as too
// short for a header.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Samples samples_of(const std::string& bytes) {
    // The division drops an odd last byte: 5 bytes give 2 samples. The bytes are copied as they
    // stand, so this and bytes_of rely on a little-endian host to match the sound format.
    Samples s(bytes.size() / 2);
    if(!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);  // an empty vector's data() may be null
    return s;
}

std::string bytes_of(const Samples& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// The WAV capture's samples, after checking its header.
Samples capture_samples(const std::string& path, uint32_t* rate = nullptr) {
    std::string wav = read_file(path);
    EXPECT_GE(wav.size(), 44u);
    // EXPECT_GE only records the failure, and ASSERT cannot be used in a function that returns a
    // value. This return keeps the fixed offsets below inside the string.
    if(wav.size() < 44) return {};
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    uint32_t data_bytes = 0;
    // In the 44-byte WAV header the length of the sample data is at byte 40 and the sample rate at
    // byte 24, both 32-bit little-endian.
    memcpy(&data_bytes, wav.data() + 40, 4);
    EXPECT_EQ(data_bytes, wav.size() - 44);
    if(rate) memcpy(rate, wav.data() + 24, 4);
    return samples_of(wav.substr(44));
}

// One test's card, boot settings and capture file. The constructor fills the card on the host,
// run() boots from it, and the capture is read after run() has returned, when the recording has
// been stopped.
struct Rig {
    std::string dir = storagetest::temp_dir();
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // their declaration.
    std::string capture = dir + "/capture.wav";
    storagetest::Boot boot;

    // A card holding `files` (card path -> bytes).
    explicit Rig(const std::vector<std::pair<std::string, std::string>>& files) {
        boot.image = storagetest::make_card();
        for(size_t i = 0; i < files.size(); i++) {
            std::string host = dir + "/file" + std::to_string(i);
            // The unnamed stream closes with this statement, so the file is complete when cardtool
            // reads it below.
            std::ofstream(host, std::ios::binary) << files[i].second;
            const std::string& path = files[i].first;
            // Creates the parent folders from the top down. The search starts at 5, behind
            // "/ext/", so /ext/apps_data/audio/audio.json makes /ext/apps_data and then
            // /ext/apps_data/audio, while /ext/s.snd makes none.
            for(size_t slash = path.find('/', 5); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                storagetest::cardtool("mkdir " + boot.image + " " + path.substr(0, slash) + " >/dev/null 2>&1");
            }
            EXPECT_EQ(storagetest::cardtool("put " + boot.image + " " + host + " " + files[i].first), 0);
        }
    }

    // Boots with the SAI output set up (unless `sai` is false) and "AudioSrv" running;
    // body(audio) runs with the capture on. The run's log is returned.
    std::string run(const std::function<void(Audio*)>& body, bool sai = true) {
        // The board comes up first, then the output, then the capture, and only then the service,
        // so the recording is on before the service can play anything. Without `sai` the service
        // runs on an output that was not set up.
        return storagetest::run(boot, [&](Storage*) {
            sim::board::board_init();
            json_config_install_heap_hooks();
            if(sai) tavo_hal_sai_init();
            std::string error;
            // The ASSERT leaves only this lambda: body is then skipped, and run() still returns
            // its log.
            ASSERT_TRUE(sim::board::speaker_capture_start(capture, &error)) << error;
            storagetest::start_thread("AudioSrv", "audio", [] { audio_srv(nullptr); });
            Audio* audio = static_cast<Audio*>(tavo_record_open(RECORD_AUDIO));
            body(audio);
            sim::board::speaker_capture_stop();
        });
    }
};

// Long enough for `samples` at the SAI's rate, plus the stop that follows the file's end.
void play_out(size_t samples) {
    // 5000 samples take 112 ms, so the wait is 312 ms. The rate is the one the SAI really runs at,
    // not the 44100 Hz of the sound files.
    tavo_delay_ms(uint32_t(samples * 1000 / 44642) + 200);
}

// A sawtooth in which neighbouring samples differ, so a skipped or repeated stretch shows. It
// starts at -32768, climbs by 37 and wraps after about 1771 samples. The fixed values 3 and -3
// give halves of 1.5 and -1.5 for the rounding test; n must be at least 3.
Samples ramp(size_t n) {
    Samples s(n);
    for(size_t i = 0; i < n; i++) s[i] = int16_t(int32_t(i * 37 % 65536) - 32768);
    s[1] = 3;
    s[2] = -3;
    return s;
}

void expect_played(const Samples& capture, const Samples& expected) {
    // Has to stop the function when it fails, because std::equal reads expected.size() samples
    // from the capture without knowing its end. A longer capture is fine as long as the rest is
    // silence.
    ASSERT_GE(capture.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), capture.begin()));
    for(size_t i = expected.size(); i < capture.size(); i++) {
        ASSERT_EQ(capture[i], 0) << "sample " << i << " after the sound";
    }
}

TEST(AudioTest, PlaysTheCardsTestSoundBitForBit) {
    Samples sound = samples_of(read_file(TEST_SOUND));
    // The buffer has two halves of 2048 samples, so only a sound longer than 4096 makes the
    // service refill it while playing.
    ASSERT_GT(sound.size(), 4096u);
    Rig rig(Files{{"/ext/audio/test.snd", bytes_of(sound)}});
    uint32_t rate = 0;
    rig.run([&](Audio* audio) {
        EXPECT_TRUE(audio_play_file(audio, "/ext/audio/test.snd"));
        sim::board::AmplifierState amp = sim::board::amplifier_state();
        EXPECT_TRUE(amp.on);
        EXPECT_EQ(amp.pulses, Ns4168Hpf_65Hz);
        play_out(sound.size());
        EXPECT_FALSE(sim::board::amplifier_state().on);
    });
    expect_played(capture_samples(rig.capture, &rate), sound);
    // The samples are unchanged but run out at the SAI's real rate, a little faster than the 44100
    // Hz they were made for.
    EXPECT_EQ(rate, 44642u);
}

TEST(AudioTest, HalfVolumeRoundsEachSample) {
    Samples sound = ramp(6000 / 2);
    Samples expected(sound.size());
    // roundf takes halves away from zero: 3 becomes 1.5 and then 2, and -3 becomes -2. Cutting off
    // the fraction would give 1 and -1, which the two checks below rule out of the expected data
    // itself.
    for(size_t i = 0; i < sound.size(); i++) expected[i] = int16_t(roundf(float(sound[i]) * 0.5F));
    EXPECT_EQ(expected[1], 2);
    EXPECT_EQ(expected[2], -2);
    Rig rig(Files{{"/ext/s.snd", bytes_of(sound)}});
    // Declared outside the run because the subscription keeps its address and is not removed in
    // the body.
    bool published = false;
    rig.run([&](Audio* audio) {
        tavo_pubsub_subscribe(
            audio_get_pubsub(audio),
            [](const void* message, void* context) {
                *static_cast<bool*>(context) = static_cast<const AudioEvent*>(message)->type == AudioEventVolumeUpdate;
            },
            &published);
        audio_set_volume(audio, 0.5F);
        EXPECT_FLOAT_EQ(audio_get_volume(audio), 0.5F);
        // Each event overwrites the flag, so it is read before the playback starts and could
        // publish an event of another type. The volume event must have been delivered by the time
        // audio_set_volume returns.
        EXPECT_TRUE(published);
        EXPECT_TRUE(audio_play_file(audio, "/ext/s.snd"));
        play_out(sound.size());
    });
    expect_played(capture_samples(rig.capture), expected);
}

// A new sound while one plays starts from its own beginning: no half of it is skipped for an
// event the old playback raised.
TEST(AudioTest, ANewSoundReplacesThePlayingOne) {
    // A second of the constant 7 marks the old sound in the capture. The ramp begins with -32768,
    // so the run of sevens ends exactly where the new sound starts.
    Samples first(44642, 7);
    Samples second = ramp(10000);
    Rig rig(Files{{"/ext/a.snd", bytes_of(first)}, {"/ext/b.snd", bytes_of(second)}});
    rig.run([&](Audio* audio) {
        EXPECT_TRUE(audio_play_file(audio, "/ext/a.snd"));
        // 100 ms are about 4464 samples, more than the whole buffer of 4096, so the old sound has
        // been refilled at least once before it is replaced. The check on `switched` below
        // confirms it.
        tavo_delay_ms(100);
        EXPECT_TRUE(audio_play_file(audio, "/ext/b.snd"));
        play_out(second.size());
    });
    Samples capture = capture_samples(rig.capture);
    size_t switched = 0;
    while(switched < capture.size() && capture[switched] == 7) switched++;
    EXPECT_GT(switched, 4096u);
    expect_played(Samples(capture.begin() + long(switched), capture.end()), second);
}

// A half event of the old sound that the service has not served yet when the new one starts
// (here it is busy writing the volume to the card) must not refill the new sound: at every
// offset into the old sound, the new one plays whole from its first sample.
TEST(AudioTest, EveryRestartPlaysTheNewSoundFromItsFirstSample) {
    Samples first(44642, 7);
    Samples second = ramp(6000);
    // Sevens stand for the old sound only; a 7 inside the new one would make a leftover of the old
    // sound hard to tell from it.
    ASSERT_EQ(std::count(second.begin(), second.end(), 7), 0);
    Rig rig(Files{{"/ext/a.snd", bytes_of(first)}, {"/ext/b.snd", bytes_of(second)}});
    constexpr int restarts = 24;
    rig.run([&](Audio* audio) {
        for(int i = 0; i < restarts; i++) {
            EXPECT_TRUE(audio_play_file(audio, "/ext/a.snd"));
            // The delay goes from 20 ms to 20 + 4 * 23 = 112 ms, past the 92 ms that both halves
            // take, so restarts fall before, near and after a half's end.
            tavo_delay_ms(uint32_t(20 + 4 * i));  // across two halves of 46 ms
            // Full volume leaves the samples as they are, so the comparison can stay exact while
            // the write keeps the service busy.
            audio_set_volume(audio, 1.0F);
            EXPECT_TRUE(audio_play_file(audio, "/ext/b.snd"));
            play_out(second.size());
        }
    });
    Samples capture = capture_samples(rig.capture);
    size_t at = 0;
    for(int i = 0; i < restarts; i++) {
        const size_t old_start = at;
        while(at < capture.size() && capture[at] == 7) at++;
        ASSERT_GT(at, old_start) << "restart " << i;
        // std::mismatch reads second.size() samples from `played`, so that many must be left in
        // the capture.
        ASSERT_LE(at + second.size(), capture.size()) << "restart " << i;
        const auto played = capture.begin() + long(at);
        const auto wrong = std::mismatch(second.begin(), second.end(), played);
        EXPECT_TRUE(wrong.first == second.end()) << "restart " << i << ": sample " << (wrong.first - second.begin());
        // Only silence may follow the new sound. It is skipped up to the sevens of the next round,
        // where the scan begins again.
        at += second.size();
        while(at < capture.size() && capture[at] == 0) at++;
    }
    // The scan has to reach the very end: every sample belonged to an old sound, a whole new one
    // or the silence between.
    EXPECT_EQ(at, capture.size());
}

// The amplifier's power-up train: a long low, then four low pulses (the 65 Hz high-pass).
TEST(AudioTest, AmplifierStartsInItsHighPassMode) {
    Rig rig(Files{{"/ext/s.snd", bytes_of(ramp(5000))}});
    rig.run([&](Audio* audio) {
        // The list of edges goes on growing from the boot, so only those added after this point
        // belong to the play request.
        size_t before = sim::board::amplifier_edges().size();
        EXPECT_TRUE(audio_play_file(audio, "/ext/s.snd"));
        const auto& edges = sim::board::amplifier_edges();
        std::vector<bool> levels;
        for(size_t i = before; i < edges.size(); i++) levels.push_back(edges[i].second);
        // The levels after each edge: four rises with three falls between them, and the pin is
        // left high, which keeps the amplifier on.
        EXPECT_EQ(levels, (std::vector<bool>{true, false, true, false, true, false, true}));
        // The last edge has no successor to measure against, so the loop ends one before it.
        for(size_t i = before + 1; i + 1 < edges.size(); i++) {
            EXPECT_LT(edges[i + 1].first - edges[i].first, 100000u);  // short pulses
        }
    });
}

TEST(AudioTest, SilenceAfterStop) {
    Samples sound = ramp(44642);  // a second
    Rig rig(Files{{"/ext/s.snd", bytes_of(sound)}});
    rig.run([&](Audio* audio) {
        EXPECT_TRUE(audio_play_file(audio, "/ext/s.snd"));
        tavo_delay_ms(200);
        audio_stop(audio);
        tavo_delay_ms(200);
        EXPECT_FALSE(sim::board::amplifier_state().on);
        // Waits on so that output still running would show. The waits add up to 700 ms, about
        // 31000 samples, while the limit below is 8928 + 2048 + 64, about 11040.
        tavo_delay_ms(300);
    });
    Samples capture = capture_samples(rig.capture);
    // Stopped within a half buffer of the request; nothing since.
    EXPECT_LT(capture.size(), size_t(44642 * 0.2 + 2048 + 64));
    // Takes its length from the capture: what was played before the stop must be the beginning of
    // the sound, with no wrong sample at the cut.
    EXPECT_TRUE(std::equal(capture.begin(), capture.end(), sound.begin()));
}

// A sound file with the result audio_play_file must return for it and a text that must appear in
// the run's log.
struct BadFile {
    const char* name;
    std::string bytes;
    bool plays;
    const char* log;
};

TEST(AudioTest, BadFilesPlayNothingOrWhatIsValid) {
    const BadFile cases[] = {
        {"missing", "", false, "Failed to open file: /ext/missing.snd"},
        {"empty", "", false, "Failed to load file data: /ext/empty.snd"},
        {"odd", std::string("\x01\x02\x03\x04\x05", 5), true, "Odd trailing byte of the sound ignored"},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for(const BadFile& c : cases) {
        // The "missing" case is kept off the card, so that opening it fails; the empty one is
        // there but has no data to load.
        if(std::string(c.name) != "missing") files.push_back({"/ext/" + std::string(c.name) + ".snd", c.bytes});
    }
    Rig rig(files);
    std::string log = rig.run([&](Audio* audio) {
        for(const BadFile& c : cases) {
            std::string path = "/ext/" + std::string(c.name) + ".snd";
            EXPECT_EQ(audio_play_file(audio, path.c_str()), c.plays) << c.name;
            play_out(4096);
        }
    });
    for(const BadFile& c : cases) EXPECT_NE(log.find(c.log), std::string::npos) << c.log;
    Samples capture = capture_samples(rig.capture);
    ASSERT_GE(capture.size(), 2u);
    // The first two cases add nothing to the capture, so it begins with the odd file: bytes 01 02
    // give 0x0201 and 03 04 give 0x0403. The fifth byte must not turn up as a sample, so the rest
    // is zero.
    EXPECT_EQ(capture[0], 0x0201);
    EXPECT_EQ(capture[1], 0x0403);
    for(size_t i = 2; i < capture.size(); i++) ASSERT_EQ(capture[i], 0);
}

TEST(AudioTest, LoadedVolumeIsClamped) {
    // The value comes from the card, where it can be anything, so it has to be brought into range
    // when it is loaded.
    Rig rig(Files{{"/ext/apps_data/audio/audio.json", "{\"volume\": -0.5}"}});
    rig.run([&](Audio* audio) { EXPECT_FLOAT_EQ(audio_get_volume(audio), 0.0F); });
    EXPECT_FLOAT_EQ(audio_sanitize_volume(-2.0F), 0.0F);
    // NaN compares false with both limits, so a plain clamp could let it through; it has to become
    // full volume.
    EXPECT_FLOAT_EQ(audio_sanitize_volume(NAN), 1.0F);
    EXPECT_FLOAT_EQ(audio_sanitize_volume(0.25F), 0.25F);
}

TEST(AudioTest, WithoutTheOutputPlayRefuses) {
    Rig rig(Files{{"/ext/s.snd", bytes_of(ramp(5000))}});
    // The false at the end leaves out tavo_hal_sai_init. The service must still start and refuse
    // the request with a log line instead of touching the output.
    std::string log = rig.run([&](Audio* audio) { EXPECT_FALSE(audio_play_file(audio, "/ext/s.snd")); }, false);
    EXPECT_NE(log.find("Output not initialized"), std::string::npos);
}

TEST(AudioTest, SaiInitLogsItsDivider) {
    Rig rig(Files{});
    // The body is empty because the lines come from the set-up before it. The logged error fits
    // the rates: 44642 is 542 above 44100, or 1.23%.
    std::string log = rig.run([](Audio*) {});
    EXPECT_NE(log.find("mckdiv: 14, real_freq: 44642"), std::string::npos) << log;
    EXPECT_NE(log.find("error: 1.23%"), std::string::npos);
    EXPECT_NE(log.find("tavo_hal_sai_init done"), std::string::npos);
}

TEST(AudioTest, MisuseIsFatal) {
    // The address 8 is no real object, so the range check on the volume has to come before
    // anything is read through the pointer. The crash ends only the child process in which
    // EXPECT_EXIT runs the statement. The second case does the same with a length of 0.
    EXPECT_EXIT(tavotest::run([] { audio_set_volume(reinterpret_cast<Audio*>(8), 1.5F); }),
                testing::ExitedWithCode(3), "tavo_check failed");
    EXPECT_EXIT(tavotest::run([] { tavo_hal_sai_set_buffer(reinterpret_cast<int16_t*>(8), 0); }),
                testing::ExitedWithCode(3), "tavo_check failed");
}

TEST(AudioTest, StartingTwiceIsFatal) {
    // One second of sound, so the first playback is still running when the output is started
    // again.
    Rig rig(Files{{"/ext/s.snd", bytes_of(ramp(44642))}});
    EXPECT_EXIT(rig.run([](Audio* audio) {
        audio_play_file(audio, "/ext/s.snd");
        tavo_hal_sai_start();
    }),
                testing::ExitedWithCode(3), "tavo_check failed");
}

// The model is as strict as the chip: a data pin taken out of its alternate function carries
// nothing, and without its bus clock the block cannot be enabled.
TEST(AudioTest, SaiNeedsItsPins) {
    Rig rig(Files{{"/ext/s.snd", bytes_of(ramp(5000))}});
    rig.run([](Audio* audio) {
        // Has to come after the boot, as it takes the pin away from the set-up done there. The
        // play request still succeeds, because the service does not notice; only the capture and
        // the model's message show the fault.
        tavo_hal_gpio_init_simple(&gpio_i2s_sd, GpioModeOutputPushPull);
        EXPECT_TRUE(audio_play_file(audio, "/ext/s.snd"));
        play_out(5000);
    });
    EXPECT_TRUE(capture_samples(rig.capture).empty());
    EXPECT_TRUE(sim::mcu::take_diagnostics("SAI1_SD_A needs PA10 in alternate function 13"));
}

TEST(AudioTest, SaiNeedsItsClock) {
    Rig rig(Files{{"/ext/s.snd", bytes_of(ramp(5000))}});
    EXPECT_EXIT(rig.run([](Audio* audio) {
        // The clock is taken away after a set-up that succeeded, so the check has to fail when
        // playing enables the block.
        tavo_hal_bus_disable(TavoHalBusSAI1);
        audio_play_file(audio, "/ext/s.snd");
    }),
                testing::ExitedWithCode(3), "tavo_check failed");
}

// An error the DMA model can raise and the crash text that must name it.
struct DmaFault {
    sim::mcu::DmaError error;
    const char* text;
};

TEST(AudioTest, DmaErrorsCrashWithTheirText) {
    const DmaFault faults[] = {
        {sim::mcu::DmaError::TriggerOverrun, "SAI DMA trigger overrun"},
        {sim::mcu::DmaError::UserSetting, "SAI DMA user setting error Hi"},
        {sim::mcu::DmaError::UpdateLink, "SAI DMA user setting error Lo"},
        {sim::mcu::DmaError::DataTransfer, "SAI DMA data transfer error"},
    };
    for(const DmaFault& f : faults) {
        // Each fault gets a card and capture of its own, with a sound of one second so that the
        // DMA channel is still busy when the error comes.
        Rig rig(Files{{"/ext/s.snd", bytes_of(ramp(44642))}});
        EXPECT_EXIT(rig.run([&](Audio* audio) {
            audio_play_file(audio, "/ext/s.snd");
            // 50 ms is just past the first half of 46 ms, so the error meets a transfer that is
            // well under way.
            tavo_delay_ms(50);
            sim::mcu::sai1_inject_dma_error(f.error);
            // Gives the error time to be handled; without this wait the body could end before the
            // crash.
            tavo_delay_ms(50);
        }),
                    testing::ExitedWithCode(3), f.text);
    }
}

} // namespace
