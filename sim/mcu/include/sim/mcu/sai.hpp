// The model side of SAI1: who hears block A's lines, and faults of the DMA that feeds it.
// Host code; runs on the core.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace sim::mcu {

// Block A's lines over a run of bit clocks, as the block drives them: per SCK period, the
// frame-sync and serial-data levels. `change_on_rising`: both change on SCK's rising edge
// (CKSTR clear), else on its falling edge. `frame_rate_mhz`: frames per second x 1000. A run
// starting right after the block was enabled begins with the last bit of an idle frame (a frame
// sync asserted before the first bit belongs there); `restart` says so.
struct SaiLines {
    std::span<const uint8_t> fs;
    std::span<const uint8_t> sd;
    bool change_on_rising;
    bool restart;
    uint32_t frames;
    uint64_t frame_rate_mhz;
};
// Only while the block's pins carry its signals.
using SaiListener = std::function<void(const SaiLines& lines)>;
void sai1_attach(SaiListener listener);

// The errors a GPDMA channel can report, raised on the channel serving SAI1 A's request line.
enum class DmaError { TriggerOverrun, UserSetting, UpdateLink, DataTransfer };
// False when no channel is running on that line.
bool sai1_inject_dma_error(DmaError error);

}  // namespace sim::mcu
