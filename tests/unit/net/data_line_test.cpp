#include "net/data_line.hpp"

#include <gtest/gtest.h>
#include <string_view>
#include <vector>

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

// The header as Exim and Python's mail parser read it: it ends at its empty
// line, or at a line that begins no field (a first line that begins with a
// blank continues nothing), which is then the body's first line.
TEST(HeaderReading, EndsWhereServersStartTheBody) {
    struct Case {
        std::vector<std::string_view> lines;
        std::vector<MailPlace> places;
    };
    using enum MailPlace;
    const Case cases[] = {
        {{"From: a", "\tb", "Subject : c", "", "x: y"}, {field, continuation, field, header_end, body}},
        {{"\tfolded=1", "From: a"}, {body_start, body}},
        {{" From: a"}, {body_start}},
        {{"From: a", "not a header", "Subject: s"}, {field, body_start, body}},
        {{"From alice Mon Jan 1", "Subject: s"}, {body_start, body}},
        {{": no name", "X\x80: eight-bit name", "Subject: s"}, {field, body_start, body}},
    };
    for (const Case& c : cases) {
        HeaderReading reading;
        for (std::size_t index = 0; index < c.lines.size(); ++index)
            EXPECT_EQ(reading.place(c.lines[index]), c.places[index]) << c.lines[index];
    }
}

}  // namespace
}  // namespace tarnwick
