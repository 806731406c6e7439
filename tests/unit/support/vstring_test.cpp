/*
 * Checks the growth of dynamic strings and the conversions of the formatter that writes into them.
 * An unknown conversion panics, so that case runs in a child.
 */
#include "support/vstring.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "../fixtures/child_run.hpp"

namespace tarnwick {
namespace {

std::string formatted(const char* format, ...) {
    // One buffer serves all calls and each result replaces the last; returning a std::string
    // copies it out first.
    static vstring* text = vstring_alloc(16);
    va_list ap;
    va_start(ap, format);
    vstring_vformat(text, format, ap);
    va_end(ap);
    return vstring_str(text);
}

TEST(DynamicString, GrowsByDoubling) {
    vstring* text = vstring_alloc(16);
    // Storing 40 characters takes the buffer from 16 to 32 and then 64 bytes.
    for (int i = 0; i < 40; ++i) vbuf_put(&text->buf, 'a');
    // vbuf_put adds no terminator, so this must precede reading the text as a C string.
    vstring_terminate(text);
    EXPECT_EQ(text->buf.len, 64);
    EXPECT_EQ(std::string(vstring_str(text)), std::string(40, 'a'));
    vstring_free(text);
}

TEST(DynamicString, SpaceGrowsByTheShortfall) {
    vstring* text = vstring_alloc(16);
    vstring_copy_text(text, "123456");  // 10 bytes free
    // Asking for 100 with 10 free leaves 90 missing: 16 + 90 = 106.
    text->buf.space(&text->buf, 100);
    EXPECT_EQ(text->buf.len, 106);
    EXPECT_STREQ(vstring_str(vstring_append_text(text, "78")), "12345678");
    vstring_free(text);
}

TEST(Formatting, Conversions) {
    EXPECT_EQ(formatted("%5s|%5s", "ab", "abcdefg"), "   ab|abcdefg");
    EXPECT_EQ(formatted("%.3s", "abcdef"), "abc");
    EXPECT_EQ(formatted("%*d", 4, 7), "   7");
    EXPECT_EQ(formatted("%-4d|%+d|%05d", 7, 7, 7), "7   |+7|00007");
    EXPECT_EQ(formatted("100%%"), "100%");
    // A conversion cut off by the end of the format prints nothing.
    EXPECT_EQ(formatted("abc%-"), "abc");
    EXPECT_EQ(formatted("%ld %lu %x %c", LONG_MIN, ULONG_MAX, 255u, 'z'),
              std::to_string(LONG_MIN) + " " + std::to_string(ULONG_MAX) + " ff z");
    // The nearest double to 1.005 lies slightly below it, hence 1.00.
    EXPECT_EQ(formatted("%.2f %g", 1.005, 0.5), "1.00 0.5");
    EXPECT_EQ(formatted("%s", std::string(5000, 'y').c_str()), std::string(5000, 'y'));
    errno = EACCES;
    EXPECT_EQ(formatted("%m"), std::strerror(EACCES));
}

TEST(Formatting, UnknownLetterPanics) {
    const auto run = testing::run_in_child([] { formatted("%q", 1); });
    EXPECT_TRUE(run.aborted());
    EXPECT_EQ(run.error_output, "unknown: panic: vbuf_print: unknown format type: q\n");
}

}  // namespace
}  // namespace tarnwick
