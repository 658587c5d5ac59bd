// The storage service with its card back end on card images: start-up texts, partitioning and
// formatting (checked with the host's own tools), volume and path rules, aliases, open lists,
// handles, waiting opens, data round trips and card errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ff.h"
#include "storage_fixture.hpp"
#include "storage_i.h"
#include "tavo_kernel.h"

using storagetest::Boot;
using storagetest::cardtool;
using storagetest::sh;
using storagetest::sh_out;

namespace {

// Partition 1 holds 0x80000 = 524288 sectors, which are 256 MiB. Partition 2 follows directly at
// 63 + 524288 = 524351, the number used in the host commands of these tests.
constexpr uint64_t kP1Start = 63, kP1Sectors = 0x80000;

// The checks the host's tools make of a card in the system's layout: two MBR partitions,
// each an exFAT volume that fsck.exfat passes.
void expect_system_layout(const std::string& image) {
    const std::string table = sh_out("sfdisk -d " + image);
    EXPECT_NE(table.find("start=          63, size=      524288, type=7"), std::string::npos) << table;
    // Just the start of partition 2 is compared, because its size depends on the size of the card.
    EXPECT_NE(table.find(image + "2 : start=      524351"), std::string::npos) << table;
    // The extracted volumes go into a folder beside the image, inside the temporary folder that is
    // removed when the process ends. An ASSERT here leaves the helper, not the test that called
    // it.
    const std::string dir = image + ".parts";
    ASSERT_EQ(sh("mkdir -p " + dir), 0);
    const std::string p1 = dir + "/p1.img", p2 = dir + "/p2.img";
    // skip_bytes and count_bytes let dd copy in 1 MiB blocks although the partition starts at byte
    // 63 * 512 = 32256, which is no multiple of that. conv=sparse leaves runs of zeros as holes.
    ASSERT_EQ(sh("dd if=" + image + " of=" + p1 + " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(63 * 512) +
                 " count=" + std::to_string(524288ull * 512) + " conv=sparse status=none"), 0);
    // Without a count the copy runs to the end of the card. The offset is 524351 * 512 = 268467712
    // bytes.
    ASSERT_EQ(sh("dd if=" + image + " of=" + p2 + " bs=1M iflag=skip_bytes skip=" + std::to_string(524351ull * 512) + " conv=sparse status=none"), 0);
    for (const std::string& p : {p1, p2}) {
        // With -n the checker repairs nothing, so a damaged volume is reported and not quietly
        // mended.
        EXPECT_EQ(sh("fsck.exfat -n " + p + " >/dev/null"), 0) << p;
        EXPECT_NE(sh_out("blkid -p " + p).find("TYPE=\"exfat\""), std::string::npos) << p;
    }
    EXPECT_NE(sh_out("blkid -p " + image).find("PTTYPE=\"dos\""), std::string::npos);
}

TEST(StorageErrors, FatFsResultsMapToStorageErrors) {
    // A missing file, path or file system all become FSE_NOT_EXIST. Failures a caller can do
    // nothing specific about, from disk errors to too many open files, share FSE_INTERNAL.
    const struct {
        FRESULT result;
        FS_Error error;
    } rows[] = {
        {FR_OK, FSE_OK}, {FR_NOT_READY, FSE_NOT_READY}, {FR_NO_FILE, FSE_NOT_EXIST}, {FR_NO_PATH, FSE_NOT_EXIST},
        {FR_NO_FILESYSTEM, FSE_NOT_EXIST}, {FR_INVALID_NAME, FSE_INVALID_NAME}, {FR_DENIED, FSE_DENIED},
        {FR_EXIST, FSE_EXIST}, {FR_INVALID_OBJECT, FSE_INVALID_PARAMETER}, {FR_INVALID_PARAMETER, FSE_INVALID_PARAMETER},
        {FR_DISK_ERR, FSE_INTERNAL}, {FR_INT_ERR, FSE_INTERNAL}, {FR_WRITE_PROTECTED, FSE_INTERNAL},
        {FR_INVALID_DRIVE, FSE_INTERNAL}, {FR_NOT_ENABLED, FSE_INTERNAL}, {FR_MKFS_ABORTED, FSE_INTERNAL},
        {FR_TIMEOUT, FSE_INTERNAL}, {FR_LOCKED, FSE_INTERNAL}, {FR_NOT_ENOUGH_CORE, FSE_INTERNAL},
        {FR_TOO_MANY_OPEN_FILES, FSE_INTERNAL},
    };
    for (const auto& row : rows) EXPECT_EQ(int(storage_ext_parse_error(row.result)), int(row.error)) << row.result;
    EXPECT_STREQ(storage_error_get_desc(FSE_ALREADY_OPEN), "file is already open");
    // A value without a text of its own must still give a printable string.
    EXPECT_STREQ(storage_error_get_desc(FS_Error(10)), "unknown error");
}

TEST(StorageStart, NoCardLeavesBothVolumesNotReady) {
    // Even with an empty slot the service has to start and answer; the requests come back with an
    // error instead of waiting for a card.
    Boot boot{storagetest::temp_dir() + "/card.img", sim::mcu::CardType::None};
    const std::string log = storagetest::run(boot, [](Storage* storage) {
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(storage, "/ext", nullptr), FSE_NOT_READY);
        EXPECT_STREQ(storage_error_get_desc(storage_common_stat(storage, "/ext", nullptr)), "filesystem not ready");
    });
    EXPECT_NE(log.find("Storage bsp init failed: 1"), std::string::npos) << log;
}

TEST(StorageStart, BlankCardIsReportedAndPartitionedByTheBackEnd) {
    // The path names no file yet, so the model supplies a blank card of the default 600 MiB.
    Boot boot{storagetest::temp_dir() + "/card.img"};
    const std::string log = storagetest::run(boot, [](Storage* storage) {
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_INTERNAL);  // no partition table yet
        // Making the file systems rewrites the partition table and both volumes, so the request
        // takes just the root "/". Formatting a single volume needs a table that is already there,
        // hence the error above.
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/ext"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_OK);
    });
    EXPECT_NE(log.find("Backup mount failed: not ready"), std::string::npos) << log;
    // Has to follow run: the image is released when run_on_card closes the card, and the host's
    // tools then see the finished content.
    expect_system_layout(boot.image);
}

