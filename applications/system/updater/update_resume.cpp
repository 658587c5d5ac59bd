// An update accepted before a power cut: the boot mode it set was lost with the backup SRAM, the
// pending mark on the card was not. The boot that finds the mark goes into update mode.
#include "update_resume.h"

#include "storage.h"
#include "tavo_hal_nvm.h"
#include "tavo_hal_power.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "update_config.h"

namespace {

constexpr char kTag[] = "Updater";
constexpr char kStaleUpload[] = "/ext/update/upload.tar";

} // namespace

void update_on_system_start(void) {
    auto* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    if(storage_file_exists(storage, kStaleUpload)) {
        TAVO_LOG_I(kTag, "Removing %s left by an interrupted upload", kStaleUpload);
        storage_simply_remove(storage, kStaleUpload);
    }
    const bool pending = update_config_take_pending(storage);
    tavo_record_close(RECORD_STORAGE);
    if(!pending) return;
    // The mark goes first: a bundle the stage loader refuses must not bring the device back here.
    TAVO_LOG_W(kTag, "An accepted update was not applied yet: rebooting into update mode");
    tavo_hal_nvm_set_boot_mode(TavoHalNvmBootModeUpdate);
    tavo_hal_power_reset();
}
