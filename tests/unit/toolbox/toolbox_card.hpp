// Card images for the toolbox's file parts: made by cardtool, filled from the host, booted with
// the storage service (storagetest::run), read back with cardtool.
#pragma once

#include <functional>
#include <string>

#include "storage.h"
#include "storage_fixture.hpp"

namespace toolboxtest {

// A fresh image in the system's layout.
using storagetest::make_card;

// Boots on the image and runs body(storage) in the thread "test"; the log of the run.
std::string run(const std::string& image, const std::function<void(Storage*)>& body);

// Host side, while no run holds the image.
void put(const std::string& image, const std::string& host_file, const std::string& card_path);
void seed(const std::string& image, const std::string& host_dir, const std::string& card_path);
std::string get(const std::string& image, const std::string& card_path);  // "" when missing
bool exists(const std::string& image, const std::string& card_path);
std::string host_write(const std::string& name, const std::string& content);  // a temp file

// Firmware side, inside a run.
bool card_write(Storage* storage, const char* path, const std::string& content);
std::string card_read(Storage* storage, const char* path);

}  // namespace toolboxtest
