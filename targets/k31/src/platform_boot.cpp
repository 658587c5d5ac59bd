// The update stage loader. It runs before the kernel and any service: FatFs is used directly on
// the card, and every failure ends it quietly (main then resets into a normal boot).
#include "platform_boot.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <ff.h>
#include <k31_ll.h>
#include <memmgr.h>
#include <tavo_hal_clock.h>
#include <tavo_hal_cortex.h>
#include <tavo_hal_interrupt.h>
#include <tavo_hal_mpu.h>
#include <tavo_hal_sdmmc.h>
#include <tavo_string.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/path.h>
#include <update_config.h>
#include <update_manifest.h>
#include <update_stage.h>

namespace {

// Holds the manifest's path in the firmware's own notation, which platform_boot_read_manifest_path
// turns into a FatFs path.
constexpr char kPointerPath[] = "1:/.sys_update.txt";
// UPDATE_PENDING_FILE_PATH on drive 1.
constexpr char kPendingPath[] = "1:/.sys_update_pending";
constexpr size_t kVolumePathSize = 256;

// One heap block per volume: the FatFs object, then its drive path.
struct MountPoint {
    FATFS fs;
    char path[kVolumePathSize];
};

// Allocated by platform_boot_update_sys_init and released by platform_boot_update_sys_deinit; the
// steps between them rely on both entries being set.
MountPoint* mount_points[2];
bool mounted;

// A FatFs file open for reading, closed whatever the outcome.
class ReadFile {
public:
    // file_ is declared before open_, so it exists by the time f_open fills it. The size and read
    // methods may be used only when is_open() is true.
    explicit ReadFile(const char* path)
        : open_(f_open(&file_, path, FA_READ) == FR_OK) {
    }
    ~ReadFile() {
        if(open_) f_close(&file_);
    }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    bool is_open() const { return open_; }
    FSIZE_t size() { return f_size(&file_); }
    // FatFs returns FR_OK even when the file ends early, so the byte count has to match as well.
    bool read_whole(void* buffer, UINT size) {
        UINT got = 0;
        return f_read(&file_, buffer, size, &got) == FR_OK && got == size;
    }
    // A read error gives 0, the same as an empty file; callers refuse both alike.
    UINT read_some(void* buffer, UINT size) {
        UINT got = 0;
        return f_read(&file_, buffer, size, &got) == FR_OK ? got : 0;
    }

private:
    FIL file_;
    bool open_;
};

bool replace_volume_prefix(TavoString* path, std::string_view volume, const char* drive) {
    const std::string_view text(tavo_string_get_cstr(path));
    if(text.substr(0, volume.size()) != volume) return false;
    if(text.size() > volume.size() && text[volume.size()] != '/') return false;
    tavo_string_replace_at(path, 0, volume.size(), drive);
    return true;
}

// The cluster count itself is not used; the query only proves that the volume's allocation data
// can be read.
bool free_space_readable(const char* drive) {
    DWORD clusters = 0;
    FATFS* fs = nullptr;
    return f_getfree(drive, &clusters, &fs) == FR_OK;
}

}  // namespace

void platform_boot_update_sys_init(void) {
    tavo_hal_mpu_init();
    // The clock set-up switches on SYSCFG, which tavo_hal_bus_enable accepts only while it is off.
    // It can therefore run once per boot, and main resets after this path instead of going on to
    // tavo_hal_init.
    tavo_hal_clock_init();
    tavo_hal_interrupt_init();
    tavo_hal_sdmmc_init(false);
    for(MountPoint*& point : mount_points) {
        point = static_cast<MountPoint*>(malloc(sizeof(MountPoint)));
        fatfs_init(point->path, 0);
    }
}

bool platform_boot_update_mount_fs(void) {
    if(!tavo_hal_sdmmc_init_card()) return false;
    for(MountPoint* point : mount_points) {
        // Option 1 mounts at once, so a missing file system shows up here and not at the first
        // f_open.
        if(f_mount(&point->fs, point->path, 1) != FR_OK) return false;
    }
    // Set before the free space check, so that the volumes are unmounted even if that check fails.
    mounted = true;
    return free_space_readable(mount_points[0]->path) && free_space_readable(mount_points[1]->path);
}

// The caller frees the returned string. The file has to hold the bare path, as nothing is trimmed:
// a trailing newline would become part of the name.
TavoString* platform_boot_read_manifest_path(const char* pointer_path) {
    char text[UPDATE_POINTER_PATH_MAX + 2];
    UINT got = 0;
    {
        ReadFile pointer(pointer_path);
        if(!pointer.is_open()) return nullptr;
        // Reading one byte more than allowed exposes a path that is too long. With a maximum of
        // 10, an 11-byte read is refused below, and the buffer's 12th byte leaves room for the
        // terminator.
        got = pointer.read_some(text, UPDATE_POINTER_PATH_MAX + 1);
    }
    text[got] = '\0';
    // A differing strlen means a zero byte inside the text, which would silently cut the path
    // short.
    if(got == 0 || got > UPDATE_POINTER_PATH_MAX || strlen(text) != got) return nullptr;
    TavoString* path = tavo_string_alloc_set_str(text);
    if(!replace_volume_prefix(path, "/ext", "1:/") && !replace_volume_prefix(path, "/bkp", "0:/")) {
        tavo_string_free(path);
        return nullptr;
    }
    return path;
}