TEST(StorageStart, CardtoolImagePassesTheChecksAndMounts) {
    Boot boot{storagetest::make_card()};
    expect_system_layout(boot.image);
    storagetest::run(boot, [](Storage* storage) {
        uint64_t total = 0;
        bool read_only = false;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", &total, nullptr, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);
        // Partition 1 has 524288 sectors; less the 512 before the data area, 523776 / 64 = 8184
        // clusters remain.
        EXPECT_EQ(total, 8184ull * 64 * 512);  // 64-sector clusters, data from sector 512
        // read_only still holds true from "/bkp", so the false below proves that this call wrote
        // it.
        EXPECT_EQ(storage_common_fs_info(storage, "/ext", nullptr, nullptr, &read_only), FSE_OK);
        EXPECT_FALSE(read_only);
        SDInfo info;
        EXPECT_EQ(storage_sd_info(storage, "/bkp", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_EQ(info.kb_total, 261632u);
        // Six characters are compared, the length of an eMMC product name, so the check does not
        // depend on a terminator in the field.
        EXPECT_EQ(std::string(info.product_name, 6), "ZSIMMC");
    });
}

TEST(StorageStart, OversizedBackupPartitionIsUnmounted) {
    const std::string dir = storagetest::temp_dir();
    Boot boot{dir + "/card.img"};
    // An old layout: a 1 GiB first partition.
    ASSERT_EQ(sh("truncate -s 1600M " + boot.image + " && printf 'start=2048, size=2097152, type=7\\n"
                 "start=2099200, type=7\\n' | sfdisk -q " + boot.image), 0);
    // Sector 2048 is byte 1048576, so seek=1 with 1 MiB blocks hits the start of partition 1.
    // notrunc keeps what follows in the image. The volume itself is a valid exFAT, so its size is
    // the reason for the refusal.
    ASSERT_EQ(sh("truncate -s 1G " + dir + "/p1.img && mkfs.exfat " + dir + "/p1.img >/dev/null && dd if=" + dir +
                 "/p1.img of=" + boot.image + " bs=1M seek=1 conv=notrunc,sparse status=none"), 0);  // sector 2048
    const std::string log = storagetest::run(boot, [](Storage* storage) {
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
        // The external volume is refused along with the backup one: a table of the old layout is
        // not trusted for either.
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
    });
    EXPECT_NE(log.find("Backup partition is too big, probably old partition table, size: 10"), std::string::npos) << log;
}

// Rewrites the start and size of MBR entry `index` (0-based).
void set_partition(const std::string& image, int index, uint32_t start, uint32_t sectors) {
    // "r+b" changes bytes in place; "wb" would empty the image.
    FILE* f = fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    uint8_t bytes[8];
    for (int i = 0; i < 4; i++) {
        bytes[i] = uint8_t(start >> (8 * i));
        bytes[4 + i] = uint8_t(sectors >> (8 * i));
    }
    fseek(f, 446 + 16 * index + 8, SEEK_SET);
    fwrite(bytes, 1, sizeof(bytes), f);
    fclose(f);
}

// One damaged table and what must come of it: the entry written for partition 2, the status wanted
// for "/bkp" and the log line giving the reason. "/ext" is expected to be refused in each row.
struct BadTable {
    const char* name;
    uint32_t start, sectors;  // of partition 2
    FS_Error bkp;
    const char* log;
};

void PrintTo(const BadTable& t, std::ostream* os) { *os << t.name; }

class StorageBadTable : public testing::TestWithParam<BadTable> {};

// A volume never reaches into another partition or past the card: such a volume is not mounted.
TEST_P(StorageBadTable, RefusesTheVolumesConcerned) {
    const BadTable t = GetParam();
    Boot boot{storagetest::make_card()};
    // Index 1 is partition 2; partition 1 keeps the entry cardtool wrote.
    set_partition(boot.image, 1, t.start, t.sectors);
    const std::string log = storagetest::run(boot, [&](Storage* storage) {
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), t.bkp);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
    });
    EXPECT_NE(log.find(t.log), std::string::npos) << log;
}

// In "Overlap" partition 2 starts at sector 1000, inside partition 1 (63 to 524350), so both
// volumes are concerned. In "PastTheCard" it would end at 524351 + 2000000 = 2524351, while a 600
// MiB card has 1228800 sectors; partition 1 is unaffected and still mounts.
INSTANTIATE_TEST_SUITE_P(
    Tables, StorageBadTable,
    testing::Values(BadTable{"Overlap", 1000, 600000, FSE_NOT_READY, "Bad partition table: partitions 1 and 2 overlap"},
                    BadTable{"PastTheCard", 524351, 2000000, FSE_OK,
                             "Bad partition table: partition 2 leaves the card"}),
    [](const auto& info) { return std::string(info.param.name); });

// Zeroes the boot sector of the volume at `sector`.
void zero_sector(const std::string& image, uint64_t sector) {
    // seek counts in blocks of 512 bytes, so the sector number goes in as it is. Without notrunc
    // dd would cut the image off behind the zeroed sector.
    ASSERT_EQ(sh("dd if=/dev/zero of=" + image + " bs=512 seek=" + std::to_string(sector) +
                 " count=1 conv=notrunc status=none"), 0);
}

// Marks the partitions in `partitions` (bit 0 for partition 1) as formats cut short.
void mark_unfinished(const std::string& image, uint8_t partitions) {
    // The mark takes bytes 428 to 432: four letters and a bit set, 1 for partition 1, 2 for
    // partition 2 and 3 for both. It ends before the partition table at 446, so the table stays
    // readable.
    FILE* f = fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const char mark[5] = {'F', 'M', 'T', 'P', char(partitions)};
    fseek(f, 428, SEEK_SET);
    fwrite(mark, 1, sizeof(mark), f);
    fclose(f);
}

// The fields combine freely. A zero in unfinished or backup_sectors means that step is skipped and
// the image keeps what cardtool wrote.
struct Damage {
    const char* name;
    bool backup, external;    // the boot sectors zeroed
    uint8_t unfinished;       // the formats marked as cut short
    uint32_t backup_sectors;  // partition 1's size, when rewritten
    StorageStatus bkp, ext;
    const char* log;
};

void PrintTo(const Damage& t, std::ostream* os) { *os << t.name; }

class StorageDamagedVolume : public testing::TestWithParam<Damage> {};

