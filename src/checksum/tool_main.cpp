// tarnwick-checksum FILE...: the body, Fuzzy1 and Fuzzy2 fingerprints of
// each file, one line per file: the name and the three texts, or the name
// and -1 when the file cannot be read or ends before its header does.
#include <cstdio>

#include "checksum/checksum_driver.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarnwick-checksum FILE...\n");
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
