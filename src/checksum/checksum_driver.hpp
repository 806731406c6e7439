#pragma once
#include <cstdio>

#include "checksum/checksum_context.hpp"

namespace tarnwick {

namespace checksum_io {
inline constexpr int read_buffer = 20480;  // header fields, then body chunks
inline constexpr int field_limit = 1024;   // delivered header text
inline constexpr int text_size = 33;       // 32 hexadecimal digits and the zero
inline constexpr const char* no_checksum = "00000000000000000000000000000000";
}  // namespace checksum_io

// The body, Fuzzy1 and Fuzzy2 fingerprints of a spool file, each as 32
// lowercase hexadecimal digits or 32 zeros (outputs of at least 33 bytes).
// 0, or -1 when the file cannot be opened or ends before its header does
// (the outputs are then untouched).
int compute_checksums(const char* path, char* body, char* fuzzy1, char* fuzzy2);

// The same over an open stream, the body read in chunks of the given size
// (the product uses 20480; tests cut it finer).
int compute_checksums_from(std::FILE* file, char* body, char* fuzzy1, char* fuzzy2, int chunk_size);

enum class HeaderRead { field, end_of_header, end_of_file };

// One header field with its continuation lines, at most 1024 bytes of it
// delivered; buffer holds 20480 bytes.
HeaderRead read_header_field(std::FILE* file, unsigned char* buffer, int& length);

void start_checksums(ChecksumContext& context);
void finish_checksums(ChecksumContext& context);

}  // namespace tarnwick
