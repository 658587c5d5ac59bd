#include "anim_file.h"

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for(int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

bool refuse(std::string* why, const char* text) {
    if(why) *why = text;
    return false;
}

}  // namespace

uint64_t anim_file_frames_size(const AnimInfo& info, std::string* why) {
    if(info.width == 0 || info.height == 0 || info.frame_count == 0)
        return refuse(why, "width, height and frame count must not be 0");
    if(info.fps > anim_file_fps_max) return refuse(why, "fps must be 0 .. 100");
    if(info.bytes_per_pixel != 1 && info.bytes_per_pixel != 3) return refuse(why, "bytes per pixel must be 1 or 3");
    // width * height fits 64 bits; the rest is checked by division so nothing can wrap.
    uint64_t pixels = (uint64_t)info.width * info.height;
    if(pixels > (UINT32_MAX - anim_file_header_size) / info.bytes_per_pixel / info.frame_count)
        return refuse(why, "the file would be 4 GiB or more");
    return pixels * info.bytes_per_pixel * info.frame_count;
}

bool anim_file_encode(const AnimInfo& info, std::span<const uint8_t> frames, std::vector<uint8_t>& out,
                      std::string* why) {
    uint64_t size = anim_file_frames_size(info, why);
    if(size == 0) return false;
    if(frames.size() != size) return refuse(why, "the frames do not match width * height * bytes per pixel * count");
    out.clear();
    out.reserve(anim_file_header_size + size);
    for(uint32_t v : {anim_file_magic, anim_file_version, info.fps, info.bytes_per_pixel, info.width, info.height,
                      info.frame_count})
        put_u32(out, v);
    out.insert(out.end(), frames.begin(), frames.end());
    return true;
}
