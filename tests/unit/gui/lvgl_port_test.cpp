// The graphics layer's OS layer on the runtime and its drive 'C' on the storage service.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lv_fs_storage.h"
#include "lvgl.h"
#include "memmgr.h"
#include "storage_fixture.hpp"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

// ---- OS layer ----

lv_thread_sync_t sync_object;
// Counts the waits that succeeded in the waiter thread. The test reads it from its own thread
// between delays, and volatile makes each read go to memory.
volatile int woken = 0;

// Loops for good, adding one for each wait that succeeds, so the count shows how many signals got
// through rather than how many were sent.
void waiter(void*) {
    for(;;) {
        if(lv_thread_sync_wait(&sync_object) == LV_RESULT_OK) woken = woken + 1;
    }
}

TEST(LvOsTest, ASignalBeforeTheWaitIsRememberedOnce) {
    tavotest::run([] {
        lv_thread_sync_init(&sync_object);
        lv_thread_sync_signal(&sync_object);
        lv_thread_sync_signal(&sync_object);
        // The first wait returns at once; the second signal was not counted.
        EXPECT_EQ(lv_thread_sync_wait(&sync_object), LV_RESULT_OK);
        // The waiter never returns, so its handle is static and outlives the lambda that starts
        // it.
        static lv_thread_t thread;
        ASSERT_EQ(lv_thread_init(&thread, "waiter", LV_THREAD_PRIO_HIGH, waiter, 2048, nullptr), LV_RESULT_OK);
        // Gives the waiter time to start and block. A count still at 0 afterwards shows that the
        // first wait used up everything the two early signals had left.
        tavo_delay_ms(10);
        EXPECT_EQ(woken, 0);
        // Each signal gets its own delay so that the waiter is back in its wait before the next
        // one. Two signals in a row could merge into one, as they did at the top.
        lv_thread_sync_signal(&sync_object);
        tavo_delay_ms(10);
        EXPECT_EQ(woken, 1);
        lv_thread_sync_signal(&sync_object);
        tavo_delay_ms(10);
        EXPECT_EQ(woken, 2);
    });
}

// Sleeps nearly all the time, so a thread at even the highest priority exists to be inspected
// without starving the test.
void idle_thread(void*) {
    for(;;) tavo_delay_ms(1000);
}

TEST(LvOsTest, PrioritiesMapOntoTheRuntimesAndMutexesAreNormal) {
    tavotest::run([] {
        struct Case {
            lv_thread_prio_t prio;
            TavoThreadPriority expected;
        };
        for(Case c : {Case{LV_THREAD_PRIO_LOWEST, TavoThreadPriorityLowest}, Case{LV_THREAD_PRIO_LOW, TavoThreadPriorityLow},
                      Case{LV_THREAD_PRIO_MID, TavoThreadPriorityNormal}, Case{LV_THREAD_PRIO_HIGH, TavoThreadPriorityHigh},
                      Case{LV_THREAD_PRIO_HIGHEST, TavoThreadPriorityHighest}}) {
            // Each row has a heap handle of its own because its thread keeps running after the row
            // is done.
            auto* thread = static_cast<lv_thread_t*>(malloc(sizeof(lv_thread_t)));
            ASSERT_EQ(lv_thread_init(thread, "prio", c.prio, idle_thread, 1024, nullptr), LV_RESULT_OK);
            EXPECT_EQ(thread->tavo_thread->priority, c.expected);
        }
        // The map is indexed by the graphics layer's priority and holds raw runtime numbers: the
        // lowest gives 14, and the high one, three steps up, gives 17.
        EXPECT_EQ(lv_prio_map[LV_THREAD_PRIO_HIGH], 17);
        EXPECT_EQ(lv_prio_map[LV_THREAD_PRIO_LOWEST], 14);

        lv_mutex_t mutex;
        ASSERT_EQ(lv_mutex_init(&mutex), LV_RESULT_OK);
        EXPECT_EQ(mutex.tavo_mutex->type, TavoMutexTypeNormal);
        ASSERT_EQ(lv_mutex_lock(&mutex), LV_RESULT_OK);
        // The lock has to be contested from a second thread, since this one already owns it. The
        // owner holds it for the whole timeout, so the timed attempt must give up and report
        // failure.
        TavoThread* other = tavotest::spawn("other", TavoThreadPriorityNormal,
                                            [&mutex] { EXPECT_FALSE(lv_mutex_lock_timeout(&mutex, 16)); });
        // Joining before the unlock keeps the mutex held during the whole attempt; an earlier
        // unlock could let the other thread succeed. It also keeps the captured local mutex alive
        // until that thread has finished with it.
        tavo_thread_join(other);
        tavo_thread_free(other);
        EXPECT_EQ(lv_mutex_unlock(&mutex), LV_RESULT_OK);
    });
}

