#pragma once
#include <cstdarg>
#include <cstdint>

namespace tarnwick {

// The buffer record shared by dynamic strings and buffered streams: a writer
// sees a position and a count of free bytes, and calls put_ready when it runs
// out of room (space makes room for a given number of bytes at once).
struct vbuf;
using vbuf_ready_fn = int (*)(vbuf*);
using vbuf_space_fn = int (*)(vbuf*, long);

struct vbuf {
    std::uint32_t flags;
    unsigned char* data;
    std::int32_t len;
    std::int32_t cnt;  // writing: free bytes after ptr; a stream reading: minus the bytes left
    unsigned char* ptr;
    vbuf_ready_fn get_ready;
    vbuf_ready_fn put_ready;
    vbuf_space_fn space;
};

// The slow path of adding one character; the character as an unsigned byte, or -1.
int vbuf_putc(vbuf* bp, int ch);

// Adds one character: in place while there is room, else through put_ready.
inline int vbuf_put(vbuf* bp, int ch) {
    if (bp->cnt > 0) {
        --bp->cnt;
        return *bp->ptr++ = static_cast<unsigned char>(ch);
    }
    return vbuf_putc(bp, ch);
}

// The support library's formatter: the printf letters c d o u x X p e f g s,
// with the flags - + 0, a width and a precision (each a number or "*"), an
// optional l, and "%m" for the text of errno. Does not terminate the text.
vbuf* vbuf_print(vbuf* bp, const char* format, va_list ap);

}  // namespace tarnwick
