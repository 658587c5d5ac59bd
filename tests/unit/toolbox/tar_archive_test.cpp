// Archives made by the host's tools (GNU tar, Python's tarfile, our ths-pack) unpacked onto a
// card image and compared byte for byte with the files they were made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <toolbox/tar_archive.h>

#include "storage_fixture.hpp"
#include "toolbox_card.hpp"

namespace {

using storagetest::sh;

// 159 characters, more than the 100-byte name field of a tar header holds, so each tar format has
// to carry this name by its own extension.
const std::string long_name = "long_" + std::string(150, 'n') + ".txt";

std::string random_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : bytes) byte = char(random());
    return bytes;
}

// src/a.txt, src/d/f.txt, src/d/e/deep.bin, src/d/<long name>, src/link -> a.txt
struct Tree {
    std::string dir = storagetest::temp_dir();
    std::string src = dir + "/src";
    // None of these sizes is a multiple of 512, so tar has to pad each file: 3000 bytes take 6
    // blocks (3072), 40000 take 79 (40448). a.txt stays at index 0, where CutArchivesFail reads
    // its content.
    std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", random_bytes(3000, 1)},
        {"d/f.txt", "hello\n"},
        {"d/e/deep.bin", random_bytes(40000, 2)},
        {"d/" + long_name, random_bytes(700, 3)},
    };
    Tree() {
        std::filesystem::create_directories(src + "/d/e");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // tar or ths-pack reads it.
        for (const auto& [name, content] : files) std::ofstream(src + "/" + name, std::ios::binary) << content;
        std::filesystem::create_symlink("a.txt", src + "/link");
    }
    // a.txt first: its entry ends at 512 + 3072 bytes.
    std::string tar(const std::string& format) const {
        const std::string out = dir + "/" + format + ".tar";
        // -C makes the names relative to src, and the operand order is the entry order that the
        // cut sizes in CutArchivesFail count on. EXPECT rather than ASSERT, because ASSERT can't
        // leave a function that returns a value.
        EXPECT_EQ(sh("tar -C " + src + " --format=" + format + " -cf " + out + " a.txt d link"), 0);
        return out;
    }
};

// && keeps unpack_to from running on an archive that failed to open, and the archive is freed on
// either path. The destination is not created here; the callers provide it.
bool unpack(Storage* storage, const char* path, TarOpenMode mode, const char* destination) {
    TarArchive* archive = tar_archive_alloc(storage);
    const bool ok = tar_archive_open(archive, path, mode) && tar_archive_unpack_to(archive, destination, nullptr);
    tar_archive_free(archive);
    return ok;
}

// Reads the card through cardtool, so it belongs after toolboxtest::run has returned. The link
// must be missing because the unpacker skips that entry type and still reports success.
void expect_unpacked(const std::string& image, const Tree& tree, const std::string& destination) {
    for (const auto& [name, content] : tree.files) {
        EXPECT_EQ(toolboxtest::get(image, destination + "/" + name), content) << name;
    }
    EXPECT_FALSE(toolboxtest::exists(image, destination + "/link"));
}

TEST(TarArchive, GnuTarArchivesUnpackByteIdentical) {
    const Tree tree;
    // The two formats carry the long name differently, gnu in an extra record before the entry and
    // pax in an extended header, yet must give the same files. Each gets its own folder, so one
    // format's output can't stand in for the other's.
    const char* formats[] = {"gnu", "pax"};
    const std::string image = toolboxtest::make_card();
    for (const char* format : formats) toolboxtest::put(image, tree.tar(format), std::string("/ext/") + format + ".tar");
    const std::string log = toolboxtest::run(image, [&](Storage* storage) {
        for (const char* format : formats) {
            const std::string archive = std::string("/ext/") + format + ".tar";
            const std::string destination = std::string("/ext/") + format;
            // ASSERT leaves just the lambda here; the host checks after the run still execute and
            // then report the missing files.
            ASSERT_TRUE(storage_simply_mkdir(storage, destination.c_str()));
            EXPECT_TRUE(unpack(storage, archive.c_str(), TarOpenModeRead, destination.c_str())) << format;
        }
    });
    EXPECT_NE(log.find("Restoring '/ext/gnu'"), std::string::npos) << log;
    EXPECT_NE(log.find("not extracting unsupported type \"link\""), std::string::npos) << log;
    for (const char* format : formats) expect_unpacked(image, tree, std::string("/ext/") + format);
}

