// Signing keys and signed update bundles.
//
//   update-bundle keygen KEY.pem
//     makes a P-256 key pair in KEY.pem unless it exists.
//   update-bundle public-source KEY.pem FILE.cpp
//     writes the public half of an existing key as the firmware's trusted key.
//   update-bundle make --key KEY.pem --stage STAGE --out BUNDLE.tar [--target N] [--name NAME]
//                      [--resources FILE] [--sil-fw FILE] [--sil-radio-fw FILE] [--dfu FILE]
//     writes a tar of "update.json", its signature "update.json.sig" and the files it names. The
//     manifest carries the stage's CRC-32 and the SHA-256 of every file; the signature (ECDSA
//     P-256 over the manifest's SHA-256, r then s as 128 hex digits) covers the manifest's bytes.
//   update-bundle sign --key KEY.pem MANIFEST
//     signs a manifest edited by hand: writes MANIFEST.sig.
#include <archive.h>
#include <archive_entry.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Turns a key file and firmware files into a tar whose manifest is signed, with helper commands
// that make keys, export the public half and sign a lone manifest. main picks a command by its
// first word; the command takes its options out of the argument list, checks what is left, loads
// the key and writes its result through a ".part" file that is renamed at the end. For a bundle,
// name_file reads each file and adds its name and digest to the manifest, and the finished text is
// signed and put in front. Errors are exceptions that only main catches.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

void check(int rc, const char* what) {
    if (rc != 0) fail(std::string(what) + " failed (" + std::to_string(rc) + ")");
}

// Reads the whole file in binary mode, so digests and signatures cover its exact bytes. An empty
// file gives an empty string; only a failed open throws.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes to path.part and then renames it over path. A failed open or write throws before the
// rename, so path keeps its earlier content and the ".part" file may stay behind.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const std::string part = path + ".part";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(bytes.data(), std::streamsize(bytes.size()))) fail("cannot write " + part);
    }
    chmod(part.c_str(), mode);
    if (std::rename(part.c_str(), path.c_str()) != 0) fail("cannot rename " + part);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Random source for key generation and signing. The generator keeps a pointer to the entropy
// context as its seed source, so an object must stay where it was built; callers pass it by
// reference.
struct Random {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Random() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        static const unsigned char personal[] = "update-bundle";
        // sizeof counts the closing zero too, so 14 bytes of personalisation go in for the 13
        // letters.
        check(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personal, sizeof(personal)), "seed");
    }
    ~Random() {
        // Freed in the reverse order of setup, as the generator refers to the entropy context.
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// Owns one mbedtls key from init to free. It starts empty: load_key or the setup in generate_key
// fills it.
struct Key {
    mbedtls_pk_context pk;
    Key() { mbedtls_pk_init(&pk); }
    ~Key() { mbedtls_pk_free(&pk); }
    mbedtls_ecp_keypair* ec() {
        // The type test has to come first: mbedtls_pk_ec gives a usable key pair only for an
        // elliptic curve key, and the right side reads its group. An RSA key or another curve ends
        // here.
        if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_ECKEY || mbedtls_pk_ec(pk)->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
            fail("the key is not a P-256 key");
        }
        return mbedtls_pk_ec(pk);
    }
};

void load_key(Key& key, const std::string& path) {
    const std::string pem = read_file(path);
    // mbedtls wants the closing zero of PEM text counted in the length, hence size() + 1 on
    // c_str(). No password is passed, so an encrypted key fails to parse. The curve is not tested
    // here but at the first call of ec().
    check(mbedtls_pk_parse_key(&key.pk, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1, nullptr, 0),
          "parsing the key");
}

void generate_key(const std::string& path, Random& random) {
    Key key;
    check(mbedtls_pk_setup(&key.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), "key setup");
    check(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key.pk), mbedtls_ctr_drbg_random, &random.drbg),
          "key generation");
    std::vector<unsigned char> pem(4096);
    check(mbedtls_pk_write_key_pem(&key.pk, pem.data(), pem.size()), "writing the key");
    // The PEM writer ends its text with a zero byte, so the string stops there and leaves out the
    // unused rest of the 4096 bytes.
    write_file(path, reinterpret_cast<const char*>(pem.data()), 0600);
}

std::string public_source(Key& key) {
    mbedtls_ecp_keypair* ec = key.ec();
    // An uncompressed P-256 point is a 0x04 byte, then X and Y of 32 bytes each: 1 + 32 + 32 = 65.
    unsigned char point[65];
    size_t len = 0;
    check(mbedtls_ecp_point_write_binary(&ec->grp, &ec->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len, point, sizeof(point)),
          "writing the public key");
    std::ostringstream out;
    out << "// Written by update-bundle from a development key: not a product key.\n"
           "#include \"update_trusted_key.h\"\n\nconst uint8_t update_trusted_key[65] = {";
    for (size_t i = 0; i < len; i++) {
        char byte[16];
        // Twelve bytes go on a row: index 0 opens the first, index 12 gets a comma and a new line,
        // index 13 a comma and a space. The 65 bytes make five full rows and one of five. The
        // longest piece is 10 characters and a zero, within the 16 of the buffer.
        snprintf(byte, sizeof(byte), "%s0x%02x", i == 0 ? "\n    " : i % 12 ? ", " : ",\n    ", point[i]);
        out << byte;
    }
    out << "};\n";
    return out.str();
}

