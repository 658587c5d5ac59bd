/*
 * Checks the CRC-32 and MD5 helpers against known values and, for CRC-32, against Python's zlib on
 * a real file. Both are fed in one go and in pieces, because the result must not depend on how the
 * input is split. CRC-32 carries its state in the returned value, which is passed to the next
 * call, while MD5 keeps it in an Md5Calc between start, update and finish. The percentage shown
 * during a long CRC run is tested for overflow and rounding.
 */
#include <toolbox/crc32_calc.h>
#include <toolbox/md5_calc.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Crc32, CheckValueAndChaining) {
    const char digits[] = "123456789";
    // 0xCBF43926 is the usual check value of CRC-32 for these nine digits. The length of 9 leaves
    // out the terminating zero of the array.
    EXPECT_EQ(crc32_calc_buffer(0, digits, 9), 0xCBF43926U);
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, digits, 4), digits + 4, 5), 0xCBF43926U);
    // An empty piece must hand back the earlier result unchanged, so a read of zero bytes does no
    // harm in a chain.
    EXPECT_EQ(crc32_calc_buffer(0x12345678U, digits, 0), 0x12345678U);
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A failed start gives an empty string, and the exit status is not looked at, so callers test
    // for empty output.
    if(!pipe) return out;
    char buffer[256];
    while(fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    pclose(pipe);
    return out;
}

// The same bytes through Python's zlib, fed here in uneven pieces as a file read would.
TEST(Crc32, MatchesZlibOnAFile) {
    std::vector<uint8_t> data(300000 + 77);
    std::mt19937 random(7);
    for(auto& byte : data) byte = static_cast<uint8_t>(random());
    std::string path = testing::TempDir() + "toolbox_crc32.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));

    uint32_t crc = 0;
    // The pieces grow as 1, 4, 13, 40, 121, 364 and then fold to 93, staying between 1 and 1000.
    // done moves on by the step just used before the next step is worked out.
    for(size_t done = 0, step = 1; done < data.size(); done += step, step = step * 3 % 1000 + 1) {
        step = std::min(step, data.size() - done);
        crc = crc32_calc_buffer(crc, data.data() + done, step);
    }
    std::string expected = run(std::string(PYTHON3) +
                               " -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read()))' " +
                               path);
    // std::stoul throws on an empty string, so a missing Python result has to stop the test here.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(crc, std::stoul(expected));
    std::remove(path.c_str());
}

TEST(Crc32, ProgressDoesNotOverflowOnLargeFiles) {
    // The percentage rounds down, so 100 appears only when the file is complete. In 32 bits,
    // 50000000 x 100 would wrap to 705032704 and give 7 instead of 50. A size of 0 counts as done
    // and must not lead to a division by zero.
    const struct {
        uint64_t position;
        uint64_t size;
        uint8_t percent;
    } cases[] = {
        {0, 1000, 0},
        {512, 1024, 50},
        {1024, 1024, 100},
        {50000000, 100000000, 50},          // position x 100 beyond 32 bits
        {4294967295ULL, 4294967296ULL, 99}, // a 4 GiB file
        {3ULL << 40, 4ULL << 40, 75},
        {0, 0, 100},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(crc32_progress_percent(c.position, c.size), c.percent) << c.position;
    }
}

std::string md5_hex(const uint8_t digest[MD5_DIGEST_SIZE]) {
    std::string hex;
    // Room for two digits and the terminating zero; %02x keeps the leading zero of small bytes.
    char byte[3];
    for(int i = 0; i < MD5_DIGEST_SIZE; i++) {
        snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

TEST(Md5, Rfc1321Vectors) {
    // The lengths matter as well: 62 characters leave no room in a 64-byte block for the padding
    // and length, and 80 characters fill more than one block.
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
            "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
            "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for(const auto& [text, expected] : cases) {
        uint8_t digest[MD5_DIGEST_SIZE];
        md5_calc_buffer(text.data(), text.size(), digest);
        EXPECT_EQ(md5_hex(digest), expected) << text;

        // Fed in 7-byte pieces, as a file is read in pieces.
        Md5Calc md5;
        md5_calc_start(&md5);
        // Since 7 does not divide 64, the tenth piece of the 80-character text, bytes 63 to 69,
        // crosses a block boundary. For the empty text update is not called at all, and start
        // followed by finish must still give the right digest.
        for(size_t done = 0; done < text.size(); done += 7) {
            md5_calc_update(&md5, text.data() + done, std::min<size_t>(7, text.size() - done));
        }
        md5_calc_finish(&md5, digest);
        EXPECT_EQ(md5_hex(digest), expected) << text;
    }
}

} // namespace
