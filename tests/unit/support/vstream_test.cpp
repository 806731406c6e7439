/*
 * Checks how stream failures end up as flag bits and return values: a closed descriptor, an empty
 * flush and a peer that stops reading.
 */
#include "support/vstream.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "../fixtures/child_run.hpp"
#include "../fixtures/socket_pair.hpp"
#include "support/diag.hpp"

namespace tarnwick {
namespace {

TEST(Streams, ClosedStandardErrorSetsTheErrorBitAndDiagnosticsGoOn) {
    const auto run = testing::run_in_child([] {
        // Done in the child, so the test program keeps its own standard error.
        close(2);
        diag_warn("first");
        diag_warn("second");
        // Getting here at all shows that the failed writes did not end the process; 3 means the
        // error bit was set.
        _exit((vstream_err.buf.flags & vstream_flag_error) ? 3 : 4);
    });
    EXPECT_TRUE(run.exited_with(3));
}

TEST(Streams, FlushOfNothingReturnsTheErrorState) {
    vstream stream = vstream_out;
    stream.fd = -1;
    // With nothing buffered, the invalid descriptor is not touched and only the error bit decides
    // the result.
    EXPECT_EQ(vstream_fflush_some(&stream, 0), 0);
    stream.buf.flags |= vstream_flag_write | vstream_flag_error;
    EXPECT_EQ(vstream_fflush_some(&stream, 0), -1);
}

TEST(Streams, WriteToAPeerThatNeverDrainsTimesOut) {
    testing::SocketPair pair;
    const int size = 4096;
    (void)setsockopt(pair.near.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::string block(65536, 'x');
    // Fills the socket until a send would block, so the later flush has to wait and hits its time
    // limit.
    while (send(pair.near.get(), block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
    unsigned char storage[vstream_buffer_size];
    vstream stream = vstream_out;
    stream.fd = pair.near.get();
    stream.time_limit = 1;
    // Separate storage keeps the copied stream from writing into the buffer of vstream_out.
    stream.buf = vbuf{vstream_flag_write | vstream_flag_fixed, storage, sizeof storage, sizeof storage, storage,
                      vstream_buf_get_ready, vstream_buf_put_ready, vstream_buf_space};
    for (char c : std::string("pending")) vbuf_put(&stream.buf, c);
    EXPECT_EQ(vstream_flush_all(&stream), -1);
    EXPECT_EQ(stream.buf.flags & (vstream_flag_error | vstream_flag_timeout), vstream_flag_error | vstream_flag_timeout);
}

}  // namespace
}  // namespace tarnwick
