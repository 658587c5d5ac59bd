// The card half of the storage fixture: host helpers and a boot on a card image. It calls no
// storage service, so tests of the block driver alone link it too.
#include "storage_fixture.hpp"

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tavo_fixture.hpp"
#include "tavo_hal_clock.h"
#include "tavo_hal_sdmmc.h"

namespace storagetest {

namespace {

// Card images are sparse, the partitions taken out of them are not: all go when the process ends.
struct TempDirs {
    std::vector<std::string> dirs;
    ~TempDirs() {
        std::error_code error;
        for (const std::string& dir : dirs) std::filesystem::remove_all(dir, error);
    }
} temp_dirs;

}  // namespace

std::string temp_dir() {
    char dir[] = "/tmp/storage-test-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    temp_dirs.dirs.push_back(dir);
    return dir;
}

int sh(const std::string& command) {
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sh_out(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

int cardtool(const std::string& args) { return sh(std::string(CARDTOOL) + " " + args); }

std::string make_card(unsigned mib) {
    const std::string image = temp_dir() + "/card.img";
    EXPECT_EQ(cardtool("mkimage " + image + " " + std::to_string(mib)), 0);
    return image;
}

bool put_files(const std::string& image, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = temp_dir();
    for(size_t i = 0; i < files.size(); i++) {
        const std::string& path = files[i].first;
        const std::string host = dir + "/file" + std::to_string(i);
        std::ofstream(host, std::ios::binary) << files[i].second;
        for(size_t slash = path.find('/', 5); slash != std::string::npos; slash = path.find('/', slash + 1))
            cardtool("mkdir " + image + " " + path.substr(0, slash) + " >/dev/null 2>&1");
        if(cardtool("put " + image + " " + host + " " + path) != 0) return false;
    }
    return true;
}

std::string run_on_card(const Boot& boot, const std::function<void()>& body) {
    std::string log_text;
    tavotest::run_hal(
        [&] {
            tavotest::LogCapture log;
            tavo_hal_clock_init();
            tavo_hal_sdmmc_init(false);
            body();
            log_text = log.text;
        },
        [&] {
            std::string error;
            ASSERT_TRUE(sim::mcu::sdmmc_card_open(boot.image, boot.bytes, &error)) << error;
            sim::mcu::sdmmc_set_card(boot.card);
            if(boot.before_scheduler) boot.before_scheduler();
        });
    sim::mcu::sdmmc_card_close();  // lets cardtool take the card
    return log_text;
}

}  // namespace storagetest
