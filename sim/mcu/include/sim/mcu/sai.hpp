// The model side of SAI1: who hears block A's frames, and faults of the DMA that feeds it.
// Host code; runs on the core.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace sim::mcu {

// Frames as they leave block A on its data line (one sample per frame in mono mode), with the
// frame rate the registers give, in millihertz. Only while the block's pins carry its signals.
using SaiListener = std::function<void(std::span<const int16_t> frames, uint64_t rate_mhz)>;
void sai1_attach(SaiListener listener);

// The errors a GPDMA channel can report, raised on the channel serving SAI1 A's request line.
enum class DmaError { TriggerOverrun, UserSetting, UpdateLink, DataTransfer };
// False when no channel is running on that line.
bool sai1_inject_dma_error(DmaError error);

}  // namespace sim::mcu
