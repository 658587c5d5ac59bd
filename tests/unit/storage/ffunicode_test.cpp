// Code page 850 and the Unicode simple upper case that FatFs's names and exFAT's up-case
// table are built from.
#include <gtest/gtest.h>

#include "ff.h"

namespace {

TEST(FfUnicode, UpperCaseIsTheSimpleMappingOfAllPlanes) {
    struct Case {
        DWORD in, out;
    };
    const Case cases[] = {
        {'a', 'A'}, {'Z', 'Z'}, {'0', '0'}, {0xE9, 0xC9} /* é */, {0xFF, 0x178} /* ÿ */,
        {0xDF, 0xDF} /* ß has no single upper case */, {0x3B1, 0x391} /* α */, {0x44F, 0x42F} /* я */,
        {0x1F80, 0x1F88} /* ᾀ: simple, not "ἈΙ" */, {0x101, 0x100}, {0x100, 0x100}, {0x24D0, 0x24B6},
        {0xFF41, 0xFF21}, {0x10428, 0x10400}, {0x2170, 0x2160}, {0x1E9E, 0x1E9E},
    };
    for (const Case& c : cases) EXPECT_EQ(ff_wtoupper(c.in), c.out) << std::hex << c.in;
}

TEST(FfUnicode, CodePage850RoundTrips) {
    EXPECT_EQ(ff_oem2uni(0x82, 850), 0xE9);  // é
    EXPECT_EQ(ff_oem2uni(0x9C, 850), 0xA3);  // £
    EXPECT_EQ(ff_uni2oem(0x20AC, 850), 0);   // € is not in the page
    EXPECT_EQ(ff_uni2oem('A', 850), 'A');
    for (WCHAR oem = 0x80; oem <= 0xFF; oem++) EXPECT_EQ(ff_uni2oem(ff_oem2uni(oem, 850), 850), oem);
    EXPECT_EQ(ff_oem2uni(0x82, 437), 0);  // only this page
}

}  // namespace
