#pragma once
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "support/vbuf.hpp"

namespace tarnwick {

// A buffered stream over a descriptor, built on vbuf so that vbuf_print
// formats straight into it. The diagnostics write through the standard-error
// stream, which has a fixed buffer of 4096 bytes and is flushed after each message.
using vstream_io_fn = ssize_t (*)(int fd, void* buffer, std::size_t length, int time_limit, void* context);

struct vstream {
    vbuf buf;
    int fd;
    vstream_io_fn read_fn;
    vstream_io_fn write_fn;
    void* context;
    std::int32_t offset;
    char* path;
    std::int32_t time_limit;  // seconds; 0 or less: no waiting before a read or write
    std::time_t start_time;
};

// State bits of buf.flags.
inline constexpr std::uint32_t vstream_flag_error = 0x1;
inline constexpr std::uint32_t vstream_flag_eof = 0x2;
inline constexpr std::uint32_t vstream_flag_timeout = 0x4;
inline constexpr std::uint32_t vstream_flag_fixed = 0x8;
inline constexpr std::uint32_t vstream_flag_read = 0x100;
inline constexpr std::uint32_t vstream_flag_write = 0x200;
inline constexpr std::uint32_t vstream_flag_seek = 0x400;
inline constexpr std::uint32_t vstream_flag_double = 0x1000;

inline constexpr std::int32_t vstream_buffer_size = 4096;

extern vstream vstream_in;
extern vstream vstream_out;
extern vstream vstream_err;

int vstream_buf_put_ready(vbuf* bp);
int vstream_buf_space(vbuf* bp, long count);
int vstream_buf_get_ready(vbuf* bp);
void vstream_buf_alloc(vstream* stream, long new_size);
int vstream_fflush_some(vstream* stream, long count);
int vstream_flush_all(vstream* stream);
// Formats into the stream (no flush).
vstream* vstream_vfprintf(vstream* stream, const char* format, va_list ap);

ssize_t read_with_wait(int fd, void* buffer, std::size_t length, int time_limit, void* context);
ssize_t write_with_wait(int fd, void* buffer, std::size_t length, int time_limit, void* context);
int wait_readable(int fd, int time_limit);
int wait_writable(int fd, int time_limit);

}  // namespace tarnwick
