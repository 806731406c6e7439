// tarnwick-checksum FILE...: the body, Fuzzy1 and Fuzzy2 fingerprints of
// each file, one line per file: the name and the three texts, or the name
// and -1 when the file cannot be read or ends before its header does.
#include <cstdio>
#include <cstring>

#include "checksum/checksum_driver.hpp"

namespace {
constexpr const char* usage =
    "usage: tarnwick-checksum FILE...\n"
    "Prints for each stored mail a line with its name and its body, Fuzzy1 and\n"
    "Fuzzy2 fingerprints (32 hexadecimal digits each, 32 zeros when there is\n"
    "none), or its name and -1 when it cannot be read or its header never ends.\n"
    "  --help     this text\n"
    "  --version  the version\n";
}

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tarnwick-checksum %s\n", TARNWICK_VERSION);
        return 0;
    }
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        char body[tarnwick::checksum_io::text_size], fuzzy1[tarnwick::checksum_io::text_size],
            fuzzy2[tarnwick::checksum_io::text_size];
        if (tarnwick::compute_checksums(argv[i], body, fuzzy1, fuzzy2) != 0) {
            std::printf("%s -1\n", argv[i]);
            status = 1;
            continue;
        }
        std::printf("%s %s %s %s\n", argv[i], body, fuzzy1, fuzzy2);
    }
    return status;
}
