// libFuzzer target: a whole .anim file through the header checks; an accepted header must
// describe the file exactly, so every frame it names is read inside the input.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "anim_format.h"
#include "tavo_log.h"

// The firmware's logging, outside the firmware: the lines are only formatted.
extern "C" void tavo_log_print_format(TavoLogLevel, const char*, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < ANIM_FORMAT_HEADER_SIZE) return 0;
    AnimFormatInfo info;
    if(!anim_format_parse_header(data, size, &info)) return 0;
    if(info.width == 0 || info.height == 0 || info.frame_count == 0 || info.width > ANIM_FORMAT_SIDE_MAX ||
       info.height > ANIM_FORMAT_SIDE_MAX || info.fps > ANIM_FORMAT_FPS_MAX)
        abort();
    if(anim_format_frame_offset(&info, info.frame_count) != size) abort();
    if(info.fps != 0 && anim_format_frame_period_ms(&info) == 0) abort();
    std::vector<uint8_t> frame(info.frame_size);
    for(uint32_t i = 0; i < info.frame_count; i++)
        memcpy(frame.data(), data + anim_format_frame_offset(&info, i), info.frame_size);
    return 0;
}
