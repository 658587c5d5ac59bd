// What the galleries share: waiting until both panels show the gui's frames, and writing them.
#pragma once

#include <cstdio>
#include <string>

#include <sim/board/board.hpp>
#include <sim/board/front_matrix.hpp>

#include "gui.h"
#include "tavo_kernel.h"

namespace gallery {

// Lets the gui refresh and the panels take the frames (the matrix lights its rows only after its
// start-up frames), then `extra_ms` more.
inline void settle(Gui* gui, uint32_t extra_ms = 100) {
    for(int i = 0; i < 200; i++) {
        tavo_delay_ms(20);
        gui_lock(gui);
        const uint8_t* back = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
        bool drawn = false;
        for(size_t p = 0; p < 160 * 80 && !drawn; p++) drawn = back[p] != 0;
        gui_unlock(gui);
        if(drawn && sim::board::front_matrix().rows_on && i > 5) break;
    }
    tavo_delay_ms(extra_ms);
}

// <base>_back.png and <base>_front.png as the panels show them now.
inline bool write_panels(const char* program, const std::string& base) {
    std::string error;
    if(!sim::board::oled_write_png(base + "_back.png", &error) ||
       !sim::board::front_write_png(base + "_front.png", &error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return false;
    }
    printf("%s_back.png %s_front.png\n", base.c_str(), base.c_str());
    return true;
}

}  // namespace gallery
