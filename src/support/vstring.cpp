/*
 * Implements growing strings on vbuf: writing puts bytes at ptr, and when cnt, the free space,
 * runs out, the callbacks enlarge the storage through extend. Formatting and copying first rewind
 * to the start, then write and terminate, reusing the storage already there.
 */
#include "support/vstring.hpp"

#include "support/diag.hpp"
#include "support/mymalloc.hpp"

namespace tarnwick {

namespace {


// Twice the size when the increment is smaller than the old size, else the old size plus the increment.
void extend(vbuf* bp, long increment) {
    // Kept as an offset because myrealloc may move the block. For example, 16 bytes with an
    // increment of 5 become 32, with an increment of 20 they become 36.
    const long offset = bp->ptr - bp->data;
    const long new_length = increment < bp->len ? 2L * bp->len : bp->len + increment;
    bp->data = static_cast<unsigned char*>(myrealloc(bp->data, new_length));
    bp->len = static_cast<std::int32_t>(new_length);
    bp->ptr = bp->data + offset;
    bp->cnt = static_cast<std::int32_t>(new_length - offset);
}

int write_only_get(vbuf*) { diag_panic("vstring_buf_get: write-only buffer"); }

int grow_for_put(vbuf* bp) {
    // An increment of 0 is below any positive length, so this doubles the storage.
    extend(bp, 0);
    return 0;
}

}  // namespace

// Repeats until a byte is free, so the put at the end has room; fails only if put_ready does.
int vbuf_putc(vbuf* bp, int ch) {
    do {
        if (bp->put_ready(bp) != 0) return -1;
    } while (bp->cnt <= 0);
    return vbuf_put(bp, ch);
}

vstring* vstring_free(vstring* vp) {
    if (vp->buf.data) myfree(vp->buf.data);
    myfree(vp);
    return nullptr;
}

int vstring_buf_space(vbuf* bp, long count) {
    if (count < 0) diag_panic("vstring_buf_space: bad length %d", static_cast<int>(count));
    // Only the shortfall is requested, yet the free space then covers count whether extend doubles
    // or adds.
    if (count > bp->cnt) extend(bp, count - bp->cnt);
    return 0;
}

vstring* vstring_alloc(long length) {
    // Zero is refused because doubling it would never give any space, and the terminator below
    // needs one byte.
    if (length <= 0) diag_panic("vstring_alloc: bad length %d", static_cast<int>(length));
    auto* vp = static_cast<vstring*>(mymalloc(sizeof(vstring)));
    vp->buf.flags = 0;
    vp->buf.data = static_cast<unsigned char*>(mymalloc(length));
    vp->buf.len = static_cast<std::int32_t>(length);
    vp->buf.cnt = static_cast<std::int32_t>(length);
    vp->buf.ptr = vp->buf.data;
    vp->buf.data[0] = 0;
    vp->buf.get_ready = write_only_get;
    vp->buf.put_ready = grow_for_put;
    vp->buf.space = vstring_buf_space;
    vp->maxlen = 0;
    return vp;
}

void vstring_reset(vstring* vp) {
    vp->buf.ptr = vp->buf.data;
    vp->buf.cnt = vp->buf.len;
}

void vstring_terminate(vstring* vp) {
    // The zero byte needs a free place but does not lower cnt, so the next byte put overwrites it.
    if (vp->buf.cnt < 1) vp->buf.space(&vp->buf, 1);
    *vp->buf.ptr = 0;
}

// text must not point into vp: growing may move the storage, and the first byte put overwrites the
// terminator the loop looks for.
vstring* vstring_append_text(vstring* vp, const char* text) {
    while (*text) vbuf_put(&vp->buf, static_cast<unsigned char>(*text++));
    vstring_terminate(vp);
    return vp;
}

vstring* vstring_copy_text(vstring* vp, const char* text) {
    vstring_reset(vp);
    return vstring_append_text(vp, text);
}

vstring* vstring_vformat(vstring* vp, const char* format, va_list ap) {
    // The old text is overwritten while formatting, so no argument may point into it.
    vstring_reset(vp);
    vbuf_print(&vp->buf, format, ap);
    vstring_terminate(vp);
    return vp;
}

vstring* vstring_format(vstring* vp, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vstring_vformat(vp, format, ap);
    va_end(ap);
    return vp;
}

}  // namespace tarnwick
