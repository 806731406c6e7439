/*
 * Computes three fingerprints of a message read from a stream. Header fields are read one at a
 * time, with their continuation lines, and parsed into the context; the body then passes through
 * the same buffer in chunks, and the finished digests are written out as text. Context and buffer
 * are static, so calls must not overlap, and a call begins by resetting the context.
 */
#include "checksum/checksum_driver.hpp"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>

#include "checksum/mime_decoder.hpp"
#include "platform/unique_file.hpp"

namespace tarnwick {

namespace {

using namespace checksum_io;

// One process-wide context, reused for every message.
ChecksumContext checksum_context;

// Reads up to and including the next line feed, or until the buffer is full; the bytes read.
int read_piece(std::FILE* file, unsigned char* at, int room) {
    int count = 0;
    while (count < room) {
        const int c = getc_unlocked(file);
        if (c == EOF) break;
        at[count++] = static_cast<unsigned char>(c);
        if (c == '\n') break;
    }
    return count;
}

// Reads on until the line ends; a field past 1024 bytes keeps overwriting from there.
bool read_rest_of_line(std::FILE* file, unsigned char* buffer, int& fill) {
    while (fill == 0 || buffer[fill - 1] != '\n') {
        // Cutting back to 1024 leaves 19456 bytes free for the next read, so that read can return
        // 0 only when the file gives no more.
        if (fill > field_limit) fill = field_limit;
        const int got = read_piece(file, buffer + fill, read_buffer - fill);
        if (got == 0) return false;
        fill += got;
    }
    return true;
}

// Peeks at one byte and pushes it back, so the first letter of a new field is not lost; a leading
// blank or tab marks a continuation line.
bool continues(std::FILE* file) {
    const int next = getc_unlocked(file);
    if (next == EOF) return false;
    ungetc(next, file);
    return next == ' ' || next == '\t';
}

void write_text(const ChecksumResult& result, char* out) {
    if (!result.valid) {
        std::memcpy(out, no_checksum, text_size);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[result.digest[i] >> 4];
        out[2 * i + 1] = hex[result.digest[i] & 15];
    }
    out[32] = '\0';
}

}  // namespace

HeaderRead read_header_field(std::FILE* file, unsigned char* buffer, int& length) {
    int fill = read_piece(file, buffer, read_buffer);
    if (fill == 0) return HeaderRead::end_of_file;
    if ((fill == 1 && buffer[0] == '\n') || (fill == 2 && buffer[0] == '\r' && buffer[1] == '\n'))
        return HeaderRead::end_of_header;
    if (!read_rest_of_line(file, buffer, fill)) return HeaderRead::end_of_file;
    while (continues(file)) {
        if (fill > field_limit) fill = field_limit;
        const int got = read_piece(file, buffer + fill, read_buffer - fill);
        fill += got;
        if (!read_rest_of_line(file, buffer, fill)) return HeaderRead::end_of_file;
    }
    // A field of 1024 bytes is delivered whole, one of 1025 or more as its first 1023; the bytes
    // beyond were read only to reach the field's end.
    length = fill > field_limit ? field_limit - 1 : fill;
    return HeaderRead::field;
}

void start_checksums(ChecksumContext& context) {
    start_mime(context);
    context.flags = line_start_flag;
    start_body(context.body);
    start_fuzzy(context.fuzzy1);
    start_fuzzy(context.fuzzy2);
    start_fuzzy2_extras(context.fuzzy2_extras);
    context.body_result = context.fuzzy1_result = context.fuzzy2_result = ChecksumResult{};
}

void finish_checksums(ChecksumContext& context) {
    static constexpr unsigned char line_feed[] = {'\n'};
    // The added line feed closes a last line that has none, so that Fuzzy1 can still drop it when
    // it is a greeting. It has to come before the finish calls, which hash whatever is still
    // buffered.
    fuzzy1_add(context.fuzzy1, line_feed, 1);
    fuzzy2_add(context.fuzzy2, context.fuzzy2_extras, line_feed, 1);
    context.body_result.valid = finish_body(context.body, context.body_result.digest);
    context.fuzzy1_result.valid = finish_fuzzy1(context.fuzzy1, context.fuzzy1_result.digest);
    context.fuzzy2_result.valid = finish_fuzzy2(context.fuzzy2, context.fuzzy2_extras, context.fuzzy2_result.digest);
}

int compute_checksums_from(std::FILE* file, char* body, char* fuzzy1, char* fuzzy2, int chunk_size) {
    ChecksumContext& context = checksum_context;
    static unsigned char buffer[read_buffer];
    start_checksums(context);
    for (;;) {
        int length = 0;
        const HeaderRead read = read_header_field(file, buffer, length);
        if (read == HeaderRead::end_of_file) return -1;
        if (read == HeaderRead::end_of_header) break;
        parse_message_header(context, buffer, static_cast<std::uint32_t>(length));
    }
    // Brought into 1 to 20480: a size of 0 reads byte by byte, 50000 reads full buffers.
    const std::size_t chunk = static_cast<std::size_t>(std::min(std::max(chunk_size, 1), read_buffer));
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, chunk, file);
        // A read error in the body ends the process with status 1; in the header it looks like the
        // end of the file and gives -1.
        if (got < chunk && std::ferror(file)) {
            std::printf("fgets error: %s\n", std::strerror(errno));
            std::exit(1);
        }
        if (got == 0) break;
        scan_body(context, buffer, static_cast<std::uint32_t>(got));
        if (std::feof(file)) break;
    }
    finish_checksums(context);
    write_text(context.body_result, body);
    write_text(context.fuzzy1_result, fuzzy1);
    write_text(context.fuzzy2_result, fuzzy2);
    return 0;
}

int compute_checksums(const char* path, char* body, char* fuzzy1, char* fuzzy2) {
    UniqueFile file(std::fopen(path, "re"));
    if (!file) return -1;
    return compute_checksums_from(file.get(), body, fuzzy1, fuzzy2, read_buffer);
}

}  // namespace tarnwick
