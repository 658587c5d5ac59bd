/*
 * Runs the `storage` command in a shell against a card image and checks both its answers and the
 * files it leaves. A test first builds its input with host tools and copies it onto the image with
 * `cardtool`, then works in the shell inside `storagetest::run`. In the first test the results are
 * fetched from the image after that run has ended and compared on the host, so a fault that
 * reading and writing share in the shell would still be noticed. `interact` serves the subcommands
 * that stop and wait for input, where `ShellRig::run` would wait for a prompt that does not come.
 */
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell_rig.hpp"
#include "storage_cli.h"
#include "storage_fixture.hpp"

namespace {

using clitest::prompt;
using clitest::ShellRig;
using storagetest::cardtool;
using storagetest::sh;
using storagetest::sh_out;

// Handed to `ShellRig` as its callback, so the command is registered before the shell starts.
void add_storage(CliRegistry* registry) {
    cli_registry_add_command_ex(registry, "storage", CliCommandFlagDefault, storage_command, nullptr, 2048);
}

// The low byte of i * 131 repeats after 256 bytes, and mixing in i >> 7 changes it from block to
// block, so a shifted or repeated block is noticed: index 1 gives 131, index 257 gives 131 ^ 2 =
// 129. Index 299 gives 3, the Ctrl+C byte, which `write_chunk` has to store like any other data.
std::vector<char> pattern(size_t size) {
    std::vector<char> data(size);
    for(size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return data;
}

// Sends the command line, waits for `ready`, sends `input`, then waits for the prompt.
std::string interact(ShellRig& shell, const std::string& line, const char* ready, const std::string& input) {
    // Earlier output could already hold `ready`, and the input would then go out before the
    // command is there to take it.
    shell.clear();
    shell.send(line + "\r");
    // These are EXPECT checks because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(shell.read_until(ready)) << shell.output();
    shell.send(input);
    EXPECT_TRUE(shell.read_until(prompt, 10000)) << shell.output();
    // Unlike the result of `run`, this holds the line's echo and the closing prompt as well.
    return shell.output();
}

TEST(StorageCommand, ListsReadsWritesAndChecksFiles) {
    storagetest::Boot boot{storagetest::make_card()};
    const std::string dir = storagetest::temp_dir();
    // Packing with -C keeps the host directory out of the entry names, so the archive holds
    // `a.txt` and `sub/b.txt` and unpacks straight under the target directory.
    ASSERT_EQ(sh("mkdir -p " + dir + "/src/sub && printf 'tar text' > " + dir + "/src/a.txt && printf 'x' > " + dir +
                 "/src/sub/b.txt && tar -cf " + dir + "/x.tar -C " + dir + "/src a.txt sub"),
              0);
    ASSERT_EQ(cardtool("put " + boot.image + " " + dir + "/x.tar /ext/x.tar"), 0);
    const std::vector<char> chunk = pattern(2500);
    const std::string typed(600, 'w');
    storagetest::run(boot, [&](Storage*) {
        ShellRig shell(add_storage);
        ASSERT_TRUE(shell.read_until(prompt));

        const std::string usage = shell.run("storage");
        // Position 0 means the usage is the very start of the answer. The whole text is kept to
        // compare with the answers to wrong arguments below.
        EXPECT_EQ(usage.find("Usage:\r\nstorage <cmd> <path> <args>\r\n"), 0u) << usage;
        EXPECT_NE(usage.find("\twrite_chunk\t - read data from cli"), std::string::npos);
        EXPECT_NE(usage.find("\tlist\t\t - list files and dirs\r\n"), std::string::npos);
        // 21 line breaks in total, so a line added to or dropped from the usage has to be
        // reflected here.
        EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 4 + 17) << usage;
        // An unknown subcommand and a missing path both get the full usage, with no message of
        // their own.
        EXPECT_EQ(shell.run("storage bogus /ext"), usage);
        EXPECT_EQ(shell.run("storage list"), usage);

        // The root is not a directory on the card: it lists the two volumes.
        EXPECT_EQ(shell.run("storage list /"), "\t[D] bkp\r\n\t[D] ext\r\n");
        EXPECT_TRUE(std::regex_match(shell.run("storage info /ext"),
                                     std::regex("Label: .*\r\nType: \\w+\r\nTotal: \\d+KiB\r\nFree: \\d+KiB\r\n"
                                                "Used: \\d+KiB\r\nID: [0-9a-f]{2}.{0,3} .{0,6} v\\d+\\.\\d+\r\n"
                                                "SN: [0-9a-f]{4,8} \\d{2}/\\d+\r\n")));
        // `stat` on the root of a volume reports its space instead of `Directory`, and here also
        // that it is read-only.
        EXPECT_TRUE(std::regex_match(shell.run("storage stat /bkp"),
                                     std::regex("Storage, read-only, \\d+KiB total, \\d+KiB free\r\n")));
        EXPECT_EQ(shell.run("storage mkdir /ext/t"), "");
        EXPECT_EQ(shell.run("storage list /ext/t"), "\tEmpty\r\n");
        EXPECT_EQ(shell.run("storage stat /ext/t"), "Directory\r\n");

        // Ctrl+C ends the text and is not stored, as the size of 600 below shows.
        std::string out = interact(shell, "storage write /ext/t/typed.txt", "exit by Ctrl+C.\r\n", typed + "\x03");
        EXPECT_NE(out.find(typed + "\r\n" + prompt), std::string::npos);
        EXPECT_EQ(shell.run("storage stat /ext/t/typed.txt"), "File, size: 600b\r\n");
        EXPECT_EQ(shell.run("storage read /ext/t/typed.txt"), "Size: 600\r\n" + typed + "\r\n");
        EXPECT_EQ(shell.run("storage write_chunk /ext/t/c.bin abc"), usage);
        // The size given on the line ends the transfer, so no Ctrl+C is sent and a byte of value 3
        // in the data does not stop it.
        interact(shell, "storage write_chunk /ext/t/c.bin 2500", "Ready\r\n", std::string(chunk.begin(), chunk.end()));
        // A block size of 0 gives the file size and no data, without asking for a go-ahead.
        EXPECT_EQ(shell.run("storage read_chunks /ext/t/c.bin 0"), "Size: 2500\r\n\r\n");
        // A block size far too large is refused with the usage before the file size is printed.
        EXPECT_EQ(shell.run("storage read_chunks /ext/t/c.bin 99999999"), usage);

        EXPECT_EQ(shell.run("storage copy /ext/t/c.bin /ext/t/d.bin"), "");
        // The quotes make a path with a space one argument; the `md5` line and `cardtool` below
        // need them too.
        EXPECT_EQ(shell.run("storage rename /ext/t/d.bin \"/ext/t/e f.bin\""), "");
        EXPECT_EQ(shell.run("storage copy /ext/t/c.bin"), usage);
        // Equal sums for the original and the renamed copy show that both steps kept the contents.
        // 34 characters are 32 hex digits and the line break.
        const std::string md5 = shell.run("storage md5 \"/ext/t/e f.bin\"");
        EXPECT_EQ(md5, shell.run("storage md5 /ext/t/c.bin"));
        EXPECT_EQ(md5.size(), 34u);
        EXPECT_EQ(shell.run("storage remove /ext/t/c.bin"), "");
        EXPECT_EQ(shell.run("storage stat /ext/t/c.bin"), "Storage error: file/dir not exist\r\n");
        EXPECT_TRUE(std::regex_match(shell.run("storage timestamp /ext"), std::regex("Timestamp \\d+\r\n")));

        EXPECT_EQ(shell.run("storage mkdir /ext/out"), "");
        out = shell.run("storage extract /ext/x.tar /ext/out");
        EXPECT_NE(out.find("Unpacking to /ext/out\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\tF a.txt\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Decompression success in "), std::string::npos) << out;
        EXPECT_EQ(shell.run("storage extract /ext/none.tar /ext/out"), "Failed to open archive\r\n");
        out = shell.run("storage tree /ext/out");
        // `b.txt` was made with the single letter `x`, hence `1b`.
        EXPECT_NE(out.find("\t[F] /ext/out/sub/b.txt 1b\r\n"), std::string::npos) << out;
    });
    // This one file has gone through `write_chunk`, `copy` and `rename`, so comparing it with the
    // pattern checks the three together.
    ASSERT_EQ(cardtool("get " + boot.image + " \"/ext/t/e f.bin\" " + dir + "/e.bin"), 0);
    const std::string host = dir + "/chunk.bin";
    FILE* file = fopen(host.c_str(), "wb");
    fwrite(chunk.data(), 1, chunk.size(), file);
    fclose(file);
    // `cmp` exits with 0 just when both files agree in length and in every byte.
    EXPECT_EQ(sh("cmp " + host + " " + dir + "/e.bin"), 0);
    ASSERT_EQ(cardtool("get " + boot.image + " /ext/out/a.txt " + dir + "/a.back"), 0);
    EXPECT_EQ(sh("cmp " + dir + "/src/a.txt " + dir + "/a.back"), 0);
    ASSERT_EQ(cardtool("get " + boot.image + " /ext/t/typed.txt " + dir + "/typed.back"), 0);
    EXPECT_EQ(sh_out("cat " + dir + "/typed.back"), typed);
}

TEST(StorageCommand, AnswersItsPromptsAndSumsLikeMd5sum) {
    storagetest::Boot boot{storagetest::make_card()};
    const std::string dir = storagetest::temp_dir();
    // 70000 bytes do not fit one block of 65536, so `read_chunks` below sends 65536 and then 4464,
    // with a go-ahead before each.
    ASSERT_EQ(sh("head -c 70000 /dev/urandom > " + dir + "/r.bin"), 0);
    ASSERT_EQ(cardtool("put " + boot.image + " " + dir + "/r.bin /ext/r.bin"), 0);
    // `md5sum` prints the 32 digits followed by a file name column, which is cut off here.
    const std::string md5 = sh_out("md5sum < " + dir + "/r.bin").substr(0, 32);
    storagetest::run(boot, [&](Storage*) {
        ShellRig shell(add_storage);
        ASSERT_TRUE(shell.read_until(prompt));
        EXPECT_EQ(shell.run("storage md5 /ext/r.bin"), md5 + "\r\n");
        // Block by block, each after the terminal's go-ahead.
        shell.clear();
        shell.send("storage read_chunks /ext/r.bin 65536\r");
        ASSERT_TRUE(shell.read_until("Size: 70000\r\n\r\nReady?\r\n"));
        shell.send("g");
        ASSERT_TRUE(shell.read_until("\r\nReady?\r\n", 10000));
        shell.send("g");
        ASSERT_TRUE(shell.read_until(prompt, 10000));
        // The raw bytes come with the size line and the questions around them, so the output has
        // to exceed the file.
        EXPECT_GT(shell.output().size(), 70000u);

        // The first key is neither yes nor no; the `n` after it cancels.
        std::string out = interact(shell, "storage format /ext", "Are you sure (y/n)?\r\n", "xn");
        EXPECT_NE(out.find("Cancelled.\r\n" + std::string(prompt)), std::string::npos) << out;
        // `mkfs` asks the same question, but on `/ext` a yes ends in an error and the card is not
        // formatted.
        out = interact(shell, "storage mkfs /ext", "Are you sure (y/n)?\r\n", "y");
        EXPECT_NE(out.find("Storage error: invalid name/path\r\n" + std::string(prompt)), std::string::npos) << out;
        // A capital `Y` counts as yes as well.
        out = interact(shell, "storage format /ext", "Are you sure (y/n)?\r\n", "Y");
        EXPECT_NE(out.find("Formatting, please wait...\r\nPatition was successfully formatted.\r\n"),
                  std::string::npos)
            << out;
        // The file was readable before the format, so its absence shows that the card was really
        // wiped.
        EXPECT_EQ(shell.run("storage stat /ext/r.bin"), "Storage error: file/dir not exist\r\n");
    });
}

}  // namespace