TEST(LvOsDeathTest, ThreadsCannotBeDeleted) {
    // The body runs in a child process, so the exit with status 3 ends only the child. The text is
    // matched against what the child wrote to stderr.
    EXPECT_EXIT(tavotest::run([] {
                    static lv_thread_t thread;
                    lv_thread_init(&thread, "doomed", LV_THREAD_PRIO_MID, idle_thread, 1024, nullptr);
                    lv_thread_delete(&thread);
                }),
                ::testing::ExitedWithCode(3), "TavoOsal: Cannot delete threads");
}

// ---- drive 'C' ----

std::string card_with_file(const std::string& path, const std::string& bytes) {
    // Builds a new card image, writes the bytes to a scratch file on the host and copies that file
    // into the image under the given card path.
    const std::string image = storagetest::make_card();
    const std::string host = storagetest::temp_dir() + "/file";
    FILE* f = fopen(host.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes to the host file, which must happen before cardtool reads
    // it.
    fclose(f);
    // The result of mkdir is ignored and its output dropped; the copy that follows is the step
    // that is checked.
    storagetest::cardtool("mkdir " + image + " /ext/pics >/dev/null 2>&1");
    EXPECT_EQ(storagetest::cardtool("put " + image + " " + host + " " + path), 0);
    return image;
}

// Common setup of the drive tests: boots the storage service on a prepared card, then runs the
// body with the drive registered. The ten file bytes are the digits 0 to 9, so each byte names its
// own offset.
void on_card(const std::function<void()>& body) {
    storagetest::Boot boot;
    boot.image = card_with_file("/ext/pics/a_rather_long_name.bin", "0123456789");
    storagetest::run(boot, [&](Storage*) {
        // Comes before the driver's setup because it initialises the list in which file system
        // drivers are registered.
        lv_init();
        lv_storage_driver_init();
        body();
    });
}

TEST(LvStorageTest, ReadsSeeksAndTellsThroughTheStorageService) {
    on_card([] {
        lv_fs_file_t file;
        // With or without the drive letter.
        ASSERT_EQ(lv_fs_open(&file, "C:/ext/pics/a_rather_long_name.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
        lv_fs_close(&file);
        ASSERT_EQ(lv_fs_open(&file, "/ext/pics/a_rather_long_name.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
        char buf[16] = {};
        uint32_t n = 0;
        // Leaves the position at 4, which is where the first relative seek below starts.
        EXPECT_EQ(lv_fs_read(&file, buf, 4, &n), LV_FS_RES_OK);
        EXPECT_EQ(std::string(buf, n), "0123");
        struct Case {
            uint32_t pos;
            lv_fs_whence_t whence;
            uint32_t at;
        };
        // The rows share one open file, so their order matters. From 4, two forward gives 6; an
        // absolute 3 gives 3. Seeking from the end counts backwards: 10 - 4 = 6, 10 - 10 = 0, and
        // 11, more than the file's size, stops at 0. The unknown whence value 3 still returns OK,
        // with the position at 0.
        for(Case c : {Case{2, LV_FS_SEEK_CUR, 6}, Case{3, LV_FS_SEEK_SET, 3}, Case{4, LV_FS_SEEK_END, 6},
                      Case{10, LV_FS_SEEK_END, 0}, Case{11, LV_FS_SEEK_END, 0}, Case{5, lv_fs_whence_t(3), 0}}) {
            EXPECT_EQ(lv_fs_seek(&file, c.pos, c.whence), LV_FS_RES_OK);
            // No position in a ten-byte file is 99, so a tell that stores nothing would be
            // noticed.
            uint32_t at = 99;
            EXPECT_EQ(lv_fs_tell(&file, &at), LV_FS_RES_OK);
            EXPECT_EQ(at, c.at) << c.pos << " " << int(c.whence);
        }
        // Writing to a file opened for reading fails, and says so.
        uint32_t written = 99;
        // Calls the driver's callback directly with the handle kept in the open file. The count
        // starts at 99 to show that a failed write still sets it to 0.
        EXPECT_NE(lv_storage_fs_driver.write_cb(&lv_storage_fs_driver, file.file_d, "xy", 2, &written), LV_FS_RES_OK);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(lv_fs_close(&file), LV_FS_RES_OK);
    });
}

TEST(LvStorageTest, MissingFilesAndPathsOutsideTheVolumesLeaveNoHandle) {
    on_card([] {
        lv_fs_file_t warm_up;
        lv_fs_open(&warm_up, "/ext/pics/missing.bin", LV_FS_MODE_RD);  // the service's first use allocates
        const size_t free_before = memmgr_get_free_heap();
        // Besides the missing file, these cover parent and single-dot steps, paths without a
        // leading slash, a folder outside the volumes, a name that merely begins like a volume
        // (/extra against /ext), and backslashes as separators.
        for(const char* path : {"/ext/pics/missing.bin", "/ext/../bkp/x", "/ext/pics/./a_rather_long_name.bin",
                                "../ext/pics/a_rather_long_name.bin", "ext/pics/a_rather_long_name.bin",
                                "/etc/passwd", "/extra/file", "/ext\\pics\\a_rather_long_name.bin"}) {
            lv_fs_file_t file;
            EXPECT_NE(lv_fs_open(&file, path, LV_FS_MODE_RD), LV_FS_RES_OK) << path;
            EXPECT_EQ(lv_storage_fs_driver.dir_open_cb(&lv_storage_fs_driver, path), nullptr) << path;
        }
        // Exact equality, so a handle left behind by any of the failed file or directory opens
        // would show as lost heap.
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
        // The accepted paths guard against a check that refuses everything. A bare volume root
        // counts as allowed too.
        EXPECT_TRUE(lv_storage_path_is_allowed("/ext"));
        EXPECT_TRUE(lv_storage_path_is_allowed("/data/config.json"));
        EXPECT_TRUE(lv_storage_path_is_allowed("/assets/images/x.bin"));
    });
}

TEST(LvStorageTest, DirectoryNamesAreCutToTheBufferAndTheEndIsAnEmptyName) {
    on_card([] {
        lv_fs_drv_t* drv = &lv_storage_fs_driver;
        void* dir = drv->dir_open_cb(drv, "/ext/pics");
        ASSERT_NE(dir, nullptr);
        char name[6];
        // With the buffer filled with Z, a missing terminator would show up in the string
        // comparison. Six bytes leave room for five characters and the terminator, hence "a_rat".
        memset(name, 'Z', sizeof(name));
        EXPECT_EQ(drv->dir_read_cb(drv, dir, name, sizeof(name)), LV_FS_RES_OK);
        EXPECT_STREQ(name, "a_rat");
        // The rest of the cut name is not delivered by the next read. The folder holds one file,
        // so this read reaches the end, which is reported as OK with an empty name and not as an
        // error.
        EXPECT_EQ(drv->dir_read_cb(drv, dir, name, sizeof(name)), LV_FS_RES_OK);
        EXPECT_STREQ(name, "");
        // A size of 0 has no room even for the terminator, so it is refused as a bad parameter.
        EXPECT_EQ(drv->dir_read_cb(drv, dir, name, 0), LV_FS_RES_INV_PARAM);
        EXPECT_EQ(drv->dir_close_cb(drv, dir), LV_FS_RES_OK);
    });
}

}  // namespace
