/*
 * Fills a FigureSnapshot by hand, renders the status page from it and checks the HTML of one card
 * as text. The counts go in by method and AuthResult and come out as one table row per method.
 */
#include "daemon/status_page.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Integer division drops any part of an hour, so the value is a whole multiple of
// seconds_per_hour.
constexpr std::time_t some_hour = 1'800'000'000 / seconds_per_hour * seconds_per_hour;

std::size_t at(AuthResult result) { return static_cast<std::size_t>(result); }

// The card gives each method's passes, fails and the rest; its big number
// is the mails checked, one SPF result each.
TEST(StatusPage, TheSenderChecksCardCountsPassFailAndTheRestPerMethod) {
    FigureSnapshot figures;
    auto& spf = figures.authentication[0];
    auto& dkim = figures.authentication[1];
    auto& dmarc = figures.authentication[2];
    // SPF adds up to 5 + 2 + 1 = 8, the big number; softfail and temperror make the 3 under
    // "other".
    spf[at(AuthResult::pass)] = 5;
    spf[at(AuthResult::softfail)] = 2;
    spf[at(AuthResult::temperror)] = 1;
    dkim[at(AuthResult::pass)] = 4;
    dkim[at(AuthResult::fail)] = 1;
    dkim[at(AuthResult::none)] = 3;
    dmarc[at(AuthResult::pass)] = 6;
    dmarc[at(AuthResult::fail)] = 2;
    const std::string page = status_page(figures, DaemonFigures{1, 20, some_hour}, some_hour + 60);
    const std::size_t card = page.find("<div class=\"card\"><h2>Sender checks</h2><p class=\"big\">8</p><table>");
    // This has to end the test on failure: substr throws when it is given npos as its start.
    ASSERT_NE(card, std::string::npos) << page;
    const std::string rows = page.substr(card, page.find("</table>", card) - card);
    EXPECT_NE(rows.find("<tr><th></th><th>pass</th><th>fail</th><th>other</th></tr>"), std::string::npos);
    EXPECT_NE(rows.find("<tr><td>SPF</td><td>5</td><td>0</td><td>3</td></tr>"), std::string::npos) << rows;
    EXPECT_NE(rows.find("<tr><td>DKIM</td><td>4</td><td>1</td><td>3</td></tr>"), std::string::npos);
    EXPECT_NE(rows.find("<tr><td>DMARC</td><td>6</td><td>2</td><td>0</td></tr>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