// A volume left unmounted says why; a backup volume whose own file system is gone keeps the
// external one, unless partition 1 is of an old layout.
TEST_P(StorageDamagedVolume, EachVolumeSaysWhyItIsNotMounted) {
    const Damage t = GetParam();
    Boot boot{storagetest::make_card()};
    // The file goes in before the damage, while cardtool can still read the volume. Finding it
    // later shows that the external volume was mounted as it was and not formatted anew.
    ASSERT_TRUE(storagetest::put_files(boot.image, {{"/ext/keep.txt", "kept"}}));
    if (t.backup) zero_sector(boot.image, kP1Start);
    // The boot sector of partition 2 lies at 63 + 524288 = 524351.
    if (t.external) zero_sector(boot.image, kP1Start + kP1Sectors);
    if (t.unfinished) mark_unfinished(boot.image, t.unfinished);
    if (t.backup_sectors) {  // partition 2 moved behind it, to the end of the 600 MiB card
        // For 0x100800 = 1050624 sectors partition 2 moves to 63 + 1050624 = 1050687. The card has
        // 600 << 11 = 1228800 sectors, which leaves 178113 for it. The two entries therefore
        // neither overlap nor leave the card, and those checks cannot be what refuses the volumes.
        set_partition(boot.image, 0, kP1Start, t.backup_sectors);
        set_partition(boot.image, 1, kP1Start + t.backup_sectors, (600u << 11) - kP1Start - t.backup_sectors);
    }
    const std::string log = storagetest::run(boot, [&](Storage* storage) {
        // The service's own state is read here because storage_sd_status gives FSE_NOT_READY both
        // for a volume without a file system and for one that was not mounted.
        EXPECT_EQ(storage->storage[ST_BKP].status, t.bkp) << storage_data_status_text(storage->storage[ST_BKP].status);
        EXPECT_EQ(storage->storage[ST_EXT].status, t.ext) << storage_data_status_text(storage->storage[ST_EXT].status);
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), t.bkp == StorageStatusOK ? FSE_OK : FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), t.ext == StorageStatusOK ? FSE_OK : FSE_NOT_READY);
        if (t.ext == StorageStatusOK) {
            EXPECT_EQ(storage_common_stat(storage, "/ext/keep.txt", nullptr), FSE_OK);
        }
    });
    EXPECT_NE(log.find(t.log), std::string::npos) << log;
}

// "Backup" and "BackupOfAnOldLayout" zero the same boot sector and differ in the size of partition
// 1, 256 MiB against 513 MiB. That size alone decides whether the external volume is still
// mounted.
INSTANTIATE_TEST_SUITE_P(
    Volumes, StorageDamagedVolume,
    testing::Values(
        Damage{"Backup", true, false, 0, 0, StorageStatusNoFS, StorageStatusOK, "Backup mount failed: no filesystem"},
        Damage{"External", false, true, 0, 0, StorageStatusOK, StorageStatusNoFS,
               "External mount failed: no filesystem"},
        Damage{"Both", true, true, 0, 0, StorageStatusNoFS, StorageStatusNoFS, "External mount failed: no filesystem"},
        Damage{"CutBackupFormat", false, false, 0x1, 0, StorageStatusNoFS, StorageStatusOK,
               "Partition 1: its format did not complete"},
        // A cut make of the whole card: its table may be the new one, half made.
        Damage{"CutCardMake", false, false, 0x3, 0, StorageStatusNoFS, StorageStatusNotMounted,
               "Partition 1: its format did not complete"},
        // A first partition above the backup volume's bound is of an old layout.
        Damage{"BackupOfAnOldLayout", true, false, 0, 0x100800, StorageStatusNoFS, StorageStatusNotMounted,
               "Backup mount failed: no filesystem"}),
    [](const auto& info) { return std::string(info.param.name); });

// Opens `path` and returns the handle's error; the handle is freed.
FS_Error open_error(Storage* storage, const char* path, FS_AccessMode access, FS_OpenMode mode) {
    // The error lives in the handle, so it has to be read before the free. Freeing also closes the
    // file, which lets the next case open the same path.
    File* file = storage_file_alloc(storage);
    storage_file_open(file, path, access, mode);
    const FS_Error error = storage_file_get_error(file);
    storage_file_free(file);
    return error;
}

