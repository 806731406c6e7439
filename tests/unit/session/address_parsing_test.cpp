/*
 * Splits SMTP command lines into tokens and takes the envelope address from them. The two steps
 * depend on their order: split_args fills the TokenList that envelope_address then reads, so each
 * table row checks the tokens first and the address after them. Two small tests cover an overlong
 * token and copying a null string.
 */
#include "session/address_parsing.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct SplitCase {
    std::string line;
    std::vector<std::string> tokens;
    EnvelopeCommand command;
    // No value means the line has no usable address; an empty string is the null sender of MAIL
    // FROM:<>.
    std::optional<std::string> address;
};

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, TokensAndEnvelopeAddress) {
    TokenList list;
    const auto& c = GetParam();
    EXPECT_EQ(split_args(list, c.line.c_str()), static_cast<int>(c.tokens.size()));
    EXPECT_EQ(list.tokens, c.tokens);
    EXPECT_EQ(envelope_address(list, c.command), c.address);
}

using C = EnvelopeCommand;
// FROM: and TO: end at their colon even when the address follows directly, but a near miss such as
// TOO: stays one token with its address and yields none. The brackets come off only when they
// enclose the whole token. At most nine tokens are kept, so J and K are lost from the
// eleven-letter line.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTable,
    ::testing::Values(
        SplitCase{"MAIL FROM:<a@b.test>", {"MAIL", "FROM:", "<a@b.test>"}, C::mail, "a@b.test"},
        SplitCase{"MAIL FROM: <a@b.test> SIZE=123", {"MAIL", "FROM:", "<a@b.test>", "SIZE=123"}, C::mail, "a@b.test"},
        SplitCase{"MAIL FROM : <a@b.test>", {"MAIL", "FROM", ":", "<a@b.test>"}, C::mail, "a@b.test"},
        SplitCase{"MAIL FROM:<>", {"MAIL", "FROM:", "<>"}, C::mail, ""},
        SplitCase{"rcpt to:<a@b.test> NOTIFY=NEVER", {"rcpt", "to:", "<a@b.test>", "NOTIFY=NEVER"}, C::rcpt, "a@b.test"},
        SplitCase{"RCPT TO <a@b.test>", {"RCPT", "TO", "<a@b.test>"}, C::rcpt, "a@b.test"},
        SplitCase{"RCPT TOO:<a@b.test>", {"RCPT", "TOO:<a@b.test>"}, C::rcpt, std::nullopt},
        SplitCase{"MAIL FROMX:<a@b.test>", {"MAIL", "FROMX:<a@b.test>"}, C::mail, std::nullopt},
        // An escaped bracket does not end the section; nesting is copied whole.
        SplitCase{"RCPT TO:<a\\>b@c.test>", {"RCPT", "TO:", "<a\\>b@c.test>"}, C::rcpt, "a\\>b@c.test"},
        SplitCase{"RCPT TO:<<x>@c.test>", {"RCPT", "TO:", "<<x>@c.test>"}, C::rcpt, "<x>@c.test"},
        // Quoted local part keeps its quotes and loses the blank.
        SplitCase{"RCPT TO:<\"john doe\"@c.test>", {"RCPT", "TO:", "<\"john doe\"@c.test>"}, C::rcpt, "\"johndoe\"@c.test"},
        // Text after a closing bracket joins the token, so the brackets stay.
        SplitCase{"RCPT TO:<a@c.test>x", {"RCPT", "TO:", "<a@c.test>x"}, C::rcpt, "<a@c.test>x"},
        SplitCase{"A B C D E F G H I J K", {"A", "B", "C", "D", "E", "F", "G", "H", "I"}, C::mail, std::nullopt},
        SplitCase{"   ", {}, C::mail, std::nullopt}));

TEST(NextToken, LongTokenStopsAtItsBuffer) {
    // The address token is 3009 characters long and is cut to 1023. The rest of it is skipped, not
    // returned as a further token, so NEXT is still the fourth.
    const std::string line = "RCPT TO:<" + std::string(3000, 'a') + "@c.test> NEXT";
    TokenList list;
    EXPECT_EQ(split_args(list, line.c_str()), 4);
    EXPECT_EQ(list.tokens[2].size(), 1023u);
    EXPECT_EQ(list.tokens[3], "NEXT");
}

TEST(CopyString, NullStaysNull) {
    EXPECT_EQ(copy_string(nullptr), std::nullopt);
    EXPECT_EQ(copy_string("x"), "x");
}

}  // namespace
}  // namespace tarnwick
