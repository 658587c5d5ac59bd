// FatFs's code conversions for code page 850 and the Unicode simple upper-case mapping, which
// exFAT's up-case table and name hashes are built from (tables: gen_ffunicode.py).
#include "ff.h"

#include "ffunicode_tables.h"

#include <stddef.h>

namespace {

constexpr WORD kCodePage = 850;

}  // namespace

extern "C" {

WCHAR ff_uni2oem(DWORD uni, WORD cp) {
    if (uni < 0x80) return WCHAR(uni);
    if (cp != kCodePage || uni > 0xFFFF) return 0;
    for (unsigned i = 0; i < 128; i++) {
        if (cp850_upper_half[i] == uni) return WCHAR(0x80 + i);
    }
    return 0;
}

WCHAR ff_oem2uni(WCHAR oem, WORD cp) {
    if (oem < 0x80) return oem;
    if (cp != kCodePage || oem > 0xFF) return 0;
    return cp850_upper_half[oem - 0x80];
}

DWORD ff_wtoupper(DWORD uni) {
    size_t lo = 0, hi = sizeof(upper_runs) / sizeof(upper_runs[0]);
    while (lo < hi) {  // the last run whose first code point is at most `uni`
        const size_t mid = (lo + hi) / 2;
        if (upper_runs[mid].first <= uni) lo = mid + 1; else hi = mid;
    }
    if (lo == 0) return uni;
    const UpperRun& run = upper_runs[lo - 1];
    const DWORD offset = uni - run.first;
    if (offset % run.step == 0 && offset / run.step < run.count) return DWORD(int64_t(uni) + run.delta);
    return uni;
}

}  // extern "C"
