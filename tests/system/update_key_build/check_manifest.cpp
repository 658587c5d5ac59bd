// check_manifest MANIFEST: exit 0 when MANIFEST.sig is a signature of the manifest by the trusted
// key this program was built with, 1 otherwise.
#include <fstream>
#include <iterator>
#include <string>

#include "update_stage.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    if(argc != 2) return 2;
    const std::string manifest = read_file(argv[1]);
    const std::string signature = read_file(std::string(argv[1]) + UPDATE_SIGNATURE_SUFFIX);
    uint8_t digest[UPDATE_STAGE_DIGEST_SIZE];
    update_stage_digest(manifest.data(), manifest.size(), digest);
    return update_signature_valid(digest, signature.c_str()) ? 0 : 1;
}
