/*
 * Buffers input and output over a descriptor in one buffer that serves either reading or writing
 * at a time. In write mode cnt is the number of free bytes and ptr the next one to fill; after a
 * read, cnt is minus the number of unread bytes. The vbuf callbacks switch the mode, allocate
 * storage on first use and call read_fn or write_fn, which wait for the descriptor first when a
 * time limit is set. Errors and end of input stay in the flags, so later reads fail without
 * another system call.
 */
#include "support/vstream.hpp"

#include <cerrno>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

#include "support/diag.hpp"
#include "support/mymalloc.hpp"

namespace tarnwick {

namespace {

constexpr int select_descriptor_limit = FD_SETSIZE;
constexpr unsigned eagain_pause_seconds = 1;

// Static storage, so writing a diagnostic needs no heap. The fixed flag on vstream_err makes
// vstream_buf_alloc panic instead of reallocating this array.
unsigned char error_storage[vstream_buffer_size];

// Holds only while buf is the first member of vstream.
vstream* of(vbuf* bp) { return reinterpret_cast<vstream*>(bp); }

// Null data with length 0 leaves the allocation to the first read or write.
constexpr vbuf standard_buffer(std::uint32_t flags, unsigned char* data, std::int32_t length) {
    return vbuf{flags, data, length, length, data, vstream_buf_get_ready, vstream_buf_put_ready, vstream_buf_space};
}

void leave_read_mode(vbuf* bp) {
    bp->flags &= ~vstream_flag_read;
    bp->cnt = 0;
    bp->ptr = bp->data + bp->len;
}

// Does nothing when already writing, so pending bytes survive repeated calls. Coming from read
// mode, unread input is lost and the buffer starts empty.
void enter_write_mode(vbuf* bp) {
    if (bp->flags & vstream_flag_read) leave_read_mode(bp);
    if (!(bp->flags & vstream_flag_write)) {
        bp->flags |= vstream_flag_write;
        bp->ptr = bp->data;
        bp->cnt = bp->len;
    }
}

// Meaningful in write mode only: in read mode cnt is zero or negative and the result is no byte
// count.
long used_bytes(const vbuf* bp) { return bp->len - bp->cnt; }

// Waits for the descriptor with the system's descriptor-set wait.
int wait_for(int fd, int time_limit, bool for_writing) {
    // FD_SET with a descriptor at or above FD_SETSIZE would write outside the set.
    if (fd >= select_descriptor_limit)
        diag_panic("descriptor %d does not fit FD_SETSIZE %d", fd, select_descriptor_limit);
    for (;;) {
        // Built anew on each pass, because select overwrites the sets and, on Linux, the time
        // limit too.
        fd_set ready, exceptional;
        FD_ZERO(&ready);
        FD_SET(fd, &ready);
        FD_ZERO(&exceptional);
        FD_SET(fd, &exceptional);
        timeval limit{time_limit, 0};
        const int result = select(fd + 1, for_writing ? nullptr : &ready, for_writing ? &ready : nullptr, &exceptional,
                                  time_limit < 0 ? nullptr : &limit);
        // A signal restarts the wait with the full time limit.
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) diag_fatal("select: %m");
        if (result == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // An exceptional condition also counts as ready; the read or write that follows finds out
        // what happened.
        return 0;
    }
}

}  // namespace

vstream vstream_in{standard_buffer(0, nullptr, 0), 0, read_with_wait, write_with_wait, nullptr, 0, nullptr, 0, 0};
vstream vstream_out{standard_buffer(0, nullptr, 0), 1, read_with_wait, write_with_wait, nullptr, 0, nullptr, 0, 0};
vstream vstream_err{standard_buffer(vstream_flag_write | vstream_flag_fixed, error_storage, vstream_buffer_size), 2,
                    read_with_wait, write_with_wait, nullptr, 0, nullptr, 0, 0};

// Writes the first count pending bytes and moves the rest to the front. Returns 0 or -1; with
// nothing in write mode there is nothing to write and it succeeds.
int vstream_fflush_some(vstream* stream, long count) {
    vbuf* bp = &stream->buf;
    if (bp->put_ready == nullptr) diag_panic("%s: read-only stream", "vstream_fflush_some");
    const bool reading = bp->flags & vstream_flag_read, writing = bp->flags & vstream_flag_write;
    if (reading && writing) diag_panic("%s: read/write stream", "vstream_fflush_some");
    if (reading) {  // unread input is dropped
        bp->cnt = 0;
        bp->ptr = bp->data + bp->len;
        return 0;
    }
    if (!writing) return 0;
    const long left_over = used_bytes(bp) - count;
    if (left_over < 0 || count < 0) diag_panic("%s: bad to_flush %d", "vstream_fflush_some", static_cast<int>(count));
    // The rest may not be larger than the part flushed. vstream_buf_space meets this by flushing
    // whole blocks: of 5000 used bytes it flushes 4096 and leaves 904.
    if (count < left_over) diag_panic("%s: to_flush < left_over", "vstream_fflush_some");
    if (count == 0) return (bp->flags & vstream_flag_error) ? -1 : 0;
    if (bp->flags & vstream_flag_error) return -1;
    if (stream->time_limit > 0) stream->start_time = std::time(nullptr);
    // write_fn may take fewer bytes than offered, so the loop goes on from where it stopped.
    for (long done = 0; done < count;) {
        const ssize_t written = stream->write_fn(stream->fd, bp->data + done, static_cast<std::size_t>(count - done),
                                                 stream->time_limit, stream->context);
        if (written <= 0) {
            // The buffer and cnt stay as they were, even if part was written. The flag makes later
            // flushes fail before writing, so those bytes are not sent twice.
            bp->flags |= vstream_flag_error;
            if (errno == ETIMEDOUT) bp->flags |= vstream_flag_timeout;
            return -1;
        }
        done += written;
    }
    if (bp->flags & vstream_flag_seek) stream->offset += static_cast<std::int32_t>(count);
    // cnt and ptr move by the same count, which keeps ptr at data + len - cnt.
    std::memmove(bp->data, bp->data + count, static_cast<std::size_t>(left_over));
    bp->cnt += static_cast<std::int32_t>(count);
    bp->ptr -= count;
    return (bp->flags & vstream_flag_error) ? -1 : 0;
}

// In read mode the computed count is ignored, since vstream_fflush_some returns before using it.
int vstream_flush_all(vstream* stream) { return vstream_fflush_some(stream, used_bytes(&stream->buf)); }

void vstream_buf_alloc(vstream* stream, long new_size) {
    vbuf* bp = &stream->buf;
    if (new_size < bp->len) diag_panic("%s: attempt to shrink buffer", "vstream_buf_alloc");
    if (bp->flags & vstream_flag_fixed) diag_panic("%s: unable to extend fixed-size buffer", "vstream_buf_alloc");
    // Taken before the reallocation, which may move the block and leave ptr pointing into freed
    // memory.
    const long offset = bp->ptr - bp->data;
    bp->data = static_cast<unsigned char*>(bp->data ? myrealloc(bp->data, new_size) : mymalloc(new_size));
    bp->len = static_cast<std::int32_t>(new_size);
    bp->ptr = bp->data + offset;
    // Only in write mode is cnt the free space; in read mode it counts unread bytes, which a
    // larger buffer does not change.
    if (bp->flags & vstream_flag_write) bp->cnt = static_cast<std::int32_t>(new_size - offset);
}

// Makes room for at least one byte: a new buffer or one with free space is enough, a full one is
// flushed whole.
int vstream_buf_put_ready(vbuf* bp) {
    enter_write_mode(bp);
    if (bp->data == nullptr) vstream_buf_alloc(of(bp), vstream_buffer_size);
    if (bp->cnt > 0) return 0;
    return vstream_flush_all(of(bp));
}

// Makes count contiguous bytes free, first by flushing whole blocks, then by growing the buffer.
int vstream_buf_space(vbuf* bp, long count) {
    if (bp->put_ready == nullptr) diag_panic("%s: read-only stream", "vstream_buf_space");
    enter_write_mode(bp);
    if (bp->cnt >= count) return 0;
    const long used = used_bytes(bp);
    if (used > vstream_buffer_size && vstream_fflush_some(of(bp), used - used % vstream_buffer_size) != 0) return -1;
    if (const long shortage = count - bp->cnt; shortage > 0) {
        // Rounded up to whole blocks: with 4096 bytes, 96 of them free, a request for 200 is short
        // by 104, so the buffer grows by 4096 and 4192 bytes are free.
        const long rounded = (shortage + vstream_buffer_size - 1) / vstream_buffer_size * vstream_buffer_size;
        vstream_buf_alloc(of(bp), bp->len + rounded);
    }
    return (bp->flags & vstream_flag_error) ? -1 : 0;
}

int vstream_buf_get_ready(vbuf* bp) {
    vstream* stream = of(bp);
    if (bp->flags & vstream_flag_write) {
        // The result can be ignored here: a failed flush sets the error flag, which is tested
        // before the read.
        vstream_flush_all(stream);
        bp->flags &= ~vstream_flag_write;
    }
    if (bp->data == nullptr) vstream_buf_alloc(stream, vstream_buffer_size);
    if (bp->flags & (vstream_flag_error | vstream_flag_eof)) return -1;
    bp->flags |= vstream_flag_read;
    if (stream->time_limit > 0) stream->start_time = std::time(nullptr);
    const ssize_t got = stream->read_fn(stream->fd, bp->data, static_cast<std::size_t>(bp->len), stream->time_limit,
                                        stream->context);
    if (got < 0) {
        bp->flags |= vstream_flag_error;
        if (errno == ETIMEDOUT) bp->flags |= vstream_flag_timeout;
        return -1;
    }
    if (got == 0) {
        bp->flags |= vstream_flag_eof;
        return -1;
    }
    // Negative, so code that writes while cnt is positive never takes unread input for free space.
    bp->cnt = static_cast<std::int32_t>(-got);
    bp->ptr = bp->data;
    if (bp->flags & vstream_flag_seek) stream->offset += static_cast<std::int32_t>(got);
    return 0;
}

vstream* vstream_vfprintf(vstream* stream, const char* format, va_list ap) {
    vbuf_print(&stream->buf, format, ap);
    return stream;
}

int wait_readable(int fd, int time_limit) { return wait_for(fd, time_limit, false); }
int wait_writable(int fd, int time_limit) { return wait_for(fd, time_limit, true); }

ssize_t write_with_wait(int fd, void* buffer, std::size_t length, int time_limit, void*) {
    for (;;) {
        if (time_limit > 0 && wait_writable(fd, time_limit) < 0) return -1;
        const ssize_t written = write(fd, buffer, length);
        // Without a time limit EAGAIN goes back to the caller. With one, the descriptor was
        // reported ready, so the loop pauses and waits again.
        if (written >= 0 || time_limit <= 0 || errno != EAGAIN) return written;
        diag_warn("write() returns EAGAIN on a writable file descriptor!");
        diag_warn("pausing to avoid going into a tight select/write loop!");
        sleep(eagain_pause_seconds);
    }
}

// Mirrors write_with_wait; a result of 0 is end of input and is returned at once.
ssize_t read_with_wait(int fd, void* buffer, std::size_t length, int time_limit, void*) {
    for (;;) {
        if (time_limit > 0 && wait_readable(fd, time_limit) < 0) return -1;
        const ssize_t got = read(fd, buffer, length);
        if (got >= 0 || time_limit <= 0 || errno != EAGAIN) return got;
        diag_warn("read() returns EAGAIN on a readable file descriptor!");
        diag_warn("pausing to avoid going into a tight select/read loop!");
        sleep(eagain_pause_seconds);
    }
}

}  // namespace tarnwick
