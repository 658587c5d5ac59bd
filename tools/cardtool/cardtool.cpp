// cardtool: builds and inspects card images with the firmware's FatFs build and the card back
// end's own partition and format steps, over the image file instead of the card. Takes the
// image's exclusive flock, as the simulator does, so the two never write one card at once.
#include "diskio.h"
#include "ff.h"
#include "storage_layout.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/md5.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <getopt.h>

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kDefaultMiB = 1024;

int image_fd = -1;
uint64_t image_sectors = 0;

DSTATUS file_status(BYTE) { return image_fd >= 0 ? 0 : STA_NOINIT; }

DRESULT file_read(BYTE, BYTE* buff, LBA_t sector, UINT count) {
    const size_t bytes = size_t(count) * kSector;
    const ssize_t got = pread(image_fd, buff, bytes, off_t(sector * kSector));
    if (got < 0) return RES_ERROR;
    memset(buff + got, 0, bytes - size_t(got));
    return RES_OK;
}

DRESULT file_write(BYTE, const BYTE* buff, LBA_t sector, UINT count) {
    const size_t bytes = size_t(count) * kSector;
    return pwrite(image_fd, buff, bytes, off_t(sector * kSector)) == ssize_t(bytes) ? RES_OK : RES_ERROR;
}

DRESULT file_ioctl(BYTE, BYTE cmd, void* buff) {
    switch (cmd) {
    case CTRL_SYNC: return fdatasync(image_fd) == 0 ? RES_OK : RES_ERROR;
    case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buff) = LBA_t(image_sectors); return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = WORD(kSector); return RES_OK;
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = DWORD(kSector); return RES_OK;  // as the card reports it
    default: return RES_PARERR;
    }
}

FATFS volumes[2];
char volume_paths[2][4];

constexpr Diskio_drvTypeDef file_driver = {file_status, file_status, file_read, file_write, file_ioctl};


[[noreturn]] void fail(const std::string& text) {
    fprintf(stderr, "cardtool: %s\n", text.c_str());
    exit(1);
}

void check(FRESULT result, const std::string& what) {
    if (result != FR_OK) fail(what + ": FatFs error " + std::to_string(int(result)));
}

// Opens (optionally creating `create_bytes` sparse bytes) and locks the image, and links it
// as drives 0 and 1.
void open_image(const std::string& path, uint64_t create_bytes) {
    image_fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create_bytes ? O_CREAT : 0), 0644);
    if (image_fd < 0) fail(path + ": " + strerror(errno));
    if (flock(image_fd, LOCK_EX | LOCK_NB) != 0) fail(path + ": the card is in use (a simulator runs on it?)");
    if (create_bytes && (ftruncate(image_fd, 0) != 0 || ftruncate(image_fd, off_t(create_bytes)) != 0)) {
        fail(path + ": " + strerror(errno));
    }
    struct stat st {};
    fstat(image_fd, &st);
    image_sectors = uint64_t(st.st_size) / kSector;
    for (int i = 0; i < 2; i++) {
        FATFS_LinkDriverEx(&file_driver, volume_paths[i], 0);
        f_mount(&volumes[i], volume_paths[i], 0);  // registered; mounted on first use
    }
}

void mount_volumes() {
    for (int i = 0; i < 2; i++) check(f_mount(&volumes[i], volume_paths[i], 1), std::string("mount ") + volume_paths[i]);
}

void close_image() {
    for (const char* p : volume_paths) f_mount(nullptr, p, 0);
    if (fsync(image_fd) != 0) fail(std::string("sync: ") + strerror(errno));
    close(image_fd);
}

// "/bkp/..." and "/ext/..." as FatFs paths.
std::string fat_path(const std::string& path) {
    if (path.rfind("/bkp", 0) == 0 && (path.size() == 4 || path[4] == '/')) return "0:/" + path.substr(4);
    if (path.rfind("/ext", 0) == 0 && (path.size() == 4 || path[4] == '/')) return "1:/" + path.substr(4);
    fail(path + ": not on /bkp or /ext");
}

void put_file(const std::string& host, const std::string& card) {
    FILE* in = fopen(host.c_str(), "rb");
    if (!in) fail(host + ": " + strerror(errno));
    FIL fil;
    check(f_open(&fil, fat_path(card).c_str(), FA_WRITE | FA_CREATE_ALWAYS), card);
    std::vector<char> buffer(1 << 16);
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        UINT done = 0;
        check(f_write(&fil, buffer.data(), UINT(n), &done), card);
        if (done != n) fail(card + ": volume full");
    }
    fclose(in);
    check(f_close(&fil), card);
}

// Reads a card file chunk by chunk.
template <typename Sink>
void read_file(const std::string& card, Sink sink) {
    FIL fil;
    check(f_open(&fil, fat_path(card).c_str(), FA_READ), card);
    std::vector<char> buffer(1 << 16);
    UINT done = 0;
    do {
        check(f_read(&fil, buffer.data(), UINT(buffer.size()), &done), card);
        sink(buffer.data(), done);
    } while (done == buffer.size());
    f_close(&fil);
}

