/*
 * Describes the running build through one constant record, filled at compile time from the
 * VERSION_BUILD macros. Getters that go through version_or_own read the record they are given, or
 * this one when given null. Strings are returned as the record's own pointers, so callers must not
 * free them.
 */
#include "version.h"

#include "version_build.h"

namespace {

constexpr Version version_firmware = {
    0xBE40,
    1,
    1,
    VERSION_BUILD_GIT_HASH,
    VERSION_BUILD_GIT_BRANCH,
    VERSION_BUILD_DATE,
    VERSION_BUILD_VERSION,
    31,
    VERSION_BUILD_DIRTY,
    "Official",
    VERSION_BUILD_GIT_ORIGIN,
};

const Version* version_or_own(const Version* v) {
    return v ? v : &version_firmware;
}

} // namespace

// The record has static storage, so the pointer stays valid for the whole run.
const Version* version_get(void) {
    return &version_firmware;
}

const char* version_get_githash(const Version* v) {
    return version_or_own(v)->git_hash;
}

const char* version_get_gitbranch(const Version* v) {
    return version_or_own(v)->git_branch;
}

// The record has no branch number.
const char* version_get_gitbranchnum(const Version*) {
    return "0";
}

const char* version_get_builddate(const Version* v) {
    return version_or_own(v)->build_date;
}

const char* version_get_version(const Version* v) {
    return version_or_own(v)->version;
}

uint8_t version_get_target(const Version* v) {
    return version_or_own(v)->target;
}

bool version_get_dirty_flag(const Version* v) {
    return v ? v->build_is_dirty : false;
}

const char* version_get_firmware_origin(const Version* v) {
    return version_or_own(v)->firmware_origin;
}

const char* version_get_git_origin(const Version* v) {
    return version_or_own(v)->git_origin;
}
