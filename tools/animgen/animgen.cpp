// animgen -o OUT.anim [--fps N] [--format l8|rgb888] FRAME.png...
// animgen -o OUT.anim [--fps N] [--format l8|rgb888] --pattern sweep|gradient --size WxH --frames N
// animgen -o OUT.anim [--fps N] [--format l8|rgb888] --size WxH --frames N --draw COMMAND...
//
// Writes a .anim file from PNG frames (all of one size; transparent pixels are drawn over
// black), from a generated pattern ("sweep" moves a white column across a dark field, one
// column a frame; "gradient" scrolls a left-to-right ramp from black to white) or from drawing
// commands, each given with its own --draw and painted in order (anim_draw.h). fps defaults to
// 10, the format to rgb888.

#include <spng.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "anim_draw.h"
#include "anim_file.h"

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char* fmt, ...) {
    std::fprintf(stderr, "animgen: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(1);
}

// One PNG as RGB over black.
std::vector<Rgb> read_png(const std::string& path, uint32_t& w, uint32_t& h) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    if(!in && !in.eof()) die("%s: cannot read", path.c_str());
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.data(), file.size());
    spng_ihdr ihdr;
    size_t size = 0;
    std::vector<uint8_t> rgba;
    int err = spng_get_ihdr(ctx, &ihdr);
    if(err == 0) err = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    if(err == 0) {
        rgba.resize(size);
        err = spng_decode_image(ctx, rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    }
    spng_ctx_free(ctx);
    if(err != 0) die("%s: not a PNG image: %s", path.c_str(), spng_strerror(err));
    w = ihdr.width;
    h = ihdr.height;
    std::vector<Rgb> px((size_t)w * h);
    for(size_t i = 0; i < px.size(); i++) {
        const uint8_t* p = &rgba[i * 4];
        px[i] = Rgb{(uint8_t)(p[0] * p[3] / 255), (uint8_t)(p[1] * p[3] / 255), (uint8_t)(p[2] * p[3] / 255)};
    }
    return px;
}

std::vector<Rgb> pattern_frame(const std::string& name, uint32_t w, uint32_t h, uint32_t index) {
    std::vector<Rgb> px((size_t)w * h);
    for(uint32_t y = 0; y < h; y++)
        for(uint32_t x = 0; x < w; x++) {
            uint8_t v;
            if(name == "sweep")
                v = x == index % w ? 255 : 32;
            else
                v = (uint8_t)(w == 1 ? 255 : ((x + index) % w) * 255 / (w - 1));
            px[(size_t)y * w + x] = Rgb{v, v, v};
        }
    return px;
}

// Appends one frame in the file's pixel format.
void append_frame(std::vector<uint8_t>& out, const std::vector<Rgb>& px, uint32_t bpp) {
    for(const Rgb& c : px) {
        if(bpp == 3) {
            out.push_back(c.b);
            out.push_back(c.g);
            out.push_back(c.r);
        } else {
            // The graphics layer's luminance weights.
            out.push_back((uint8_t)((c.r * 77 + c.g * 150 + c.b * 29) >> 8));
        }
    }
}

uint32_t parse_u32(const char* s, const char* what) {
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    if(*s == '\0' || *end != '\0' || v > UINT32_MAX) die("bad %s '%s'", what, s);
    return (uint32_t)v;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: animgen -o OUT.anim [--fps N] [--format l8|rgb888] FRAME.png...\n"
                 "       animgen -o OUT.anim [--fps N] [--format l8|rgb888] --pattern sweep|gradient --size WxH "
                 "--frames N\n"
                 "       animgen -o OUT.anim [--fps N] [--format l8|rgb888] --size WxH --frames N --draw COMMAND...\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string out_path, pattern;
    AnimInfo info{10, 3, 0, 0, 0};
    std::vector<std::string> pngs, draws;
    for(int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if(a == "-o" && has_value) {
            out_path = argv[++i];
        } else if(a == "--fps" && has_value) {
            info.fps = parse_u32(argv[++i], "fps");
        } else if(a == "--format" && has_value) {
            std::string f = argv[++i];
            if(f != "l8" && f != "rgb888") die("unknown format '%s'", f.c_str());
            info.bytes_per_pixel = f == "l8" ? 1 : 3;
        } else if(a == "--pattern" && has_value) {
            pattern = argv[++i];
            if(pattern != "sweep" && pattern != "gradient") die("unknown pattern '%s'", pattern.c_str());
        } else if(a == "--draw" && has_value) {
            draws.push_back(argv[++i]);
        } else if(a == "--size" && has_value) {
            std::string s = argv[++i];
            size_t x = s.find('x');
            if(x == std::string::npos) die("bad size '%s'", s.c_str());
            info.width = parse_u32(s.substr(0, x).c_str(), "width");
            info.height = parse_u32(s.substr(x + 1).c_str(), "height");
        } else if(a == "--frames" && has_value) {
            info.frame_count = parse_u32(argv[++i], "frame count");
        } else if(!a.empty() && a[0] != '-') {
            pngs.push_back(a);
        } else {
            usage();
        }
    }
    if(out_path.empty() || (int)!pattern.empty() + (int)!pngs.empty() + (int)!draws.empty() != 1) usage();

    std::vector<uint8_t> frames;
    if(!draws.empty()) {
        std::string why;
        if(anim_file_frames_size(info, &why) == 0) die("%s", why.c_str());
        std::vector<DrawCommand> commands(draws.size());
        for(size_t c = 0; c < draws.size(); c++)
            if(!draw_parse(draws[c], info.frame_count, commands[c], &why)) die("'%s': %s", draws[c].c_str(), why.c_str());
        for(uint32_t f = 0; f < info.frame_count; f++) {
            Picture picture(info.width, info.height);
            for(const DrawCommand& c : commands) draw_apply(c, f, picture);
            append_frame(frames, picture.px, info.bytes_per_pixel);
        }
    } else if(pattern.empty()) {
        info.frame_count = (uint32_t)pngs.size();
        for(const std::string& p : pngs) {
            uint32_t w, h;
            std::vector<Rgb> px = read_png(p, w, h);
            if(&p == &pngs[0]) info.width = w, info.height = h;
            if(w != info.width || h != info.height)
                die("%s is %ux%u; the first frame is %ux%u", p.c_str(), (unsigned)w, (unsigned)h,
                    (unsigned)info.width, (unsigned)info.height);
            append_frame(frames, px, info.bytes_per_pixel);
        }
    } else {
        std::string why;
        if(anim_file_frames_size(info, &why) == 0) die("%s", why.c_str());
        for(uint32_t f = 0; f < info.frame_count; f++)
            append_frame(frames, pattern_frame(pattern, info.width, info.height, f), info.bytes_per_pixel);
    }

    std::vector<uint8_t> file;
    std::string why;
    if(!anim_file_encode(info, frames, file, &why)) die("%s", why.c_str());
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), (std::streamsize)file.size());
    if(!out.flush()) die("%s: cannot write", out_path.c_str());
    return 0;
}
