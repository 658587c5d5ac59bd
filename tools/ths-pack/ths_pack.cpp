// ths-pack [-w WINDOW_BITS] [-l LOOKAHEAD_BITS] INPUT OUTPUT.ths
//
// Packs INPUT, a folder or a tar file, into a .ths file: the 7-byte "HSDS" header, then the tar
// stream compressed with heatshrink. A folder becomes a GNU-format tar with names relative to
// it, in name order, so the same folder always gives the same file.

#include <archive.h>
#include <archive_entry.h>
#include <heatshrink_encoder.h>

#include <toolbox/compress.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Readers ignore the version byte.
constexpr uint8_t ths_version = 1;
// heatshrink's encoder indexes its 2 x window buffer with 16-bit counters, which wrap (and
// loop for ever) at a 15-bit window; the decoder takes 15 bits all the same.
constexpr uint8_t ths_window_bits_max = 14;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: ths-pack [-w WINDOW_BITS] [-l LOOKAHEAD_BITS] INPUT OUTPUT.ths\n"
                         "  INPUT is a folder or a tar file; WINDOW_BITS 4..14, LOOKAHEAD_BITS 3..WINDOW_BITS-1;\n"
                         "  defaults -w 11 -l 4\n");
    std::exit(2);
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if(!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ARCHIVE_OK is 0 and libarchive's warnings are negative as well, so a mere warning also stops the
// packing.
void archive_check(archive* a, int rc, const std::string& what) {
    if(rc < ARCHIVE_OK) {
        throw std::runtime_error(what + ": " + archive_error_string(a));
    }
}

// libarchive's write callback. data is the Bytes vector given to archive_write_open, and returning
// the full size reports the whole block as taken.
la_ssize_t tar_append(archive*, void* data, const void* buffer, size_t size) {
    auto* out = static_cast<Bytes*>(data);
    out->insert(out->end(), static_cast<const uint8_t*>(buffer),
        static_cast<const uint8_t*>(buffer) + size);
    return static_cast<la_ssize_t>(size);
}

// Adds one path to the archive. The time is set to zero, the permissions are fixed by type and no
// owner is set, so the entry depends on the name, type and contents and not on the machine it was
// packed on.
void tar_add(archive* a, const fs::path& root, const fs::path& path) {
    std::string name = fs::relative(path, root).generic_string();
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_mtime(entry, 0, 0);
    // symlink_status doesn't follow links, so a link to a folder is stored as a link and not as a
    // copy.
    fs::file_status status = fs::symlink_status(path);
    Bytes data;
    if(fs::is_symlink(status)) {
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, fs::read_symlink(path).c_str());
    } else if(fs::is_directory(status)) {
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
    } else if(fs::is_regular_file(status)) {
        // Read in full before the header goes out, because a tar header carries the size ahead of
        // the data.
        data = read_file(path);
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    } else {
        archive_entry_free(entry);
        throw std::runtime_error("unsupported file type: " + path.string());
    }
    int rc = archive_write_header(a, entry);
    // Freed before the check, which may throw.
    archive_entry_free(entry);
    archive_check(a, rc, name);
    if(!data.empty() &&
        archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
        throw std::runtime_error(name + ": " + archive_error_string(a));
    }
}

// The folder itself gets no entry, only what is below it. Directory iteration has no defined
// order, so the paths are collected and sorted first; without that the same folder could give
// different files.
Bytes tar_folder(const fs::path& root) {
    std::vector<fs::path> paths;
    for(const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(entry.path());
    }
    // Name order puts each folder before its contents.
    std::sort(paths.begin(), paths.end());

    Bytes out;
    archive* a = archive_write_new();
    archive_write_set_format_gnutar(a);
    archive_check(a, archive_write_open(a, &out, nullptr, tar_append, nullptr), "tar");
    for(const auto& path : paths) {
        tar_add(a, root, path);
    }
    // Closing flushes the last blocks and the end-of-archive mark into out, so it must come before
    // out is returned.
    archive_check(a, archive_write_close(a), "tar");
    archive_write_free(a);
    return out;
}