TEST(StorageRules, VolumesPathsAliasesAndReadOnlyBackup) {
    Boot boot{storagetest::make_card()};
    // echo adds a newline, so the file is "backup\n", the 7 bytes that the reads below expect.
    ASSERT_EQ(sh("echo backup > " + boot.image + ".txt"), 0);
    ASSERT_EQ(cardtool("put " + boot.image + " " + boot.image + ".txt /bkp/b.txt"), 0);
    // The folders are made one level at a time. "/assets" of the application "vimo" leads to this
    // folder, and the test of the alias needs it filled before the boot.
    ASSERT_EQ(cardtool("mkdir " + boot.image + " /ext/apps_assets"), 0);
    ASSERT_EQ(cardtool("mkdir " + boot.image + " /ext/apps_assets/vimo"), 0);
    ASSERT_EQ(cardtool("put " + boot.image + " " + boot.image + ".txt /ext/apps_assets/vimo/logo.bin"), 0);
    storagetest::run(boot, [](Storage* storage) {
        struct Case {
            const char* path;
            FS_AccessMode access;
            FS_OpenMode mode;
            FS_Error error;
        };
        // Order matters: the first "/ext/new.txt" row creates the file that the second finds
        // existing. The later odd spellings of that path are then refused for their form, since
        // the file itself is there. "/extra" and "/database" check that a volume or alias name
        // must end at a separator.
        const Case cases[] = {
            {"/bkp/b.txt", FSAM_READ, FSOM_OPEN_EXISTING, FSE_OK},
            {"/bkp/b.txt", FSAM_WRITE, FSOM_OPEN_EXISTING, FSE_DENIED},
            // Opens that may create or truncate change the volume even without write access.
            {"/bkp/b.txt", FSAM_READ, FSOM_CREATE_ALWAYS, FSE_DENIED},
            {"/bkp/n.txt", FSAM_READ, FSOM_CREATE_NEW, FSE_DENIED},
            {"/bkp/n.txt", FSAM_READ, FSOM_OPEN_ALWAYS, FSE_DENIED},
            {"/bkp/n.txt", FSAM_READ, FSOM_OPEN_APPEND, FSE_DENIED},
            {"/ext/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING, FSE_NOT_EXIST},
            {"/ext/new.txt", FSAM_WRITE, FSOM_CREATE_NEW, FSE_OK},
            {"/ext/new.txt", FSAM_WRITE, FSOM_CREATE_NEW, FSE_EXIST},
            {"/extra/a", FSAM_READ, FSOM_OPEN_EXISTING, FSE_INVALID_NAME},
            {"/EXT/new.txt", FSAM_READ, FSOM_OPEN_EXISTING, FSE_INVALID_NAME},
            {"/ext/../bkp/b.txt", FSAM_READ, FSOM_OPEN_EXISTING, FSE_INVALID_NAME},
            {"/ext/./new.txt", FSAM_READ, FSOM_OPEN_EXISTING, FSE_INVALID_NAME},
            {"/ext\\new.txt", FSAM_READ, FSOM_OPEN_EXISTING, FSE_INVALID_NAME},
            {"/database/x", FSAM_READ, FSOM_OPEN_EXISTING, FSE_INVALID_NAME},  // not the alias
        };
        for (const Case& c : cases) EXPECT_EQ(open_error(storage, c.path, c.access, c.mode), c.error) << c.path;

        EXPECT_EQ(storage_common_mkdir(storage, "/bkp/x"), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(storage, "/bkp/b.txt"), FSE_DENIED);
        EXPECT_EQ(storage_sd_format(storage, "/bkp"), FSE_DENIED);
        // Making the card anew would also wipe the backup volume, so it is denied while that
        // volume is read-only. On the blank card in StorageStart the same request succeeds.
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_OK);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_EXIST);
        EXPECT_EQ(storage_common_remove(storage, "/ext/nothing"), FSE_NOT_EXIST);
        // The refused opens above must not have left an empty n.txt behind.
        EXPECT_EQ(storage_common_stat(storage, "/bkp/n.txt", nullptr), FSE_NOT_EXIST);
        // The lock is a switch at run time. It is opened here to obtain a handle with write
        // access, then closed again while that handle is still open.
        storage_backup_set_readonly(storage, false);
        EXPECT_EQ(storage_common_mkdir(storage, "/bkp/x"), FSE_OK);
        // A handle opened for writing while unlocked writes nothing once the volume is locked.
        File* held = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(held, "/bkp/b.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        storage_backup_set_readonly(storage, true);
        EXPECT_EQ(storage_file_write(held, "X", 1), 0u);
        EXPECT_EQ(storage_file_get_error(held), FSE_DENIED);
        EXPECT_FALSE(storage_file_truncate(held));
        EXPECT_EQ(storage_file_get_error(held), FSE_DENIED);
        char text[16] = {};
        // Seven bytes also prove that the refused truncate and write changed nothing. The buffer
        // starts zeroed, so the text is terminated for the comparison.
        EXPECT_EQ(storage_file_read(held, text, sizeof(text)), 7u);  // reading is still allowed
        EXPECT_STREQ(text, "backup\n");
        storage_file_free(held);

        // Aliases belong to the calling application and end at a separator.
        storagetest::in_thread("app", "vimo", [storage] {
            EXPECT_EQ(storage_common_stat(storage, "/data/cfg.json", nullptr), FSE_NOT_EXIST);
            EXPECT_EQ(storage_common_stat(storage, "/ext/apps_data/vimo", nullptr), FSE_NOT_EXIST);  // stat creates nothing
            // This open makes "/ext/apps_data/vimo", which the stat just before reported as
            // missing.
            EXPECT_EQ(open_error(storage, "/data/cfg.json", FSAM_WRITE, FSOM_CREATE_ALWAYS), FSE_OK);
            EXPECT_EQ(open_error(storage, "/dataa/cfg.json", FSAM_READ, FSOM_OPEN_EXISTING), FSE_INVALID_NAME);
            EXPECT_EQ(open_error(storage, "/assets/a.bin", FSAM_READ, FSOM_OPEN_EXISTING), FSE_NOT_EXIST);
            File* asset = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(asset, "/assets/logo.bin", FSAM_READ, FSOM_OPEN_EXISTING));
            char text[16] = {};
            EXPECT_EQ(storage_file_read(asset, text, sizeof(text)), 7u);
            EXPECT_STREQ(text, "backup\n");
            storage_file_free(asset);
            // Has to be asked from the thread of "vimo", since the first path resolves to that
            // folder for this application alone.
            EXPECT_TRUE(storage_common_equivalent_path(storage, "/data/cfg.json", "/ext/apps_data/vimo/cfg.json"));
        });
        // The id differs from the first in its last letter, and the files of "vimo" must be out of
        // reach for it through both aliases.
        storagetest::in_thread("other", "vima", [storage] {
            EXPECT_EQ(open_error(storage, "/data/cfg.json", FSAM_READ, FSOM_OPEN_EXISTING), FSE_NOT_EXIST);
            EXPECT_EQ(open_error(storage, "/assets/logo.bin", FSAM_READ, FSOM_OPEN_EXISTING), FSE_NOT_EXIST);
        });
        FileInfo info;
        // The test thread looks at the real path: "/data" would lead it elsewhere, as it carries
        // another application id.
        EXPECT_EQ(storage_common_stat(storage, "/ext/apps_data/vimo/cfg.json", &info), FSE_OK);
        EXPECT_FALSE(file_info_is_dir(&info));
        EXPECT_EQ(storage_common_stat(storage, "/ext/apps_assets/vima", nullptr), FSE_NOT_EXIST);  // never made

        // Which requests make the application's folder: open, directory open and mkdir do;
        // stat, remove and the others do not. The folder is the appid's, whatever the request.
        struct AliasCase {
            const char* appid;
            std::function<FS_Error(Storage*)> request;
            FS_Error error;
            bool folder_made;
        };
        const AliasCase alias_cases[] = {
            {"a1", [](Storage* s) { return open_error(s, "/data/f", FSAM_READ, FSOM_OPEN_EXISTING); }, FSE_NOT_EXIST, true},
            {"a2", [](Storage* s) { return storage_common_mkdir(s, "/data/sub"); }, FSE_OK, true},
            {"a3", [](Storage* s) { return storage_common_remove(s, "/data/f"); }, FSE_NOT_EXIST, false},
            {"a4", [](Storage* s) { return storage_common_stat(s, "/data", nullptr); }, FSE_NOT_EXIST, false},
            {"a5",
             [](Storage* s) {
                 File* dir = storage_file_alloc(s);
                 storage_dir_open(dir, "/data");
                 const FS_Error error = storage_file_get_error(dir);
                 storage_file_free(dir);
                 return error;
             },
             FSE_OK, true},
            {"a6", [](Storage* s) { return open_error(s, "/assets/f", FSAM_READ, FSOM_OPEN_EXISTING); }, FSE_NOT_EXIST, false},
        };
        for (const AliasCase& c : alias_cases) {
            // Each row has its own id, so no folder is left over from an earlier row. Capturing by
            // reference is fine because in_thread joins before it returns.
            storagetest::in_thread("alias", c.appid, [&] { EXPECT_EQ(c.request(storage), c.error) << c.appid; });
            const std::string folder = std::string("/ext/apps_data/") + c.appid;
            // Checked by full path from the test thread, so that the check does not go through the
            // alias under test.
            EXPECT_EQ(storage_common_stat(storage, folder.c_str(), nullptr) == FSE_OK, c.folder_made) << c.appid;
        }
        EXPECT_EQ(storage_common_stat(storage, "/ext/apps_data/a2/sub", &info), FSE_OK);
        EXPECT_TRUE(file_info_is_dir(&info));

        struct Equiv {
            const char* a;
            const char* b;
            bool subdir;
            bool same;
        };
        // Behind the volume name, case, doubled slashes and trailing dots or spaces do not count,
        // but the volume name itself must match exactly: "/EXT" is not "/ext". With subdir set the
        // first path may also be a parent of the second, where the match has to end at a
        // separator, so "/ext/dirx" is not below "/ext/dir".
        const Equiv equivalences[] = {
            {"/ext/Dir/", "/ext/dir", false, true},     {"/ext//a.txt.", "/EXT/a.txt", false, false},
            {"/ext//A.TXT. ", "/ext/a.txt", false, true}, {"/ext/dir", "/ext/dir/sub/x", true, true},
            {"/ext/dir", "/ext/dirx", true, false},     {"/bkp/a", "/ext/a", false, false},
        };
        for (const Equiv& e : equivalences) {
            EXPECT_EQ(storage_internal_equivalent_path(storage, e.a, e.b, e.subdir), e.same) << e.a << " " << e.b;
        }
    });
}

