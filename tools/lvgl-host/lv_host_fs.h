// A drive of in-memory files for host tests and tools: what is put in lv_host_fs_files() reads
// back through lv_fs under the drive's letter.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The files by path on the drive ("/img/a.bin" for "C:/img/a.bin").
std::map<std::string, std::vector<uint8_t>>& lv_host_fs_files();

// Registers the drive with the graphics layer; call once, after lv_init.
void lv_host_fs_register(char letter);
