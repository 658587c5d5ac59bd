// Boots the runtime, the hardware layer and the storage service on a card image, and runs a
// test body in the thread "test". Images are made with the host's tools and cardtool.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/mcu/sdmmc.hpp"
#include "storage.h"
#include "tavo_thread.h"

namespace storagetest {

// A fresh folder for one test's files.
std::string temp_dir();
// Runs a shell command on the host; its exit status.
int sh(const std::string& command);
// Output of a shell command.
std::string sh_out(const std::string& command);
// cardtool with arguments; its exit status.
int cardtool(const std::string& args);
// A fresh image in the system's layout made by cardtool; `mib` sizes it (the "/bkp" partition
// takes 256 MiB).
std::string make_card(unsigned mib = 600);
// Puts host bytes onto the card `image` (card path -> bytes), making the folders on the way;
// false when cardtool refused one.
bool put_files(const std::string& image, const std::vector<std::pair<std::string, std::string>>& files);

struct Boot {
    std::string image;
    sim::mcu::CardType card = sim::mcu::CardType::Emmc;
    uint64_t bytes = 600ull << 20;  // used when the image is missing
    std::function<void()> before_scheduler = nullptr;  // after the card is in, before the kernel starts
};

// Boots the hardware layer with the card of `boot` (before the scheduler), sets up the clock and
// the block driver and runs body in the thread "test"; the log of the whole run is returned.
// Host helpers above and this one (card_fixture.cpp) need no storage service.
std::string run_on_card(const Boot& boot, const std::function<void()>& body);

// The same, with "StorageSrv" started and body(storage).
std::string run(const Boot& boot, const std::function<void(Storage*)>& body);

// Runs body in a new thread with `appid` and waits for it.
void in_thread(const char* name, const char* appid, const std::function<void()>& body);
// Starts a thread; join with join().
TavoThread* start_thread(const char* name, const char* appid, std::function<void()> body);
void join(TavoThread* thread);

}  // namespace storagetest