void make_dirs(const std::string& card) {
    for (size_t at = 5; at <= card.size(); at++) {
        if (at == card.size() || card[at] == '/') {
            const std::string folder = fat_path(card.substr(0, at));
            const FRESULT r = f_mkdir(folder.c_str());
            FILINFO info;
            if (r == FR_EXIST && f_stat(folder.c_str(), &info) == FR_OK && !(info.fattrib & AM_DIR)) {
                fail(card.substr(0, at) + ": a file of that name exists");
            }
            if (r != FR_OK && r != FR_EXIST) check(r, card.substr(0, at));
        }
    }
}

// `card` "/" takes the tree's top level as the card's: its folders bkp/ and ext/ are the volumes.
void seed_tree(const std::filesystem::path& host, const std::string& card) {
    const std::string base = card == "/" ? std::string() : card;
    make_dirs(base);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(host, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) seed_tree(entry.path(), base + "/" + name);
        else put_file(entry.path().string(), base + "/" + name);
    }
    if (error) fail(host.string() + ": " + error.message());
}

const char kUsage[] =
            "usage: cardtool mkimage IMAGE [SIZE_MIB]   partition and format as the firmware does\n"
            "       cardtool format IMAGE /bkp|/ext     format one volume as the firmware does\n"
            "       cardtool ls IMAGE PATH\n"
            "       cardtool mkdir IMAGE PATH\n"
            "       cardtool put IMAGE HOST_FILE PATH\n"
            "       cardtool get IMAGE PATH HOST_FILE|-\n"
            "       cardtool md5 IMAGE PATH\n"
            "       cardtool seed IMAGE HOST_DIR PATH   copy a host tree onto the card\n"
            "                                           (PATH /: HOST_DIR holds bkp/ and ext/)\n"
            "       cardtool --help\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

// -h and --help print the usage on standard output; any other option is a usage error.
bool parse_options(int argc, char** argv, bool* help) {
    const option options[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, "+h", options, nullptr)) != -1;) {
        if (code != 'h') return false;
        *help = true;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool help = false;
    if (!parse_options(argc, argv, &help)) return usage();
    if (help) {
        fputs(kUsage, stdout);
        return 0;
    }
    argv += optind - 1;
    argc -= optind - 1;
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const std::string image = argv[2];
    const std::vector<std::string> args(argv + 3, argv + argc);

    if (command == "mkimage" && args.size() <= 1) {
        const uint64_t mib = args.empty() ? kDefaultMiB : strtoull(args[0].c_str(), nullptr, 10);
        if (mib * 1024 * 1024 / kSector <= STORAGE_BACKUP_SECTORS) fail("the card must be larger than 256 MiB");
        open_image(image, mib << 20);
        check(storage_layout_fdisk(LBA_t(image_sectors)), "partitioning");
        check(storage_layout_mkfs("0:/", FM_EXFAT), "formatting /bkp");
        check(storage_layout_mkfs("1:/", FM_EXFAT), "formatting /ext");
        close_image();
        return 0;
    }
    open_image(image, 0);
    if (command == "format" && args.size() == 1) {
        const std::string path = fat_path(args[0]);
        check(storage_layout_mkfs(path.c_str(), FM_ANY), "formatting " + args[0]);
        check(storage_layout_set_label(path.c_str()), "labelling " + args[0]);
        check(storage_layout_mark_format(uint8_t(1u << (path[0] - '0')), false), "completing " + args[0]);
        close_image();
        return 0;
    }
    mount_volumes();
    if (command == "ls" && args.size() == 1) {
        DIR dir;
        check(f_opendir(&dir, fat_path(args[0]).c_str()), args[0]);
        FILINFO fno;
        while (f_readdir(&dir, &fno) == FR_OK && fno.fname[0]) {
            if (fno.fattrib & AM_DIR) printf("[D] %s\n", fno.fname);
            else printf("[F] %s %llu\n", fno.fname, (unsigned long long)fno.fsize);
        }
        f_closedir(&dir);
    } else if (command == "mkdir" && args.size() == 1) {
        make_dirs(args[0]);  // as mkdir -p: folders that exist are fine
    } else if (command == "put" && args.size() == 2) {
        put_file(args[0], args[1]);
    } else if (command == "get" && args.size() == 2) {
        FILE* out = args[1] == "-" ? stdout : fopen(args[1].c_str(), "wb");
        if (!out) fail(args[1] + ": " + strerror(errno));
        read_file(args[0], [out](const char* data, UINT n) { fwrite(data, 1, n, out); });
        if (out != stdout) fclose(out);
    } else if (command == "md5" && args.size() == 1) {
        mbedtls_md5_context md5;
        mbedtls_md5_init(&md5);
        mbedtls_md5_starts_ret(&md5);
        read_file(args[0], [&md5](const char* data, UINT n) {
            mbedtls_md5_update_ret(&md5, reinterpret_cast<const unsigned char*>(data), n);
        });
        unsigned char digest[16];
        mbedtls_md5_finish_ret(&md5, digest);
        mbedtls_md5_free(&md5);
        for (unsigned char b : digest) printf("%02x", b);
        printf("  %s\n", args[0].c_str());
    } else if (command == "seed" && args.size() == 2) {
        seed_tree(args[0], args[1]);
    } else {
        close_image();
        return usage();
    }
    close_image();
    return 0;
}