TEST(StorageHandles, OpenListsWaitingOpensAndStaleHandles) {
    Boot boot{storagetest::make_card()};
    storagetest::run(boot, [](Storage* storage) {
        File* first = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(first, "/ext/a.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // Every spelling of the open file is that file.
        EXPECT_EQ(storage_common_remove(storage, "/ext//A.TXT."), FSE_ALREADY_OPEN);

        // A shared counter records who came first. The main thread takes 1 before it closes the
        // file, and the waiting thread takes 2 once its open returns.
        int order = 0;
        int second_opened_at = 0;
        TavoThread* second = storagetest::start_thread("second", "test", [&] {
            File* file = storage_file_alloc(storage);
            // Capital A and the trailing space still name the open file, so the open waits instead
            // of failing or making a second file.
            EXPECT_TRUE(storage_file_open(file, "/ext/A.txt ", FSAM_READ, FSOM_OPEN_EXISTING));
            second_opened_at = ++order;
            char text[8] = {};
            // These five bytes are written after the 50 ms wait, while this open is still pending,
            // so reading them shows that the open went through after the close.
            EXPECT_EQ(storage_file_read(file, text, sizeof(text)), 5u);
            EXPECT_STREQ(text, "hello");
            storage_file_free(file);
        });
        tavo_delay_ms(50);
        EXPECT_EQ(second_opened_at, 0);  // still waiting
        EXPECT_EQ(storage_file_write(first, "hello", 5), 5u);
        // Numbered before the close, because the waiting thread may run as soon as the file is
        // released and would otherwise take the lower number.
        const int closed_at = ++order;
        EXPECT_TRUE(storage_file_close(first));
        storagetest::join(second);
        EXPECT_GT(second_opened_at, closed_at);

        // A closed handle reaches nothing, even when another file is open meanwhile.
        File* other = storage_file_alloc(storage);
        // Another file is opened first, so a request through the old handle would have something
        // to hit by mistake.
        ASSERT_TRUE(storage_file_open(other, "/ext/b.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_FALSE(storage_file_close(first));
        EXPECT_EQ(storage_file_get_error(first), FSE_INVALID_PARAMETER);
        // With the type set by hand the handle claims to be open. The write must still fail, so
        // the refusal cannot rest on that field alone. It is set back to closed afterwards, before
        // the handle is freed.
        first->type = FileTypeOpenFile;  // a stale handle that still believes it is open
        EXPECT_EQ(storage_file_write(first, "x", 1), 0u);
        EXPECT_EQ(storage_file_get_error(first), FSE_INVALID_PARAMETER);
        first->type = FileTypeClosed;
        EXPECT_EQ(storage_file_write(other, "bb", 2), 2u);
        storage_file_free(other);
        storage_file_free(first);

        // A failed open holds its path until the handle is closed.
        File* failed = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(failed, "/ext/none.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        // The file does not exist, yet the answer is "already open": the open list is asked before
        // the volume. After the free the same request reports the missing file.
        EXPECT_EQ(storage_common_remove(storage, "/ext/none.txt"), FSE_ALREADY_OPEN);
        storage_file_free(failed);
        EXPECT_EQ(storage_common_remove(storage, "/ext/none.txt"), FSE_NOT_EXIST);

        // Directories: a read past the end, a cut name.
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/dir"), FSE_OK);
        File* f = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/dir/abcdefghij.txt", FSAM_WRITE, FSOM_CREATE_NEW));
        storage_file_free(f);
        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/dir"));
        // Room for five characters and the terminator: "abcdefghij.txt" arrives as "abcde", and
        // the read still counts as a success.
        char name[6];
        FileInfo info;
        EXPECT_TRUE(storage_dir_read(dir, &info, name, sizeof(name)));
        EXPECT_STREQ(name, "abcde");
        // The folder has one entry, so the second read is past the end: it returns false with
        // FSE_NOT_EXIST and empties the name.
        EXPECT_FALSE(storage_dir_read(dir, &info, name, sizeof(name)));
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        EXPECT_STREQ(name, "");
        storage_file_free(dir);
    });
}

// Close events by kind; a request of the wrong kind on a handle fails and leaves it open.
TEST(StorageHandles, WrongKindRequestsFailAndClosesPublishTheirKind) {
    Boot boot{storagetest::make_card()};
    storagetest::run(boot, [](Storage* storage) {
        std::vector<StorageEventType> events;
        // The callback captures nothing and reaches the list through the context pointer. The list
        // must therefore outlive the subscription, which is why the test unsubscribes before it
        // leaves.
        TavoPubSubSubscription* subscription = tavo_pubsub_subscribe(
            storage_get_pubsub(storage),
            [](const void* message, void* context) {
                static_cast<std::vector<StorageEventType>*>(context)->push_back(
                    static_cast<const StorageEvent*>(message)->type);
            },
            &events);
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_OK);
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/d/f.txt", FSAM_READ_WRITE, FSOM_CREATE_NEW));
        ASSERT_EQ(storage_file_write(file, "abc", 3), 3u);
        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/d"));

        char buffer[8];
        FileInfo info;
        // File requests on a directory handle, then directory requests on a file handle. They
        // transfer nothing and fail with FSE_INVALID_PARAMETER where the error is read, and the
        // refused closes publish no event.
        EXPECT_EQ(storage_file_read(dir, buffer, sizeof(buffer)), 0u);
        EXPECT_EQ(storage_file_get_error(dir), FSE_INVALID_PARAMETER);
        EXPECT_EQ(storage_file_write(dir, "x", 1), 0u);
        EXPECT_EQ(storage_file_size(dir), 0u);
        EXPECT_FALSE(storage_file_close(dir));
        EXPECT_EQ(storage_file_get_error(dir), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_dir_read(file, &info, buffer, sizeof(buffer)));
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_dir_close(file));
        EXPECT_TRUE(events.empty());

        // Both still work as what they are.
        dir->type = FileTypeOpenDir;
        file->type = FileTypeOpenFile;
        EXPECT_TRUE(storage_dir_read(dir, &info, buffer, sizeof(buffer)));
        EXPECT_STREQ(buffer, "f.txt");
        EXPECT_EQ(storage_file_size(file), 3u);
        EXPECT_TRUE(storage_file_close(file));
        EXPECT_TRUE(storage_dir_close(dir));
        EXPECT_FALSE(storage_file_close(file));  // a second close publishes nothing
        storage_file_free(file);
        storage_file_free(dir);
        tavo_pubsub_unsubscribe(storage_get_pubsub(storage), subscription);
        // Exactly two events in the order of the successful closes: the refused closes and the
        // second close of the file add none.
        EXPECT_EQ(events, (std::vector<StorageEventType>{StorageEventTypeFileClose, StorageEventTypeDirClose}));
    });
}

// The i >> 9 part makes neighbouring 512-byte blocks differ: i * 131 alone repeats its low byte
// every 256 bytes. Blocks 0, 1 and 2 start with 0, 1 and 2, so a misplaced block shows up in the
// comparison.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = uint8_t((i * 131) ^ (i >> 9));
    return data;
}

TEST(StorageData, AFileWrittenThroughTheServiceReadsBackWithCardtool) {
    Boot boot{storagetest::make_card()};
    // 200003 bytes are made and the first is left out, so 200002 are written from an odd address,
    // and the length is no multiple of the 512-byte sector.
    const std::vector<uint8_t> data = pattern(200000 + 3);
    storagetest::run(boot, [&](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/big.bin", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_write(file, data.data() + 1, data.size() - 1), data.size() - 1);  // unaligned
        EXPECT_EQ(storage_file_size(file), data.size() - 1);
        // The last argument tells an absolute seek from a relative one: to 10, then 5 further,
        // gives 15.
        EXPECT_TRUE(storage_file_seek(file, 10, true));
        EXPECT_TRUE(storage_file_seek(file, 5, false));
        EXPECT_EQ(storage_file_tell(file), 15u);
        std::vector<uint8_t> back(data.size());
        EXPECT_TRUE(storage_file_seek(file, 0, true));
        // One byte more than the file holds is asked for, so the read comes back one short and
        // leaves the position at the end.
        EXPECT_EQ(storage_file_read(file, back.data(), back.size()), data.size() - 1);
        EXPECT_TRUE(storage_file_eof(file));
        EXPECT_TRUE(std::equal(data.begin() + 1, data.end(), back.begin()));
        storage_file_free(file);
    });
    // The expected content is written on the host straight from memory. What cardtool gets from
    // the card is compared with it, so the service's own reading plays no part in the result.
    const std::string host = boot.image + ".bin";
    FILE* out = fopen(host.c_str(), "wb");
    fwrite(data.data() + 1, 1, data.size() - 1, out);
    fclose(out);
    ASSERT_EQ(cardtool("get " + boot.image + " /ext/big.bin " + host + ".back"), 0);
    EXPECT_EQ(sh("cmp " + host + " " + host + ".back"), 0);
    // The first 32 characters are the digest; what md5sum and cardtool print after it may differ.
    const std::string md5 = sh_out("md5sum < " + host).substr(0, 32);
    EXPECT_EQ(sh_out(std::string(CARDTOOL) + " md5 " + boot.image + " /ext/big.bin").substr(0, 32), md5);
    // Checks the structures of the external volume as well, since a file can read back correctly
    // from a volume with faulty allocation data.
    ASSERT_EQ(sh("dd if=" + boot.image + " of=" + boot.image + ".p2 bs=1M iflag=skip_bytes skip=" +
                 std::to_string(524351ull * 512) + " conv=sparse status=none"), 0);
    EXPECT_EQ(sh("fsck.exfat -n " + boot.image + ".p2 >/dev/null"), 0);
}

TEST(StorageData, AFailedTransferIsAnErrorAndTheNextRequestBringsTheCardBack) {
    Boot boot{storagetest::make_card()};
    const std::string log = storagetest::run(boot, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/f.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        std::vector<uint8_t> block(4096, 0x5A);
        sim::mcu::sdmmc_inject_fault(sim::mcu::DataFault::Crc);
        // Part of the block may be counted as written before the fault, so any smaller number is
        // accepted.
        EXPECT_LT(storage_file_write(file, block.data(), block.size()), block.size());
        EXPECT_EQ(int(storage_file_get_error(file)), int(FSE_INTERNAL));
        // The card comes back for the next request; the handle from before is refused.
        EXPECT_EQ(storage_file_write(file, block.data(), block.size()), 0u);
        EXPECT_EQ(int(storage_file_get_error(file)), int(FSE_INVALID_PARAMETER));
        // The open file behind this handle went away with the failed card, so there is nothing to
        // close. The same handle can be opened again in the next line.
        EXPECT_FALSE(storage_file_close(file));
        EXPECT_TRUE(storage_file_open(file, "/ext/f.bin", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_write(file, block.data(), block.size()), block.size());
        std::vector<uint8_t> back(block.size());
        EXPECT_TRUE(storage_file_seek(file, 0, true));
        EXPECT_EQ(storage_file_read(file, back.data(), back.size()), back.size());
        EXPECT_EQ(back, block);
        storage_file_free(file);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/x"), FSE_OK);
        EXPECT_EQ(storage_common_remove(storage, "/ext/f.bin"), FSE_OK);
        uint64_t total = 0;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", &total, nullptr, nullptr), FSE_OK);
        bool read_only = false;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);  // the backup volume stays as the start left it
    });
    EXPECT_NE(log.find("Card failed a transfer, bringing it up again"), std::string::npos) << log;
    EXPECT_NE(log.find("Card is back"), std::string::npos) << log;
}

