/*
 * Moves files between the host and a card image by running cardtool, and reads or writes whole
 * files through the storage service during a run. A test fills the image with put or seed, hands
 * it to run, and looks at the result with get or exists once run has returned. Paths go into the
 * shell commands unquoted, so they must hold no spaces.
 */
#include "toolbox_card.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "storage_fixture.hpp"

namespace toolboxtest {

std::string run(const std::string& image, const std::function<void(Storage*)>& body) {
    storagetest::Boot boot;
    boot.image = image;
    return storagetest::run(boot, body);
}

void put(const std::string& image, const std::string& host_file, const std::string& card_path) {
    EXPECT_EQ(storagetest::cardtool("put " + image + " " + host_file + " " + card_path), 0) << card_path;
}

void seed(const std::string& image, const std::string& host_dir, const std::string& card_path) {
    EXPECT_EQ(storagetest::cardtool("seed " + image + " " + host_dir + " " + card_path), 0) << card_path;
}

std::string get(const std::string& image, const std::string& card_path) {
    return storagetest::sh_out(std::string(CARDTOOL) + " get " + image + " " + card_path + " - 2>/dev/null");
}

// Goes by cardtool's exit status, so an empty file counts as present, which get can't tell from a
// missing one.
bool exists(const std::string& image, const std::string& card_path) {
    return storagetest::sh(std::string(CARDTOOL) + " get " + image + " " + card_path + " /dev/null 2>/dev/null") == 0;
}

std::string host_write(const std::string& name, const std::string& content) {
    const std::string path = storagetest::temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

bool card_write(Storage* storage, const char* path, const std::string& content) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, content.data(), content.size()) == content.size();
    storage_file_free(file);
    return ok;
}

std::string card_read(Storage* storage, const char* path) {
    std::string content;
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        content.resize(storage_file_size(file));
        // Shrinks the text to the bytes really read if the read came up short.
        content.resize(storage_file_read(file, content.data(), content.size()));
    }
    storage_file_free(file);
    return content;
}

}  // namespace toolboxtest
