// CRC-32 and MD5 of files on the card against Python's zlib and md5sum of the same bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <toolbox/crc32_calc.h>
#include <toolbox/md5_calc.h>

#include "storage_fixture.hpp"
#include "toolbox_card.hpp"

namespace {

// Appends every report in call order to the vector the caller hands over as context, so the test
// can check the count, the ends and the order.
void record_percent(uint8_t percent, void* context) {
    static_cast<std::vector<uint8_t>*>(context)->push_back(percent);
}

TEST(FileChecksum, Crc32AndMd5MatchTheHostTools) {
    // 300077 bytes are 586 whole blocks of 512 plus 45 more, so the length does not end on a block
    // boundary.
    std::string bytes(300000 + 77, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(11);
    for (char& byte : bytes) byte = char(random());
    const std::string host = toolboxtest::host_write("data.bin", bytes);
    const std::string zlib = storagetest::sh_out(std::string(PYTHON3) +
        " -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read()))' " + host);
    // md5sum prints 32 hex digits and then the file name, so the cut keeps just the digest.
    const std::string md5sum = storagetest::sh_out("md5sum " + host).substr(0, 32);
    ASSERT_FALSE(zlib.empty());

    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, host, "/ext/data.bin");
    uint32_t crc = 0;
    std::vector<uint8_t> percents;
    std::string md5;
    // These start at the opposite of what is expected, so a call that sets nothing fails the test.
    bool md5_ok = false, missing_ok = true;
    FS_Error missing_error = FSE_OK;
    toolboxtest::run(image, [&](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/data.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        crc = crc32_calc_file(file, record_percent, &percents);
        EXPECT_TRUE(storage_file_eof(file));
        storage_file_close(file);

        TavoString* text = tavo_string_alloc_set_str("untouched");
        FS_Error error = FSE_INTERNAL;
        // This call opens by path, so it gets the file object closed again after the CRC pass.
        md5_ok = md5_string_calc_file(file, "/ext/data.bin", text, &error);
        EXPECT_EQ(error, FSE_OK);
        md5 = tavo_string_get_cstr(text);
        missing_ok = md5_string_calc_file(file, "/ext/none.bin", text, &missing_error);
        // A file that cannot be opened leaves the text alone, so it still holds the earlier
        // digest.
        EXPECT_STREQ(tavo_string_get_cstr(text), md5.c_str());
        tavo_string_free(text);
        storage_file_free(file);
    });
    EXPECT_EQ(crc, std::stoul(zlib));
    EXPECT_TRUE(md5_ok);
    EXPECT_EQ(md5, md5sum);
    EXPECT_FALSE(missing_ok);
    EXPECT_EQ(missing_error, FSE_NOT_EXIST);
    // One report per whole block makes 586; the last 45 bytes bring none, so the series stops at
    // 99 and not at 100.
    ASSERT_EQ(percents.size(), bytes.size() / 512);
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 99);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
}

}  // namespace