TEST(TarArchive, ThsFromThsPackUnpacksToTheSameFiles) {
    const Tree tree;
    const std::string ths = tree.dir + "/a.ths";
    ASSERT_EQ(sh(std::string(THS_PACK) + " " + tree.src + " " + ths), 0);
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, ths, "/ext/a.ths");
    // Starts false, so a run that stops at the mkdir before unpacking fails the test too.
    bool ok = false;
    toolboxtest::run(image, [&](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/out"));
        ok = unpack(storage, "/ext/a.ths", tar_archive_get_mode_for_path("/ext/a.ths"), "/ext/out");
    });
    EXPECT_TRUE(ok);
    expect_unpacked(image, tree, "/ext/out");
}

// Python's tarfile writes names GNU tar would refuse.
TEST(TarArchive, ClimbingNameFailsAndWritesNothingOutside) {
    const std::string dir = storagetest::temp_dir();
    const std::string tar = dir + "/evil.tar";
    // The script sits in single quotes for the shell, so its Python strings use double quotes.
    // Four entries of three bytes each go in, in this order: a good one, an absolute name, a
    // climbing one, and one behind it.
    ASSERT_EQ(sh(std::string(PYTHON3) + " -c '\n"
                 "import io, sys, tarfile\n"
                 "with tarfile.open(sys.argv[1], \"w\", format=tarfile.USTAR_FORMAT) as t:\n"
                 "    for name in (\"ok.txt\", \"/abs.txt\", \"../x\", \"after.txt\"):\n"
                 "        info = tarfile.TarInfo(name); info.size = 3\n"
                 "        t.addfile(info, io.BytesIO(b\"abc\"))\n"
                 "' " + tar),
              0);
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, tar, "/ext/evil.tar");
    // Starts true, so leaving the lambda before the unpack can't pass for the expected failure.
    bool ok = true;
    toolboxtest::run(image, [&](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/out"));
        // Two levels down, so that ../x would resolve to /ext/out/x, a place on the card that the
        // checks below can look at.
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/out/sub"));
        ok = unpack(storage, "/ext/evil.tar", TarOpenModeRead, "/ext/out/sub");
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(toolboxtest::get(image, "/ext/out/sub/ok.txt"), "abc");
    EXPECT_EQ(toolboxtest::get(image, "/ext/out/sub/abs.txt"), "abc");  // absolute names land inside
    EXPECT_FALSE(toolboxtest::exists(image, "/ext/out/x"));
    EXPECT_FALSE(toolboxtest::exists(image, "/ext/x"));
    // This entry is sound but comes after ../x; its absence shows that unpacking stops at the
    // refused entry.
    EXPECT_FALSE(toolboxtest::exists(image, "/ext/out/sub/after.txt"));
}

// Writes a ustar archive with Python's tarfile; `script` adds entries to t (a TarFile), with
// add(name, data) at hand.
std::string python_tar(const std::string& script) {
    const std::string tar = storagetest::temp_dir() + "/made.tar";
    // The quoted EOF stops the shell from expanding anything, so script may hold both kinds of
    // quotes, and its backslash escapes reach Python intact. With - as the program, sys.argv[1] is
    // the output path. The closing t.close() adds the end-of-archive blocks, also after entries
    // written straight to t.fileobj.
    EXPECT_EQ(sh(std::string(PYTHON3) + " - " + tar + " <<'EOF'\n"
                 "import io, sys, tarfile\n"
                 "t = tarfile.open(sys.argv[1], \"w\", format=tarfile.GNU_FORMAT)\n"
                 "def add(name, data, kind=tarfile.REGTYPE):\n"
                 "    info = tarfile.TarInfo(name); info.size = len(data); info.type = kind\n"
                 "    t.addfile(info, io.BytesIO(data))\n" +
                 script + "\nt.close()\nEOF"),
              0);
    return tar;
}

// Unpacked into the folder that holds it: the entry naming the archive is skipped, never
// waited on; "./" names and the "." folder land as their plain names.
TEST(TarArchive, UnpackingBesideItselfAndDotNames) {
    const std::string tar = python_tar(
        "add(\".\", b\"\", tarfile.DIRTYPE)\n"
        "add(\"./d\", b\"\", tarfile.DIRTYPE)\n"
        "add(\"./d/x.txt\", b\"dx\")\n"
        "add(\"self.tar\", b\"not me\")\n"
        "add(\"././y.txt\", b\"y\")\n");
    const std::string image = toolboxtest::make_card();
    ASSERT_EQ(storagetest::cardtool("mkdir " + image + " /ext/in"), 0);
    toolboxtest::put(image, tar, "/ext/in/self.tar");
    bool ok = false;
    const std::string log = toolboxtest::run(image, [&](Storage* storage) {
        ok = unpack(storage, "/ext/in/self.tar", TarOpenModeRead, "/ext/in");
    });
    EXPECT_TRUE(ok) << log;
    EXPECT_EQ(toolboxtest::get(image, "/ext/in/d/x.txt"), "dx");
    EXPECT_EQ(toolboxtest::get(image, "/ext/in/y.txt"), "y");
    // The first 32 characters are the hex digest; anything after them is dropped. The archive
    // holds an entry self.tar with the text "not me", so extracting it would change this digest.
    EXPECT_EQ(storagetest::sh_out(std::string(CARDTOOL) + " md5 " + image + " /ext/in/self.tar").substr(0, 32),
              storagetest::sh_out("md5sum < " + tar).substr(0, 32));  // untouched
    EXPECT_NE(log.find("not extracting the archive itself"), std::string::npos) << log;
}

// partial is dereferenced by the test, so a row without such a file needs an empty string, not
// null. name becomes part of the test's name, which limits it to letters, digits and underscores.
struct BadEntry {
    const char* name;
    const char* script;   // entries after a good "ok.txt"
    const char* log;
    const char* partial;  // a file that must not stay, or ""
};

void PrintTo(const BadEntry& e, std::ostream* os) { *os << e.name; }

class TarBadEntry : public testing::TestWithParam<BadEntry> {};

// Each failing entry says why, and leaves no part of a file behind.
TEST_P(TarBadEntry, IsLoggedAndLeavesNoPartialFile) {
    const BadEntry row = GetParam();
    const std::string tar = python_tar(std::string("add(\"ok.txt\", b\"ok\")\n") + row.script);
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, tar, "/ext/a.tar");
    bool ok = true;
    const std::string log = toolboxtest::run(image, [&](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/out"));
        ok = unpack(storage, "/ext/a.tar", TarOpenModeRead, "/ext/out");
    });
    EXPECT_FALSE(ok);
    // The good entry in front proves that the archive was opened and read up to the bad one.
    EXPECT_EQ(toolboxtest::get(image, "/ext/out/ok.txt"), "ok");
    EXPECT_NE(log.find(row.log), std::string::npos) << log;
    if (*row.partial) {
        EXPECT_FALSE(toolboxtest::exists(image, row.partial));
    }
}