// The search moves on by one character after a match, so overlapping matches would count too; the
// log lines searched for here cannot overlap themselves.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Writes one small file; whether it worked.
bool write_one(Storage* storage) {
    // A step runs when the one before it worked, and a failed close counts as a failed write. The
    // handle is freed on each path, and FSOM_CREATE_ALWAYS allows the function to be repeated on
    // the same file.
    File* file = storage_file_alloc(storage);
    const uint8_t data[512] = {1, 2, 3};
    const bool ok = storage_file_open(file, "/ext/n.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
                    storage_file_write(file, data, sizeof(data)) == sizeof(data) && storage_file_close(file);
    storage_file_free(file);
    return ok;
}

// given_up says what the last injection leads to; the earlier ones in a row must be recovered
// from. apart_ms is the time that sets rare faults apart from a card that keeps failing.
struct FailingCard {
    const char* name;
    sim::mcu::DataFault fault;
    uint32_t count;     // failed transfers in a row
    int faults;         // how often the fault is injected
    uint32_t apart_ms;  // between two injections
    bool given_up;
};

void PrintTo(const FailingCard& c, std::ostream* os) { *os << c.name; }

class StorageFailingCard : public testing::TestWithParam<FailingCard> {};

// A card is brought back a few times close together, then given up until the next start; one
// that fails now and then always comes back.
TEST_P(StorageFailingCard, IsBroughtBackABoundedNumberOfTimes) {
    const FailingCard c = GetParam();
    Boot boot{storagetest::make_card()};
    const std::string log = storagetest::run(boot, [&c](Storage* storage) {
        for (int i = 0; i < c.faults; i++) {
            if (i) tavo_delay_ms(c.apart_ms);
            // The card has to work before the next fault goes in, otherwise a leftover of the
            // previous round would be counted for this one.
            ASSERT_TRUE(write_one(storage)) << i;
            sim::mcu::sdmmc_inject_fault(c.fault, c.count);
            bool written = false;
            // Up to eight writes give the service time for its bring-ups, and the loop stops at
            // the first success.
            for (int attempt = 0; attempt < 8 && !written; attempt++) written = write_one(storage);
            // Failure is expected in the last round of a row that gives up.
            // "FailingAfterEveryBringUp" has four rounds: those with i = 0, 1 and 2 recover, and
            // with i = 3 the write must stay unsuccessful.
            EXPECT_EQ(written, !(c.given_up && i == c.faults - 1)) << i;
        }
        const FS_Error expected = c.given_up ? FSE_NOT_READY : FSE_OK;
        EXPECT_EQ(storage_sd_status(storage, "/ext"), expected);
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), expected);
        EXPECT_EQ(storage_common_fs_info(storage, "/ext", nullptr, nullptr, nullptr), expected);
        // The permanent row asks for 1000000 failures, far more than the writes use up, so the
        // rest is cleared before the run ends.
        sim::mcu::sdmmc_inject_fault(sim::mcu::DataFault::None);
    });
    const size_t tries = count_of(log, "Card failed a transfer, bringing it up again");
    if (c.given_up) {
        // Three bring-ups in total, whether one fault persists or four follow each other closely;
        // after that the card is put out of service once. Cards that recover need at least one
        // bring-up per fault.
        EXPECT_EQ(tries, 3u) << log;
        EXPECT_EQ(count_of(log, "Card keeps failing, out of service until restart"), 1u) << log;
    } else {
        EXPECT_GE(tries, size_t(c.faults)) << log;
        EXPECT_EQ(count_of(log, "out of service"), 0u) << log;
    }
}

