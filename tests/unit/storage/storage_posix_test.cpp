// The POSIX file layer on the storage service: flag mapping with the host's O_* symbols,
// descriptors, seeks, the FILE bridge and use from several threads.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "storage_fixture.hpp"
#include "storage_posix.h"

using storagetest::Boot;

namespace {

// A failed open yields "<missing>", which keeps it apart from an empty file. Reading goes on in
// chunks of up to 64 bytes until _read returns 0 or an error, so a read error looks like a short
// text.
std::string read_all(const char* path) {
    const int fd = _open(path, O_RDONLY);
    if (fd < 0) return "<missing>";
    std::string text;
    char buffer[64];
    int n;
    while ((n = _read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, size_t(n));
    _close(fd);
    return text;
}

void write_text(int fd, const char* text) { EXPECT_EQ(_write(fd, text, strlen(text)), int(strlen(text))); }

TEST(StoragePosix, FlagsDescriptorsSeeksAndStreams) {
    Boot boot{storagetest::make_card()};
    storagetest::run(boot, [](Storage*) {
        // Descriptors never stand for the standard streams; a freed one is taken again.
        int fd = _open("/ext/a.txt", O_WRONLY | O_CREAT | O_TRUNC);
        // 0, 1 and 2 are left to the standard streams, so the first file gets 3 and the next one
        // 4.
        EXPECT_EQ(fd, 3);
        write_text(fd, "hello");
        const int second = _open("/ext/b.txt", O_WRONLY | O_CREAT);
        EXPECT_EQ(second, 4);
        _close(fd);
        // With 3 closed and 4 still open, the next open takes 3 again rather than moving on to 5.
        EXPECT_EQ(_open("/ext/a.txt", O_RDONLY), 3);
        _close(3);
        _close(second);

        struct Case {
            int flags;
            const char* write;
            bool opens;
            const char* after;
        };
        // The rows form a chain: each one starts from the text the row before left in a.txt. "J"
        // lands on the first byte because O_RDWR neither truncates nor appends, which turns "hello
        // world!" into "Jello world!". Inserting or moving a row changes the expected texts after
        // it.
        const Case cases[] = {
            {O_WRONLY | O_CREAT | O_APPEND, " world", true, "hello world"},  // append keeps the text
            {O_WRONLY | O_APPEND, "!", true, "hello world!"},
            {O_WRONLY | O_CREAT | O_EXCL, "x", false, "hello world!"},       // exists
            {O_RDWR, "J", true, "Jello world!"},
            {O_WRONLY | O_TRUNC, "bye", true, "bye"},                        // truncates, no creation
            {O_WRONLY | O_CREAT | O_TRUNC, "new", true, "new"},
        };
        for (const Case& c : cases) {
            fd = _open("/ext/a.txt", c.flags);
            EXPECT_EQ(fd >= 0, c.opens) << c.flags;
            if (fd >= 0) {
                write_text(fd, c.write);
                _close(fd);
            }
            // Checked after a refused open as well: the exclusive create must leave the existing
            // text alone.
            EXPECT_EQ(read_all("/ext/a.txt"), c.after) << c.flags;
        }
        EXPECT_EQ(_open("/ext/none.txt", O_RDONLY), -1);
        // Append and truncate without O_CREAT must not create the file; the "<missing>" below
        // confirms that these attempts left nothing behind.
        EXPECT_EQ(_open("/ext/none.txt", O_WRONLY | O_APPEND), -1);
        EXPECT_EQ(_open("/ext/none.txt", O_WRONLY | O_TRUNC), -1);
        EXPECT_EQ(read_all("/ext/none.txt"), "<missing>");

        fd = _open("/ext/c.bin", O_RDWR | O_CREAT | O_EXCL);
        ASSERT_EQ(fd, 3);
        std::string data(1234, 'z');
        EXPECT_EQ(_write(fd, data.data(), data.size()), 1234);
        struct stat st;
        EXPECT_EQ(_fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 1234);
        EXPECT_EQ(_lseek(fd, 0, SEEK_END), 1234);
        // Four back from the end is 1234 - 4 = 1230. From there -2000 would reach -770, so the
        // next seek is refused.
        EXPECT_EQ(_lseek(fd, -4, SEEK_END), 1230);
        EXPECT_EQ(_lseek(fd, -2000, SEEK_CUR), -1);  // before the start
        EXPECT_EQ(_lseek(fd, 0, 7), -1);             // no such whence
        EXPECT_EQ(_lseek(fd, 0, SEEK_SET), 0);
        EXPECT_EQ(_isatty(fd), 0);
        _close(fd);

        // A real FILE over a storage file: seek to the end for the size, back, read it whole.
        FILE* stream = storage_posix_fopen("/ext/c.bin", "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(fseek(stream, 0, SEEK_END), 0);
        EXPECT_EQ(ftell(stream), 1234);
        EXPECT_EQ(fseek(stream, 0, SEEK_SET), 0);
        std::string back(1234, 0);
        EXPECT_EQ(fread(back.data(), 1, back.size(), stream), 1234u);
        EXPECT_EQ(back, data);
        EXPECT_EQ(fclose(stream), 0);
        EXPECT_EQ(storage_posix_fopen("/ext/none.txt", "r"), nullptr);
        FILE* appended = storage_posix_fopen("/ext/c.bin", "a");
        ASSERT_NE(appended, nullptr);
        fputs("tail", appended);
        // The stream may hold "tail" in its buffer until fclose writes it out, so the size is read
        // afterwards: 1234 + 4 = 1238.
        fclose(appended);
        EXPECT_EQ(read_all("/ext/c.bin").size(), 1238u);
    });
}

// On the read-only "/bkp" nothing may create or truncate, whatever the access asked for.
TEST(StoragePosix, ReadOnlyBackupRefusesCreatingAndTruncatingOpens) {
    Boot boot{storagetest::make_card()};
    // printf adds no newline, so the file on the card is exactly "keep". It is put there before
    // the boot, while cardtool can still take the image.
    ASSERT_EQ(storagetest::sh("printf keep > " + boot.image + ".txt"), 0);
    ASSERT_EQ(storagetest::cardtool("put " + boot.image + " " + boot.image + ".txt /bkp/b.txt"), 0);
    storagetest::run(boot, [](Storage*) {
        // Each set creates, truncates or asks for write access. Both an existing and a new name
        // are tried, and the reads below show that no refusal came after the file had already been
        // emptied or made.
        const int refused[] = {O_RDONLY | O_CREAT, O_RDONLY | O_CREAT | O_TRUNC, O_RDONLY | O_TRUNC,
                               O_RDONLY | O_CREAT | O_APPEND, O_WRONLY};
        for (const int flags : refused) {
            EXPECT_EQ(_open("/bkp/b.txt", flags), -1) << flags;
            EXPECT_EQ(_open("/bkp/new.txt", flags), -1) << flags;
        }
        EXPECT_EQ(read_all("/bkp/b.txt"), "keep");
        EXPECT_EQ(read_all("/bkp/new.txt"), "<missing>");
    });
}

TEST(StoragePosix, ThreadsShareTheDescriptorMap) {
    Boot boot{storagetest::make_card()};
    storagetest::run(boot, [](Storage*) {
        // Four threads open, write and close 20 times each on the shared map. A descriptor handed
        // to two threads at once would put an "x" into the wrong file or lose it, so each file
        // must end with exactly 20.
        constexpr int kThreads = 4;
        constexpr int kRounds = 20;
        TavoThread* threads[kThreads];
        for (int t = 0; t < kThreads; t++) {
            threads[t] = storagetest::start_thread("posix", "test", [t] {
                const std::string path = "/ext/t" + std::to_string(t) + ".txt";
                for (int i = 0; i < kRounds; i++) {
                    const int fd = _open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND);
                    // A failed ASSERT leaves just this lambda: the thread ends early, and the
                    // length check after the joins fails as well.
                    ASSERT_GE(fd, 3);
                    EXPECT_EQ(_write(fd, "x", 1), 1);
                    _close(fd);
                }
            });
        }
        for (TavoThread* thread : threads) storagetest::join(thread);
        for (int t = 0; t < kThreads; t++) {
            EXPECT_EQ(read_all(("/ext/t" + std::to_string(t) + ".txt").c_str()), std::string(kRounds, 'x'));
        }
    });
}

}  // namespace
