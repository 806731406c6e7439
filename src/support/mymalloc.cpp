/*
 * Wraps malloc, realloc and free with a small header that records a guard value and the requested
 * length. Callers hold a pointer just past the header, and myrealloc and myfree step back from it
 * and check the header before they touch the block. The duplicating functions build on mymalloc,
 * so their results must be released with myfree and not with free.
 */
#include "support/mymalloc.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/diag.hpp"

namespace tarnwick {

namespace {

constexpr std::uint32_t guard_in_use = 0xDEAD;
constexpr unsigned char fill_byte = 0xFF;

// The header in front of the caller's bytes: two 32-bit words.
struct BlockHeader {
    std::uint32_t guard;
    std::int32_t length;
};
// data_of and header_of step over exactly this many bytes, and block_size adds them: a request for
// 100 bytes allocates 108.
static_assert(sizeof(BlockHeader) == 8);

unsigned char* data_of(BlockHeader* header) { return reinterpret_cast<unsigned char*>(header + 1); }
BlockHeader* header_of(void* data) { return static_cast<BlockHeader*>(data) - 1; }

// The header of a block handed out earlier; panics when it is not one.
BlockHeader* checked_header(void* data, const char* caller) {
    if (data == nullptr) diag_panic("%s: null pointer input", caller);
    BlockHeader* header = header_of(data);
    if (header->guard != guard_in_use) diag_panic("%s: corrupt or unallocated memory block", caller);
    // The mark is taken off as soon as it has been checked. myrealloc puts it back on the resized
    // block, while myfree goes on to overwrite the whole header.
    header->guard = 0;
    if (header->length <= 0) diag_panic("%s: corrupt memory block length", caller);
    return header;
}

std::size_t block_size(long length) { return static_cast<std::size_t>(length) + sizeof(BlockHeader); }

}  // namespace

void* mymalloc(long length) {
    if (length <= 0) diag_panic("mymalloc: requested length %d", static_cast<int>(length));
    auto* header = static_cast<BlockHeader*>(std::malloc(block_size(length)));
    if (header == nullptr) diag_fatal("mymalloc: insufficient memory: %m");
    header->guard = guard_in_use;
    header->length = static_cast<std::int32_t>(length);
    std::memset(data_of(header), fill_byte, static_cast<std::size_t>(length));
    return data_of(header);
}

void* myrealloc(void* pointer, long length) {
    if (length <= 0) diag_panic("myrealloc: requested length %d", static_cast<int>(length));
    BlockHeader* header = checked_header(pointer, "myrealloc");
    // Read before realloc, which may release the old header.
    const long old_length = header->length;
    auto* moved = static_cast<BlockHeader*>(std::realloc(header, block_size(length)));
    if (moved == nullptr) diag_fatal("myrealloc: insufficient memory: %m");
    moved->guard = guard_in_use;
    moved->length = static_cast<std::int32_t>(length);
    // Growing from 10 to 25 bytes fills the 15 bytes from offset 10; shrinking fills nothing.
    if (length > old_length)
        std::memset(data_of(moved) + old_length, fill_byte, static_cast<std::size_t>(length - old_length));
    return data_of(moved);
}

void myfree(void* pointer) {
    BlockHeader* header = checked_header(pointer, "myfree");
    // The length is read for the size argument before memset overwrites the header that holds it.
    std::memset(header, fill_byte, block_size(header->length));
    std::free(header);
}

char* mystrdup(const char* text) {
    if (text == nullptr) diag_panic("mystrdup: null pointer argument");
    // Counting the terminator makes even an empty text a request for 1 byte, which mymalloc
    // accepts.
    const std::size_t length = std::strlen(text) + 1;
    return static_cast<char*>(std::memcpy(mymalloc(static_cast<long>(length)), text, length));
}

char* mystrndup(const char* text, long length) {
    if (text == nullptr) diag_panic("mystrndup: null pointer argument");
    // The search stays within length bytes, so text needs no terminator if it is at least that
    // long. "abcdef" with 3 gives "abc" in 4 bytes; "ab" with 5 is cut to 2 and takes 3 bytes.
    if (const void* end = std::memchr(text, '\0', static_cast<std::size_t>(length)))
        length = static_cast<const char*>(end) - text;
    char* copy = static_cast<char*>(mymalloc(length + 1));
    std::memcpy(copy, text, static_cast<std::size_t>(length));
    copy[length] = '\0';
    return copy;
}

void* mymemdup(const void* data, long length) {
    if (data == nullptr) diag_panic("mymemdup: null pointer argument");
    // A length of zero or less panics in mymalloc before anything is copied.
    return std::memcpy(mymalloc(length), data, static_cast<std::size_t>(length));
}

}  // namespace tarnwick