// Oversized: 1 << 33 is 8 to the 11th, the first size that eleven octal digits can't hold, so the
// GNU format stores it in binary. Header and data go straight to t.fileobj, since addfile would
// copy the full size. CutData promises 100000 bytes, but 20000 and the end blocks are all that
// follow. HeaderChecksum puts octal 1 in bytes 148 to 155; the true sum counts that field as eight
// spaces, 256 by themselves, so 1 can't match.
INSTANTIATE_TEST_SUITE_P(
    Entries, TarBadEntry,
    testing::Values(
        BadEntry{"ControlCharacters", "add(\"bad\\x01name\", b\"abc\")", "control characters", ""},
        BadEntry{"Oversized",
                 "info = tarfile.TarInfo(\"big.bin\"); info.size = 1 << 33\n"
                 "t.fileobj.write(info.tobuf(tarfile.GNU_FORMAT)); t.fileobj.write(b\"z\" * 4096)",
                 "refusing entry \"big.bin\" of 8589934592 bytes", "/ext/out/big.bin"},
        BadEntry{"CutData",
                 "info = tarfile.TarInfo(\"cut.bin\"); info.size = 100000\n"
                 "t.fileobj.write(info.tobuf(tarfile.GNU_FORMAT)); t.fileobj.write(b\"z\" * 20000)",
                 "'/ext/out/cut.bin': ", "/ext/out/cut.bin"},
        BadEntry{"HeaderChecksum",
                 "info = tarfile.TarInfo(\"sum.txt\"); info.size = 3\n"
                 "h = bytearray(info.tobuf(tarfile.GNU_FORMAT)); h[148:156] = b\"0000001\\0\"\n"
                 "t.fileobj.write(bytes(h)); t.fileobj.write(b\"abc\".ljust(512, b\"\\0\"))",
                 "Bad archive: ", "/ext/out/sum.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cut inside a file's data, exactly after the first entry (no end record), and a .ths cut short.
TEST(TarArchive, CutArchivesFail) {
    const Tree tree;
    const std::string tar = tree.tar("gnu");
    const std::string ths = tree.dir + "/a.ths";
    ASSERT_EQ(sh(std::string(THS_PACK) + " " + tree.src + " " + ths), 0);
    // Works on a copy under a new name, since copy_file throws when the target exists and the
    // whole archive is still needed as the control row.
    const auto cut = [&](const std::string& from, uintmax_t size, const std::string& name) {
        const std::string out = tree.dir + "/" + name;
        std::filesystem::copy_file(from, out);
        std::filesystem::resize_file(out, size);
        return out;
    };
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, tar, "/ext/whole.tar");
    // The 512-byte header and 1000 of a.txt's 3000 bytes remain.
    toolboxtest::put(image, cut(tar, 512 + 1000, "inside.tar"), "/ext/inside.tar");
    // Header plus 3000 bytes padded to 3072, cut at 3584: a.txt is complete, but nothing marks the
    // end of the archive.
    toolboxtest::put(image, cut(tar, 512 + 3072, "boundary.tar"), "/ext/boundary.tar");
    toolboxtest::put(image, cut(ths, std::filesystem::file_size(ths) / 2, "short.ths"), "/ext/short.ths");
    const struct {
        const char* path;
        TarOpenMode mode;
        bool ok;
    } rows[] = {
        {"/ext/whole.tar", TarOpenModeRead, true},
        {"/ext/inside.tar", TarOpenModeRead, false},
        {"/ext/boundary.tar", TarOpenModeRead, false},
        {"/ext/short.ths", TarOpenModeReadHeatshrink, false},
    };
    toolboxtest::run(image, [&](Storage* storage) {
        for (const auto& row : rows) {
            const std::string destination = std::string(row.path) + ".out";
            ASSERT_TRUE(storage_simply_mkdir(storage, destination.c_str()));
            EXPECT_EQ(unpack(storage, row.path, row.mode, destination.c_str()), row.ok) << row.path;
        }
    });
    // The file cut inside its data does not stay.
    EXPECT_FALSE(toolboxtest::exists(image, "/ext/inside.tar.out/a.txt"));
    // a.txt had all its data, so it stays although the unpack as a whole reports failure.
    EXPECT_EQ(toolboxtest::get(image, "/ext/boundary.tar.out/a.txt"), tree.files[0].second);
}

TEST(TarArchive, OpenChecksModeAndThsHeader) {
    const std::string body = "xxxxxxxxxxxxxxxx";
    const std::string image = toolboxtest::make_card();
    // Except in short.ths, data follows the seven header bytes, so the header decides. magic has T
    // as its fourth letter; window asks for 0x14, 20 bits, beyond heatshrink's 15; look gives 8
    // for both sizes, while the lookahead must be smaller than the window. Version 0xee is
    // accepted.
    toolboxtest::put(image, toolboxtest::host_write("m", std::string("HSDT\x01\x0b\x04", 7) + body), "/ext/magic.ths");
    toolboxtest::put(image, toolboxtest::host_write("w", std::string("HSDS\x07\x14\x04", 7) + body), "/ext/window.ths");
    toolboxtest::put(image, toolboxtest::host_write("l", std::string("HSDS\x07\x08\x08", 7) + body), "/ext/look.ths");
    toolboxtest::put(image, toolboxtest::host_write("s", "HSD"), "/ext/short.ths");
    toolboxtest::put(image, toolboxtest::host_write("v", std::string("HSDS\xee\x0b\x04", 7) + body), "/ext/version.ths");
    // mode is an int so the table can hold 'x', a value that open has to turn down.
    const struct {
        const char* path;
        int mode;
        bool ok;
    } rows[] = {
        {"/ext/magic.ths", 'h', false},  {"/ext/window.ths", 'h', false}, {"/ext/look.ths", 'h', false},
        {"/ext/short.ths", 'h', false},  {"/ext/version.ths", 'h', true}, {"/ext/missing.tar", 'r', false},
        {"/ext/magic.ths", 'x', false},
    };
    toolboxtest::run(image, [&](Storage* storage) {
        for (const auto& row : rows) {
            TarArchive* archive = tar_archive_alloc(storage);
            EXPECT_EQ(tar_archive_open(archive, row.path, TarOpenMode(row.mode)), row.ok) << row.path;
            tar_archive_free(archive);
        }
        EXPECT_EQ(tar_archive_get_mode_for_path("/ext/a.tar"), TarOpenModeRead);
        EXPECT_EQ(tar_archive_get_mode_for_path("/ext/a.ths"), TarOpenModeReadHeatshrink);
        EXPECT_EQ(tar_archive_get_mode_for_path("/ext/archive"), TarOpenModeRead);
    });
}

}  // namespace
