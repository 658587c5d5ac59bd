// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace simtest {

struct TempDir {
    TempDir() {
        char dir[] = "/tmp/sim-board-XXXXXX";
        if(mkdtemp(dir)) path = dir;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

}  // namespace simtest
