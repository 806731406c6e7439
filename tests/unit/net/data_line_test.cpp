/*
 * Table test of how one line of message text is rewritten for the server. Each case appends to an
 * empty string, so the whole result is compared, line end included.
 */
#include "net/data_line.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct DataCase {
    std::string line;  // as the reader returns it
    std::string wire;  // what the server gets
};

class DataLineTable : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataLineTable, NoEndOfDataBeforeTheClientsOwn) {
    std::string out;
    append_data_line_for_server(GetParam().line, out);
    EXPECT_EQ(out, GetParam().wire);
}

// A bare CR inside the text becomes a line break, and a dot opening the next piece is doubled:
// "a\r.next" gives "a", then "..next". "..stuffed" keeps its two dots.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataLineTable,
    ::testing::Values(DataCase{"plain text", "plain text\r\n"},
                      DataCase{"", "\r\n"},
                      DataCase{"..stuffed", "..stuffed\r\n"},
                      DataCase{".\n", "..\r\n"},
                      DataCase{"text\n", "text\r\n"},
                      DataCase{".\r", "..\r\n"},
                      DataCase{"Subject: hello\r", "Subject: hello\r\n"},
                      DataCase{"a\r\r", "a\r\n"},
                      DataCase{"a\rb\r", "a\r\nb\r\n"},
                      DataCase{"a\r.\rMAIL FROM:<x@y>", "a\r\n..\r\nMAIL FROM:<x@y>\r\n"},
                      DataCase{"a\r.next", "a\r\n..next\r\n"},
                      DataCase{"a\r\rb", "a\r\n\r\nb\r\n"}));

}  // namespace
}  // namespace tarnwick