std::string hex(const unsigned char* bytes, size_t size) {
    std::string out;
    char digits[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[32];
    // The last argument, 0, selects SHA-256; 1 would select SHA-224.
    check(mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest, 0), "SHA-256");
    return hex(digest, sizeof(digest));
}

// Hashes the text and signs the digest with the private half of the key. ECDSA draws a random
// value for each signature, so signing the same text twice gives different digits.
std::string sign(Key& key, const std::string& text, Random& random) {
    unsigned char digest[32];
    check(mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, 0), "SHA-256");
    mbedtls_ecp_keypair* ec = key.ec();
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    unsigned char raw[64];
    // The result is carried in rc instead of being checked at each step, because check throws and
    // would skip the two frees below.
    int rc = mbedtls_ecdsa_sign(&ec->grp, &r, &s, &ec->d, digest, sizeof(digest), mbedtls_ctr_drbg_random, &random.drbg);
    // Each number is written at a fixed width of 32 bytes, padded with zeros in front, so s starts
    // at byte 32 even when r is short.
    if (rc == 0) rc = mbedtls_mpi_write_binary(&r, raw, 32);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&s, raw + 32, 32);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    check(rc, "signing");
    return hex(raw, sizeof(raw));
}

// CRC-32 of IEEE 802.3, as the device computes it.
uint32_t crc32_of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when a 1 is shifted out. For a first byte of 0x00, the first
        // step turns 0xFFFFFFFF into 0x7FFFFFFF ^ 0xEDB88320 = 0x92477CDF.
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // With the final inversion, empty input gives 0 and the text "123456789" gives 0xCBF43926.
    return ~crc;
}

// A path that ends in a slash gives an empty name, which name_file refuses.
std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // The cast keeps UTF-8 bytes from 0x80 up out of this test; as signed chars they would be
        // negative and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20) fail("control character in a name");
        out += c;
    }
    return out + "\"";
}

void add_entry(archive* tar, const std::string& name, const std::string& bytes) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    // The ustar header holds the size and is written ahead of the data, so the size has to be set
    // before archive_write_header.
    archive_entry_set_size(entry, la_int64_t(bytes.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    if (archive_write_header(tar, entry) != ARCHIVE_OK ||
        archive_write_data(tar, bytes.data(), bytes.size()) != la_ssize_t(bytes.size())) {
        archive_entry_free(entry);
        fail(std::string("tar: ") + archive_error_string(tar));
    }
    archive_entry_free(entry);
}

struct Member {
    std::string name;
    std::string bytes;
};

void write_bundle(const std::string& out, const std::vector<Member>& members) {
    const std::string part = out + ".part";
    archive* tar = archive_write_new();
    archive_write_set_format_ustar(tar);
    if (archive_write_open_filename(tar, part.c_str()) != ARCHIVE_OK) fail("cannot write " + part);
    for (const Member& member : members) add_entry(tar, member.name, member.bytes);
    // Closing writes the last blocks and the end of the archive, so a full disk may show up only
    // here. The bundle gets its final name only if this worked.
    const bool closed = archive_write_close(tar) == ARCHIVE_OK;
    archive_write_free(tar);
    if (!closed || std::rename(part.c_str(), out.c_str()) != 0) fail("cannot write " + out);
}

// Takes the first name and value pair out of args, so that what remains is positional or unknown.
// From {"--key", "k.pem", "m.json"} it returns "k.pem" and leaves {"m.json"}. A repeated option
// stays in args, and make then reports it as unknown.
std::string option(std::vector<std::string>& args, const std::string& name, const std::string& fallback, bool required) {
    // Writing i + 1 < size() copes with an empty list and passes over a name in last place, which
    // has no value to return.
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == name) {
            std::string value = args[i + 1];
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
            return value;
        }
    }
    if (required) fail("missing " + name);
    return fallback;
}

int keygen(std::vector<std::string> args) {
    if (args.size() != 1) fail("keygen takes one key file");
    Random random;
    // An existing file is left as it is, whatever it holds, and the command still succeeds.
    if (!exists(args[0])) generate_key(args[0], random);
    return 0;
}

// A key that is named must be there: making one would have the firmware trust a key nobody chose.
int write_public_source(std::vector<std::string> args) {
    if (args.size() != 2) fail("public-source takes a key file and a source file");
    if (!exists(args[0])) fail("no update key file at " + args[0]);
    Key key;
    load_key(key, args[0]);
    const std::string text = public_source(key);
    // Unchanged text keeps its time stamp, so the firmware is not rebuilt for nothing.
    if (!exists(args[1]) || read_file(args[1]) != text) write_file(args[1], text);
    return 0;
}