using sim::mcu::DataFault;
// Three timeouts in a row still end within the allowed attempts. Five faults 61 seconds apart need
// more than three bring-ups in total and yet must not exhaust them, which shows that the bound
// applies to failures close together.
INSTANTIATE_TEST_SUITE_P(
    Cards, StorageFailingCard,
    testing::Values(FailingCard{"OneCrcFailure", DataFault::Crc, 1, 1, 0, false},
                    FailingCard{"ThreeTimeoutsInARow", DataFault::Timeout, 3, 1, 0, false},
                    FailingCard{"PermanentTimeouts", DataFault::Timeout, 1000000, 1, 0, true},
                    FailingCard{"FailingAfterEveryBringUp", DataFault::Crc, 1, 4, 0, true},
                    FailingCard{"FailingOnceAMinute", DataFault::Crc, 1, 5, 61000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StorageFormat, AFormattedVolumeIsFatAndPassesTheHostTools) {
    Boot boot{storagetest::make_card()};
    storagetest::run(boot, [](Storage* storage) {
        EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        SDInfo info;
        EXPECT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
        // cardtool made an exFAT volume here, so FAT16 shows that the service's format replaced
        // it.
        EXPECT_EQ(info.fs_type, FST_FAT16);
        EXPECT_STREQ(info.label, "ZELKORA SD");
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/note.txt", FSAM_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_write(file, "on fat\n", 7), 7u);
        storage_file_free(file);
    });
    const std::string p2 = boot.image + ".p2";
    ASSERT_EQ(sh("dd if=" + boot.image + " of=" + p2 + " bs=1M iflag=skip_bytes skip=" + std::to_string(524351ull * 512) + " conv=sparse status=none"), 0);
    EXPECT_EQ(sh("fsck.fat -n " + p2 + " >/dev/null"), 0);
    // mtype reads the file directly from the card image at byte 524351 * 512 = 268467712, the
    // start of partition 2, without the extracted copy.
    EXPECT_EQ(sh_out("mtype -i " + boot.image + "@@" + std::to_string(524351 * 512) + " ::NOTE.TXT"), "on fat\n");
}

// The card dies halfway through a format, as at a power cut, and comes up again as at the next
// start: the volume is reported instead of mounting what the old boot sector still describes,
// until a format completes.
TEST(StorageFormat, AFormatCutShortIsReportedUntilAFormatCompletes) {
    Boot boot{storagetest::make_card()};
    const std::string log = storagetest::run(boot, [](Storage* storage) {
        // A complete format is timed first, and half of that time places the fault inside the
        // second format. Three ticks or more are needed so that the half is not zero.
        const uint32_t start = tavo_get_tick();
        ASSERT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        const uint32_t took = tavo_get_tick() - start;
        ASSERT_GT(took, 2u);
        TavoThread* cut = storagetest::start_thread("cut", "test", [took] {
            tavo_delay_ms(took / 2);
            sim::mcu::sdmmc_inject_fault(sim::mcu::DataFault::Timeout, 1000000);
        });
        EXPECT_NE(storage_sd_format(storage, "/ext"), FSE_OK);
        // Joined before the fault is cleared, so the other thread cannot inject it again
        // afterwards.
        storagetest::join(cut);
        sim::mcu::sdmmc_inject_fault(sim::mcu::DataFault::None);
        // Brings the card up by hand, in place of a restart, so that the mount below reads the
        // mark from the card.
        ASSERT_EQ(storage_ext_init_bsp(), 0);
        // The service waits for requests meanwhile.
        StorageData* ext = &storage->storage[ST_EXT];
        // Mounted directly and not by a request, since the test needs the result of this one step.
        // The old boot sector may still be intact, so it is the mark that makes the volume count
        // as having no file system.
        EXPECT_EQ(storage_ext_mount(ext), FSE_NOT_EXIST);
        EXPECT_EQ(ext->status, StorageStatusNoFS);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        // Unmounting and mounting again makes the service read the card anew: the finished format
        // must have removed the mark there and not just corrected the state in memory.
        EXPECT_EQ(storage_ext_unmount(ext), FSE_OK);
        EXPECT_EQ(storage_ext_mount(ext), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
    });
    EXPECT_NE(log.find("Partition 2: its format did not complete"), std::string::npos) << log;
}

// The host's card tool formats as the firmware does, so its format repairs such a volume too.
TEST(StorageFormat, TheCardToolsFormatClearsTheMarkOfAnUnfinishedOne) {
    const std::string image = storagetest::make_card();
    // With a text it writes five bytes at offset 428, with nullptr it reads them back. The value
    // returned after a write is five zero bytes and is ignored.
    const auto mark = [&](const char* bytes) {
        FILE* f = fopen(image.c_str(), bytes ? "r+b" : "rb");
        std::string at(5, '\0');
        fseek(f, 428, SEEK_SET);
        if (bytes) fwrite(bytes, 1, 5, f);
        else EXPECT_EQ(fread(at.data(), 1, 5, f), 5u);
        fclose(f);
        return at;
    };
    // 3 marks both partitions. Formatting "/ext" takes away bit 1 and leaves 1 for the backup
    // volume; formatting "/bkp" takes away the last bit, and the letters go with it.
    mark("FMTP\x03");
    ASSERT_EQ(cardtool("format " + image + " /ext"), 0);
    EXPECT_EQ(mark(nullptr), std::string("FMTP\x01", 5));
    ASSERT_EQ(cardtool("format " + image + " /bkp"), 0);
    EXPECT_EQ(mark(nullptr), std::string(5, '\0'));
}

}  // namespace

namespace {

// Overwrites `sectors` sectors from `first` with a fixed pseudo-random pattern.
void damage(const std::string& image, uint64_t first, uint64_t sectors) {
    // The generator starts from a fixed value, so each run damages the image in the same way and a
    // failure can be repeated. The top byte of x is used, as the low bits of such a generator
    // repeat soon.
    FILE* f = fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, long(first * 512), SEEK_SET);
    uint32_t x = 0x12345678;
    for (uint64_t i = 0; i < sectors * 512; i++) {
        x = x * 1664525u + 1013904223u;
        fputc(int(x >> 24), f);
    }
    fclose(f);
}

// Uses a volume the way clients do; every call must come back, with a result or an error.
void exercise(Storage* storage, const char* root) {
    // Results are ignored on purpose: on a damaged volume either outcome is allowed, and what
    // counts is that each call returns.
    File* dir = storage_file_alloc(storage);
    char name[64];
    FileInfo info;
    if (storage_dir_open(dir, root)) {
        // The limit of 100 entries ends the loop even if a damaged folder keeps yielding names.
        for (int i = 0; i < 100 && storage_dir_read(dir, &info, name, sizeof(name)); i++) {
        }
    }
    storage_file_free(dir);
    const std::string path = std::string(root) + "/w.bin";
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, path.c_str(), FSAM_READ_WRITE, FSOM_CREATE_ALWAYS)) {
        // 1 MiB is 2048 sectors, so the write needs a good deal of free space from tables that may
        // be damaged.
        std::vector<uint8_t> data(1 << 20, 0xA5);
        storage_file_write(file, data.data(), data.size());
        storage_file_seek(file, 0, true);
        storage_file_read(file, data.data(), data.size());
    }
    storage_file_free(file);
    storage_common_mkdir(storage, (std::string(root) + "/d").c_str());
    storage_common_stat(storage, path.c_str(), &info);
    storage_common_remove(storage, path.c_str());
}