namespace {

// The manifest's text was signed by the trusted key: its signature lies beside it.
bool manifest_signed(const char* manifest_path, const char* text, size_t size) {
    TavoString* path = tavo_string_alloc_printf("%s%s", manifest_path, UPDATE_SIGNATURE_SUFFIX);
    char signature[UPDATE_SIGNATURE_HEX_SIZE + 2];
    UINT got = 0;
    {
        ReadFile file(tavo_string_get_cstr(path));
        if(file.is_open()) got = file.read_some(signature, UPDATE_SIGNATURE_HEX_SIZE + 1);
    }
    tavo_string_free(path);
    signature[got] = '\0';
    uint8_t digest[UPDATE_STAGE_DIGEST_SIZE];
    update_stage_digest(text, size, digest);
    return got == UPDATE_SIGNATURE_HEX_SIZE && update_signature_valid(digest, signature);
}

}  // namespace

// The caller owns the returned manifest. The signature check and the parser work on the same
// buffer, so the text that is parsed is exactly the text that was checked, with no second read
// from the card.
UpdateManifest* platform_boot_load_update_config(const char* manifest_path) {
    char text[UPDATE_MANIFEST_SIZE_MAX + 1];
    FSIZE_t size = 0;
    {
        ReadFile file(manifest_path);
        if(!file.is_open()) return nullptr;
        size = file.size();
        if(size == 0 || size > UPDATE_MANIFEST_SIZE_MAX) return nullptr;
        if(!file.read_whole(text, UINT(size))) return nullptr;
    }
    text[size] = '\0';
    if(!manifest_signed(manifest_path, text, size_t(size))) return nullptr;
    UpdateManifest* manifest = updater_manifest_alloc();
    // The paths are tested as the manifest gives them; platform_boot_exec_update puts the
    // directory in front only afterwards.
    if(!updater_manifest_init_from_memory(manifest, text, size_t(size)) || !updater_manifest_paths_are_inside(manifest)) {
        updater_manifest_free(manifest);
        return nullptr;
    }
    return manifest;
}

// Expects paths already prefixed with the manifest's directory. On true the caller owns *buffer;
// on false the image is freed and both outputs stay untouched.
bool platform_boot_load_and_verify_stage(UpdateManifest* manifest, uint8_t** buffer, uint32_t* size) {
    const TavoString* stage_path = updater_manifest_get_path(manifest, UpdateManifestPathStage);
    if(tavo_string_empty(stage_path)) return false;
    ReadFile stage(tavo_string_get_cstr(stage_path));
    if(!stage.is_open() || !update_stage_size_valid(stage.size())) return false;
    const auto stage_size = static_cast<uint32_t>(stage.size());
    auto* image = static_cast<uint8_t*>(memmgr_try_alloc(stage_size));
    if(image == nullptr) return false;
    uint8_t digest[UPDATE_STAGE_DIGEST_SIZE];
    // The chain stops at the first failure, so the checksum and entry test never run on a partly
    // read image.
    bool valid = stage.read_whole(image, stage_size) &&
                 crc32_calc_buffer(0, image, stage_size) == updater_manifest_get_updater_stage_crc32(manifest) &&
                 update_stage_entry_valid(image, stage_size);
    if(valid) {
        update_stage_digest(image, stage_size, digest);
        // The expected digest comes from the signed manifest, which extends the signature to the
        // stage image.
        valid = update_digest_matches(digest, tavo_string_get_cstr(updater_manifest_get_sha256(manifest,
            UpdateManifestPathStage)));
    }
    if(!valid) {
        free(image);
        return false;
    }
    *buffer = image;
    *size = stage_size;
    return true;
}

// Interrupts go off first because the copy may overwrite RAM that handlers use. Source and
// destination may overlap, hence memmove, and nothing on the heap can be relied on afterwards.
void platform_boot_jump_to_stage(uint8_t* buffer, uint32_t size) {
    __disable_irq();
    // On the device the heap buffer lies in the same RAM as the destination.
    memmove(k31_memory(UPDATE_STAGE_RAM_BASE, size), buffer, size);
    tavo_hal_cortex_jump(TavoHalCortexJumpSRAM);
}

void platform_boot_exec_update(void) {
    TavoString* manifest_path = nullptr;
    UpdateManifest* manifest = nullptr;
    uint8_t* stage = nullptr;
    uint32_t stage_size = 0;
    const bool mounted_fs = platform_boot_update_mount_fs();
    // This boot is the attempt the pending mark asked for, whatever comes of it.
    if(mounted_fs) f_unlink(kPendingPath);
    // Each step runs only if the one before succeeded, and the pointers still null show how far it
    // got.
    if(mounted_fs && (manifest_path = platform_boot_read_manifest_path(kPointerPath)) != nullptr &&
       (manifest = platform_boot_load_update_config(tavo_string_get_cstr(manifest_path))) != nullptr) {
        TavoString* dirname = tavo_string_alloc();
        path_extract_dirname(tavo_string_get_cstr(manifest_path), dirname);
        updater_manifest_prefix_paths(manifest, tavo_string_get_cstr(dirname));
        tavo_string_free(dirname);
        if(platform_boot_load_and_verify_stage(manifest, &stage, &stage_size)) {
            // Does not return, so the clean-up below is reached only when no stage was started.
            platform_boot_jump_to_stage(stage, stage_size);
        }
    }
    updater_manifest_free(manifest);
    if(manifest_path != nullptr) tavo_string_free(manifest_path);
}

void platform_boot_update_sys_deinit(void) {
    // FatFs keeps pointers to the FATFS objects inside the blocks, so the volumes are unmounted
    // before the memory is freed.
    if(mounted) {
        f_mount(nullptr, mount_points[1]->path, 0);
        f_mount(nullptr, mount_points[0]->path, 0);
        mounted = false;
    }
    for(MountPoint*& point : mount_points) {
        free(point);
        point = nullptr;
    }
}

void platform_boot_to_update(void) {
    platform_boot_update_sys_init();
    platform_boot_exec_update();
    platform_boot_update_sys_deinit();
}
