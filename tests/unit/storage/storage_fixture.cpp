#include "storage_fixture.hpp"

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "../hal/hal_fixture.hpp"
#include "tavo_hal_clock.h"
#include "tavo_hal_sdmmc.h"
#include "tavo_record.h"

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

std::string run(const Boot& boot, const std::function<void(Storage*)>& body) {
    std::string log_text;
    haltest::run(
        [&] {
            haltest::LogCapture log;
            tavo_hal_clock_init();
            tavo_hal_sdmmc_init(false);
            TavoThread* service = tavo_thread_alloc_ex("StorageSrv", 8192, storage_srv, nullptr);
            tavo_thread_set_appid(service, "storage");
            tavo_thread_start(service);
            Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
            body(storage);
            tavo_record_close(RECORD_STORAGE);
            log_text = log.text;
        },
        [&] {
            std::string error;
            ASSERT_TRUE(sim::mcu::sdmmc_card_open(boot.image, boot.bytes, &error)) << error;
            sim::mcu::sdmmc_set_card(boot.card);
        });
    sim::mcu::sdmmc_card_close();  // lets cardtool take the card
    return log_text;
}

namespace {

int32_t thread_body(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    delete static_cast<std::function<void()>*>(context);
    return 0;
}

}  // namespace

TavoThread* start_thread(const char* name, const char* appid, std::function<void()> body) {
    TavoThread* thread = tavo_thread_alloc_ex(name, 16384, thread_body, new std::function<void()>(std::move(body)));
    tavo_thread_set_appid(thread, appid);
    tavo_thread_start(thread);
    return thread;
}

void join(TavoThread* thread) {
    tavo_thread_join(thread);
    tavo_thread_free(thread);
}

void in_thread(const char* name, const char* appid, const std::function<void()>& body) {
    join(start_thread(name, appid, body));
}

}  // namespace storagetest