struct BadCard {
    const char* name;
    const char* prepare;  // cardtool or shell step after mkimage, "" for none
    uint64_t damage_from, damage_sectors;
};

void PrintTo(const BadCard& c, std::ostream* os) { *os << c.name; }

class StorageBadCard : public testing::TestWithParam<BadCard> {};

TEST_P(StorageBadCard, GivesStorageErrorsAndKeepsRunning) {
    const BadCard c = GetParam();
    Boot boot{storagetest::make_card()};
    if (*c.prepare) {
        // The image path is appended as the last argument, so prepare must be a command that takes
        // it there.
        ASSERT_EQ(sh(std::string(c.prepare) + " " + boot.image), 0);
    }
    if (c.damage_sectors) damage(boot.image, c.damage_from, c.damage_sectors);
    storagetest::run(boot, [](Storage* storage) {
        exercise(storage, "/ext");
        // The service still answers; the backup volume is untouched.
        uint64_t total = 0;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", &total, nullptr, nullptr), FSE_OK);
        EXPECT_GT(total, 0u);
    });
}

// Cut to 300 MiB the image has 614400 sectors: partition 1, ending at 524350, is whole and
// partition 2 is cut off inside. The exFAT boot region and its copy take 24 sectors, so damage
// from + 24 spares both and hits what follows. From + 1 it leaves just the first boot sector,
// which still names the file system. No row touches partition 1, so "/bkp" must keep working.
INSTANTIATE_TEST_SUITE_P(
    Cards, StorageBadCard,
    testing::Values(BadCard{"Truncated", "truncate -s 300M", 0, 0},
                    BadCard{"DamagedExfatTables", "", 524351 + 24, 4096},
                    BadCard{"DamagedBootRegion", "", 524351 + 1, 2048}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
