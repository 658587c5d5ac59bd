/*
 * Parses the update command and dispatches it through a table whose rows say whether a path is
 * required and whether the Debug flag must be set. The flashing rows first compare the image with
 * the manifest of the bundle around it, then hand over to the retry loop. The install row
 * validates a manifest, records it on storage, selects the update boot mode and resets the device.
 * Usage text and lookup read the same table through the same filter, so a hidden subcommand is
 * answered like an unknown one.
 */
#include "updater_cli.h"

#include <cstdio>

#include <containers/pipe.h>
#include <tavo_hal_nvm.h>
#include <tavo_hal_power.h>
#include <tavo_kernel.h>
#include <tavo_record.h>
#include <toolbox/path.h>
#include <update_config.h>

#include "update_917.h"

namespace {

// The reset ends every connection: the last lines must have left the pipe and the transport first.
constexpr uint32_t kDrainSliceMs = 10;
// Bounds the wait at 100 slices of 10 ms, so a reader that has stopped taking output cannot hold
// up the reset forever.
constexpr uint32_t kDrainMaxMs = 1000;
// An empty pipe only shows that the reader took the bytes; this extra time lets the transport send
// them on.
constexpr uint32_t kTransportMs = 100;
// How far above an image its bundle's manifest is looked for.
constexpr int kBundleDepthMax = 4;

// A row with needs_path false may be run with an empty path, so its function must not rely on the
// argument.
struct UpdateCliSubcommand {
    const char* name;
    bool needs_path;
    bool debug_only;  // offered only with the backup-SRAM Debug flag set
    void (*run)(PipeSide* pipe, const char* path);
};

// Works from the inside out: stdio's buffer is flushed first, then the pipe is polled until it is
// empty or the limit is reached, then the transport gets its fixed delay.
void flush_before_reset(PipeSide* pipe) {
    fflush(stdout);
    for(uint32_t waited = 0; pipe_bytes_unread(pipe) > 0 && waited < kDrainMaxMs; waited += kDrainSliceMs) {
        tavo_delay_ms(kDrainSliceMs);
    }
    tavo_delay_ms(kTransportMs);
}

// Each step runs only if the one before it succeeded, so an invalid manifest or a failed pointer
// write leaves the boot mode alone and returns to the shell. The reset waits until the config is
// freed and the output drained.
void update_cli_install(PipeSide* pipe, const char* manifest_path) {
    printf("Installing update bundle from: %s\r\n", manifest_path);
    UpdateConfig* update_config = update_config_alloc();
    const UpdateConfigValidation result = update_config_load(update_config, manifest_path);
    bool reset = false;
    if(result != UpdateConfigValidationOK) {
        printf("Failed to load updater configuration: %s\r\n", update_config_validation_get_error_str(result));
    } else {
        printf("Updater configuration valid\r\n");
        if(!update_config_write_pointer_file(update_config->storage, manifest_path)) {
            printf("Failed to write manifest path to pointer file.\r\n");
        } else {
            printf("Manifest path written to %s\r\n", UPDATE_POINTER_FILE_PATH);
            // Marked before the boot mode is set: if power fails and the boot mode is lost,
            // update_on_system_start finds this mark and enters update mode itself. The pointer
            // file is already written by then.
            update_config_mark_pending(update_config->storage);
            tavo_hal_nvm_set_boot_mode(TavoHalNvmBootModeUpdate);
            printf("Boot mode set to Update. Rebooting...\r\n");
            reset = true;
        }
    }
    update_config_free(update_config);
    if(!reset) return;
    flush_before_reset(pipe);
    tavo_hal_power_reset();
}

// The manifest of the bundle an image lies in: "update.json" in its folder or one above; false for
// an image outside any bundle.
bool find_bundle_manifest(Storage* storage, const char* image, TavoString* manifest) {
    // Starts as the image path itself, so the first pass yields its own folder. For /ext/a/b/x.bin
    // the candidates are /ext/a/b/update.json, then /ext/a/update.json, and so on for at most four
    // folders. The nearest manifest wins.
    TavoString* folder = tavo_string_alloc_set_str(image);
    TavoString* parent = tavo_string_alloc();
    bool found = false;
    for(int depth = 0; !found && depth < kBundleDepthMax; depth++) {
        path_extract_dirname(tavo_string_get_cstr(folder), parent);
        // A parent that is empty or equal to the folder means the top has been reached, and going
        // on would test the same place again.
        if(tavo_string_equal(parent, folder) || tavo_string_empty(parent)) break;
        tavo_string_set(folder, parent);
        path_concat(tavo_string_get_cstr(folder), "update.json", manifest);
        found = storage_file_exists(storage, tavo_string_get_cstr(manifest));
    }
    tavo_string_free(parent);
    tavo_string_free(folder);
    return found;
}

// An image from a bundle is flashed only as the bundle's signed manifest names it, its digest
// checked again here; an image on its own is the user's choice.
bool image_trusted(const char* image, bool is_stack_image) {
    // Stays true when no manifest is found. Otherwise the manifest must load as valid and the path
    // it names for this kind of image must equal the given path as text, so another spelling of
    // the same file is refused.
    auto* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    TavoString* manifest = tavo_string_alloc();
    bool trusted = true;
    if(find_bundle_manifest(storage, image, manifest)) {
        UpdateConfig* update_config = update_config_alloc();
        const UpdateConfigValidation result = update_config_load(update_config, tavo_string_get_cstr(manifest));
        const TavoString* named = updater_manifest_get_path(update_config->config,
            is_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917);
        trusted = result == UpdateConfigValidationOK && tavo_string_equal_str(named, image);
        if(!trusted) {
            printf("Image %s does not match the signed manifest %s: %s\r\n", image, tavo_string_get_cstr(manifest),
                result == UpdateConfigValidationOK ? "not the image it names"
                                                   : update_config_validation_get_error_str(result));
        }
        update_config_free(update_config);
    }
    tavo_string_free(manifest);
    tavo_record_close(RECORD_STORAGE);
    return trusted;
}

void update_cli_917(PipeSide*, const char* path) {
    if(image_trusted(path, false)) update_cli_917_flash(path, false);
}

void update_cli_917_ta(PipeSide*, const char* path) {
    if(image_trusted(path, true)) update_cli_917_flash(path, true);
}

void update_cli_917_probe_run(PipeSide*, const char*) {
    update_cli_917_probe();
}

// In the usage's order.
constexpr UpdateCliSubcommand kSubcommands[] = {
    {"917", true, false, update_cli_917},
    {"917_ta", true, false, update_cli_917_ta},
    {"917_probe", false, true, update_cli_917_probe_run},
    {"install", true, false, update_cli_install},
};

// Reads the flag on each call, so a change takes effect with the next command.
bool offered(const UpdateCliSubcommand& subcommand) {
    return !subcommand.debug_only || tavo_hal_nvm_is_flag_set(TavoHalNvmFlagDebug);
}

void update_cli_print_usage() {
    printf("Usage:\r\nupdate <");
    // Empty before the first name and a bar afterwards, so skipped rows leave no stray bar: with
    // Debug clear the list reads 917|917_ta|install.
    const char* separator = "";
    for(const UpdateCliSubcommand& subcommand : kSubcommands) {
        if(!offered(subcommand)) continue;
        printf("%s%s", separator, subcommand.name);
        separator = "|";
    }
    printf("> path\r\n");
}

// The result points into the constant table, so it stays valid and is not freed.
const UpdateCliSubcommand* find_subcommand(const TavoString* name) {
    for(const UpdateCliSubcommand& subcommand : kSubcommands) {
        if(offered(subcommand) && tavo_string_equal_str(name, subcommand.name)) return &subcommand;
    }
    return nullptr;
}

}  // namespace

extern "C" void update_cli_command(PipeSide* pipe, TavoString* args, void*) {
    TavoString* name = tavo_string_alloc();
    TavoString* path = tavo_string_alloc();
    // Each read takes the next word from args, so the name has to be read before the path.
    const bool have_name = args_read_string_and_trim(args, name);
    const bool have_path = args_read_string_and_trim(args, path);
    const UpdateCliSubcommand* subcommand = have_name ? find_subcommand(name) : nullptr;
    if(subcommand == nullptr || (subcommand->needs_path && !have_path)) {
        update_cli_print_usage();
    } else {
        subcommand->run(pipe, tavo_string_get_cstr(path));
    }
    tavo_string_free(path);
    tavo_string_free(name);
}
