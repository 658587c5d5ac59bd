// soundgen [-x SOX] -o OUT RECIPE
//
// Synthesises a sound file for the firmware's audio service (raw signed 16-bit little-endian
// mono PCM at 44100 Hz, no header) from a recipe: one segment a line, played in order.
//   tone WAVE FREQUENCY SECONDS [GAIN_DB]   WAVE: sine, square, triangle or sawtooth; the
//                                           frequency 20 .. 20000 Hz, the gain -60 .. 0 dB (0)
//   rest SECONDS                            silence
// Seconds are 0.001 .. 10; "#" starts a comment. Tones are made by sox with 5 ms fades so they
// do not click, and kept just below full scale. Any error names the recipe's file and line and
// fails with status 1.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this; sox inherits the environment through it.
extern char** environ;

namespace {

constexpr int sample_rate = 44100;

[[noreturn]] __attribute__((format(printf, 3, 4))) void fail(const std::string& file, int line, const char* fmt,
                                                              ...) {
    std::fprintf(stderr, "%s:%d: error: ", file.c_str(), line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(1);
}

// Length is kept in samples, so the silence, the sox arguments and the size check in main all work
// from the same rounded number.
struct Segment {
    int line;
    std::string wave;  // empty for a rest
    double frequency = 0;
    long samples = 0;
    double gain_db = 0;
};

// The whole word must be a number within the bounds, ends included: "5s", "inf" and "nan" are
// refused. out is written even on failure, which does no harm here as the callers then exit.
bool parse_number(const std::string& s, double lo, double hi, double& out) {
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && *end == '\0' && std::isfinite(out) && out >= lo && out <= hi;
}

std::vector<Segment> parse_recipe(const std::string& path) {
    std::ifstream in(path);
    if(!in) fail(path, 0, "cannot read the recipe");
    std::vector<Segment> segments;
    int n = 0;
    for(std::string raw; std::getline(in, raw);) {
        n++;
        // Without a "#", find gives npos and substr keeps the whole line. Blank and comment lines
        // are skipped below but still counted, so that errors name the right line.
        std::istringstream words(raw.substr(0, raw.find('#')));
        std::vector<std::string> w;
        for(std::string s; words >> s;) w.push_back(s);
        if(w.empty()) continue;
        Segment seg{n, {}};
        double seconds;
        if(w[0] == "tone") {
            if(w.size() != 4 && w.size() != 5) fail(path, n, "tone takes WAVE FREQUENCY SECONDS [GAIN_DB]");
            seg.wave = w[1];
            if(seg.wave != "sine" && seg.wave != "square" && seg.wave != "triangle" && seg.wave != "sawtooth")
                fail(path, n, "unknown wave '%s'", seg.wave.c_str());
            if(!parse_number(w[2], 20, 20000, seg.frequency)) fail(path, n, "frequency must be 20 .. 20000 Hz");
            if(!parse_number(w[3], 0.001, 10, seconds)) fail(path, n, "duration must be 0.001 .. 10 s");
            if(w.size() == 5 && !parse_number(w[4], -60, 0, seg.gain_db)) fail(path, n, "gain must be -60 .. 0 dB");
        } else if(w[0] == "rest") {
            if(w.size() != 2) fail(path, n, "rest takes SECONDS");
            if(!parse_number(w[1], 0.001, 10, seconds)) fail(path, n, "duration must be 0.001 .. 10 s");
        } else {
            fail(path, n, "unknown segment '%s' (tone or rest)", w[0].c_str());
        }
        // The shortest duration, 0.001 s, gives 44.1, rounded to 44, so a segment is never empty.
        seg.samples = std::lround(seconds * sample_rate);
        segments.push_back(seg);
    }
    if(segments.empty()) fail(path, n, "the recipe has no segments");
    return segments;
}

// Runs sox for one tone into `segment_file`; returns its exit status.
int sox_tone(const std::string& sox, const Segment& s, const std::string& segment_file) {
    // 44100 / 200 gives 220 samples, about 5 ms. Half the tone is the limit so that the two fades
    // can't overlap: a 44-sample tone gets 22 at each end.
    long fade = std::min<long>(sample_rate / 200, s.samples / 2);
    // Argument order matters to sox: the options before -n describe the null input, those after it
    // the output file, and the effects follow. -D turns dither off and -R fixes the random seed,
    // so a recipe gives repeatable bytes; -G guards against clipping. The "s" after the length
    // means samples, which gives the exact count that main checks.
    std::vector<std::string> args = {sox, "-D", "-R", "-G", "-r", std::to_string(sample_rate), "-c", "1", "-n",
                                     "-b", "16", "-e", "signed-integer", "-L", "-t", "raw", segment_file,
                                     "synth", std::to_string(s.samples) + "s", s.wave, std::to_string(s.frequency),
                                     "gain", std::to_string(s.gain_db)};
    if(fade > 0) {
        // The stop position "-0" means the end of the audio, so the last value is the length of
        // the fade-out.
        for(const std::string& a : {std::string("fade"), std::string("h"), std::to_string(fade) + "s",
                                    std::string("-0"), std::to_string(fade) + "s"})
            args.push_back(a);
    }
    // These pointers refer into the strings of args, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for(std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // No shell is involved, so a path with spaces arrives as one argument. A name without a slash
    // is looked up in PATH.
    if(posix_spawnp(&pid, sox.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if(waitpid(pid, &status, 0) < 0) return -1;
    // A sox killed by a signal has no exit status; -1 makes that a failure too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: soundgen [-x SOX] -o OUT RECIPE\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string sox = "sox", out_path, recipe;
    for(int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option given last, without its value, falls through to usage, as does a second
        // recipe.
        if((a == "-x" || a == "-o") && i + 1 < argc)
            (a == "-x" ? sox : out_path) = argv[++i];
        else if(!a.empty() && a[0] != '-' && recipe.empty())
            recipe = a;
        else
            usage();
    }
    if(out_path.empty() || recipe.empty()) usage();
    std::vector<Segment> segments = parse_recipe(recipe);

    // One scratch file beside the output, reused for each tone and removed after it.
    std::string segment_file = out_path + ".segment";
    std::vector<char> pcm;
    for(const Segment& s : segments) {
        if(s.wave.empty()) {
            // Two zero bytes per sample are silence in signed 16-bit PCM.
            pcm.insert(pcm.end(), (size_t)s.samples * 2, 0);
            continue;
        }
        if(sox_tone(sox, s, segment_file) != 0) {
            std::remove(segment_file.c_str());
            fail(recipe, s.line, "sox failed on this tone");
        }
        std::ifstream in(segment_file, std::ios::binary);
        std::vector<char> samples((std::istreambuf_iterator<char>(in)), {});
        std::remove(segment_file.c_str());
        // Catches a missing or short file despite a good exit status: 0.5 s is 22050 samples, so
        // 44100 bytes are expected.
        if((long)samples.size() != s.samples * 2)
            fail(recipe, s.line, "sox made %zu bytes, not %ld", samples.size(), s.samples * 2);
        pcm.insert(pcm.end(), samples.begin(), samples.end());
    }
    // The sound is written under a temporary name and renamed once complete, so a failed write
    // leaves an existing output as it was. The inner block closes the stream before the rename.
    std::string tmp = out_path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out.write(pcm.data(), (std::streamsize)pcm.size());
        if(!out.flush()) fail(out_path, 0, "cannot write");
    }
    std::rename(tmp.c_str(), out_path.c_str());
    return 0;
}