// The manifest's path member and its digest, for a file the bundle carries.
void name_file(std::ostringstream& manifest, std::vector<Member>& members, const char* member,
               const std::string& path) {
    // An option that was not given arrives as an empty path and adds nothing to the manifest or
    // the bundle.
    if (path.empty()) return;
    Member file{base_name(path), read_file(path)};
    // Names that begin with "update.json" are kept for the manifest and its signature, which join
    // the list only later in make.
    if (file.name.empty() || file.name.rfind("update.json", 0) == 0) fail(path + " needs another file name");
    // Only base names go into the tar, so a/fw.bin and b/fw.bin would collide there.
    for (const Member& other : members) {
        if (other.name == file.name) fail("two files named " + file.name);
    }
    // The text starts with a comma, so the manifest must already hold a field. For updater_dfu and
    // out/dfu.bin it adds "updater_dfu":"dfu.bin" and "updater_dfu_sha256" with 64 hex digits.
    manifest << ",\"" << member << "\":" << json_text(file.name) << ",\"" << member << "_sha256\":\""
             << sha256_hex(file.bytes) << "\"";
    members.push_back(std::move(file));
}

int sign_manifest(std::vector<std::string> args) {
    const std::string key_path = option(args, "--key", "", true);
    if (args.size() != 1) fail("sign takes one manifest");
    if (!exists(key_path)) fail("no update key file at " + key_path);
    Key key;
    load_key(key, key_path);
    Random random;
    // The manifest is signed byte for byte without being parsed, so any later edit, even of white
    // space, needs a new signature.
    write_file(args[0] + ".sig", sign(key, read_file(args[0]), random));
    return 0;
}

int make(std::vector<std::string> args) {
    const std::string key_path = option(args, "--key", "", true);
    const std::string stage_path = option(args, "--stage", "", true);
    const std::string out = option(args, "--out", "", true);
    const std::string target = option(args, "--target", "31", false);
    const std::string name = option(args, "--name", "update", false);
    const std::string resources = option(args, "--resources", "", false);
    const std::string sil_fw = option(args, "--sil-fw", "", false);
    const std::string sil_radio_fw = option(args, "--sil-radio-fw", "", false);
    const std::string dfu = option(args, "--dfu", "", false);
    if (!args.empty()) fail("unknown argument " + args[0]);
    // The target goes into the JSON as a bare number without quotes, so nothing but digits may
    // pass.
    if (target.empty() || target.find_first_not_of("0123456789") != std::string::npos) fail("--target takes a number");
    if (!exists(key_path)) fail("no update key file at " + key_path);
    Key key;
    load_key(key, key_path);
    Random random;
    std::vector<Member> members;
    std::ostringstream manifest;
    manifest << "{\"version\":1,\"target\":" << target << ",\"update_name\":" << json_text(name);
    name_file(manifest, members, "updater_stage", stage_path);
    // Reads members.front(), so the stage has to be named before the other files.
    manifest << ",\"updater_stage_crc32\":" << crc32_of(members.front().bytes);
    name_file(manifest, members, "updater_resources", resources);
    name_file(manifest, members, "updater_sil_fw", sil_fw);
    name_file(manifest, members, "updater_sil_radio_fw", sil_radio_fw);
    name_file(manifest, members, "updater_dfu", dfu);
    manifest << "}\n";
    const std::string text = manifest.str();
    // The signed string is the very one stored, closing newline included. Both entries go in
    // front, so a reader of the tar meets the manifest and signature before the files they cover.
    members.insert(members.begin(), {Member{"update.json", text}, Member{"update.json.sig", sign(key, text, random)}});
    write_bundle(out, members);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "keygen") return keygen({args.begin() + 1, args.end()});
        if (!args.empty() && args[0] == "public-source") return write_public_source({args.begin() + 1, args.end()});
        if (!args.empty() && args[0] == "make") return make({args.begin() + 1, args.end()});
        if (!args.empty() && args[0] == "sign") return sign_manifest({args.begin() + 1, args.end()});
        fprintf(stderr,
                "usage: update-bundle keygen KEY.pem\n"
                "       update-bundle public-source KEY.pem FILE.cpp\n"
                "       update-bundle make --key KEY.pem --stage STAGE --out BUNDLE.tar [--target N] [--name NAME]\n"
                "                          [--resources FILE] [--sil-fw FILE] [--sil-radio-fw FILE] [--dfu FILE]\n"
                "       update-bundle sign --key KEY.pem MANIFEST\n");
        // Exit status 2 means no known command was given; 1 means a command failed.
        return 2;
    } catch (const std::exception& error) {
        fprintf(stderr, "update-bundle: %s\n", error.what());
        return 1;
    }
}