// Empties the encoder's output. heatshrink must be polled until it has no more to give before it
// accepts further input, so compress calls this after every sink and every unfinished finish.
void encoder_drain(heatshrink_encoder* encoder, Bytes& out) {
    uint8_t buffer[4096];
    HSE_poll_res res;
    do {
        size_t got = 0;
        res = heatshrink_encoder_poll(encoder, buffer, sizeof(buffer), &got);
        if(res < 0) throw std::runtime_error("heatshrink poll failed");
        out.insert(out.end(), buffer, buffer + got);
    } while(res == HSER_POLL_MORE);
}

// Feeds the input in whatever portions the encoder accepts: sink reports how much it took and done
// moves on by that. Empty input skips the loop and goes straight to finish.
Bytes compress(Bytes& input, uint8_t window_sz2, uint8_t lookahead_sz2) {
    // The window is checked here because the encoder would accept 15. Its own limits make alloc
    // return null, so both cases end in the one error below.
    heatshrink_encoder* encoder = window_sz2 <= ths_window_bits_max ?
                                      heatshrink_encoder_alloc(window_sz2, lookahead_sz2) :
                                      nullptr;
    if(!encoder) throw std::runtime_error("window (4..14) or lookahead (3..window-1) out of range");
    Bytes out;
    for(size_t done = 0; done < input.size();) {
        size_t sunk = 0;
        if(heatshrink_encoder_sink(encoder, input.data() + done, input.size() - done, &sunk) < 0) {
            throw std::runtime_error("heatshrink sink failed");
        }
        done += sunk;
        encoder_drain(encoder, out);
    }
    // finish marks the end of input and asks for more polling until the remaining matches and the
    // last partial byte are out.
    while(heatshrink_encoder_finish(encoder) == HSER_FINISH_MORE) {
        encoder_drain(encoder, out);
    }
    heatshrink_encoder_free(encoder);
    return out;
}

// The range 0 .. 255 only protects the cast, as 256 would otherwise become 0; compress applies the
// real limits. Trailing text, as in "11x", and an empty argument lead to usage.
uint8_t parse_bits(const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if(*text == '\0' || *end != '\0' || value < 0 || value > 255) usage();
    return static_cast<uint8_t>(value);
}

} // namespace

int main(int argc, char** argv) {
    uint8_t window_sz2 = 11;
    uint8_t lookahead_sz2 = 4;
    int arg = 1;
    // Options come in pairs before the paths. For "-w 10 in out", argc is 5 and arg moves from 1
    // to 3, leaving the two paths that the check below requires.
    for(; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        if(std::strcmp(argv[arg], "-w") == 0) {
            window_sz2 = parse_bits(argv[arg + 1]);
        } else if(std::strcmp(argv[arg], "-l") == 0) {
            lookahead_sz2 = parse_bits(argv[arg + 1]);
        } else {
            usage();
        }
    }
    if(argc - arg != 2) usage();
    fs::path input = argv[arg];
    fs::path output = argv[arg + 1];

    try {
        // Whatever is not a folder is taken to be a tar already and packed byte for byte, without
        // a look at its contents.
        Bytes tar = fs::is_directory(input) ? tar_folder(input) : read_file(input);
        Bytes packed = compress(tar, window_sz2, lookahead_sz2);
        // Four magic bytes, lowest first, then the version and the two sizes, which a decoder
        // needs to match the encoder's settings.
        const uint8_t header[HEATSHRINK_STREAM_HEADER_SIZE] = {
            HEATSHRINK_STREAM_MAGIC & 0xFF, (HEATSHRINK_STREAM_MAGIC >> 8) & 0xFF,
            (HEATSHRINK_STREAM_MAGIC >> 16) & 0xFF, HEATSHRINK_STREAM_MAGIC >> 24, ths_version,
            window_sz2, lookahead_sz2};
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(header), sizeof(header));
        out.write(reinterpret_cast<const char*>(packed.data()),
            static_cast<std::streamsize>(packed.size()));
        // Closing flushes the stream, so a write that fails only at this point is still caught by
        // the check below.
        out.close();
        if(!out) throw std::runtime_error("cannot write " + output.string());
    } catch(const std::exception& e) {
        std::fprintf(stderr, "ths-pack: %s\n", e.what());
        return 1;
    }
    return 0;
}
