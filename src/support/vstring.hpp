#pragma once
#include <cstdarg>
#include <cstdint>

#include "support/vbuf.hpp"

namespace tarnwick {

// A dynamic string: a vbuf whose storage grows as text is added (doubling,
// or by a larger request). The text stays terminated by a zero byte at ptr.
struct vstring {
    vbuf buf;
    std::int32_t maxlen;  // 0, not enforced
};

vstring* vstring_alloc(long length);
// Releases a string (the program keeps its strings for good; tests release theirs). Returns null.
vstring* vstring_free(vstring* vp);
int vstring_buf_space(vbuf* bp, long count);
vstring* vstring_copy_text(vstring* vp, const char* text);
vstring* vstring_append_text(vstring* vp, const char* text);
vstring* vstring_vformat(vstring* vp, const char* format, va_list ap);
vstring* vstring_format(vstring* vp, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Its text, and the text's length.
inline char* vstring_str(vstring* vp) { return reinterpret_cast<char*>(vp->buf.data); }
inline long vstring_len(const vstring* vp) { return vp->buf.ptr - vp->buf.data; }
// Back to the empty text (not terminated until text is added or terminated).
void vstring_reset(vstring* vp);
// Writes the terminating zero byte at ptr without moving it.
void vstring_terminate(vstring* vp);

}  // namespace tarnwick
