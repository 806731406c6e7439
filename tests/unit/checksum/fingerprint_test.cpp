// Each fingerprint is checked against the MD5 of its normalised text, written
// out by hand from the rules; every case runs whole and cut into many chunk sizes.
#include <cstdlib>
#include <gtest/gtest.h>

#include "checksum_support.hpp"

namespace tarnwick {
namespace {

using testing::checksums_of;
using testing::md5_hex;
using testing::zeros;

// One message with the three normalised texts expected from it. An empty text stands for zeros in
// the fuzzy fields as well as in body.
struct FingerprintCase {
    const char* name;
    std::string message;
    std::string body;    // normalised text, or empty for "no checksum"
    std::string fuzzy1;
    std::string fuzzy2;
};

// Empty text maps to the 32 zeros, so a case cannot ask for the MD5 of an empty string.
std::string digest_or_zeros(const std::string& text) { return text.empty() ? zeros : md5_hex(text); }

// Covers the rules for plain text. The mark of ">From" goes only when it opens the line and stands
// alone, so " >From" and ">>From" keep theirs. Fuzzy1 loses the "Dear John," and "Greetings from"
// lines but keeps "Hello" and "Date", and it cuts the link down to http, example and com.
const std::string plain_message =
    "From: a@b.test\n"
    "Subject: plain\n"
    "\n"
    "Dear John,\n"
    ">From the start, this offer is = good.\n"
    " >From here it keeps its mark.\n"
    ">>From two marks.\n"
    "Visit http://user@www.shop.example.com/buy?id=7 now\n"
    "Hello\n"
    "Greetings from the team and everyone else in the office\n"
    "Date\n"
    "The quick brown fox jumps over the lazy dog.\n";

// The boundary is quoted, holds a blank and sits on a folded header line. "--Part Ax" and "--Part
// A--x" look like it but stay text, and each gives "partax" in Fuzzy1, while "--Part A" with
// trailing blanks does split. Decoding turns "n=6Fw" into "now", joins the line ended by "=", and
// turns "R0lGODlh" into GIF89a. The body text takes in preamble, part headers and epilogue; Fuzzy1
// leaves them out.
const std::string multipart_message =
    "From: a@b.test\r\n"
    "Content-Type: multipart/mixed;\r\n"
    "\tboundary=\"Part A\"\r\n"
    "Subject: multi\r\n"
    "\r\n"
    "This is the preamble.\n"
    "--Part A\n"
    "Content-Type: text/plain\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Buy n=6Fw at a =\n"
    "price of =3D 5.\n"
    "The quick brown fox jumps over the lazy dog and keeps running far away.\n"
    "Numbers like 42 do not count but letters always do.\n"
    "--Part Ax\n"
    "--Part A--x\n"
    "--Part A  \r\n"
    "Content-Type: image/gif\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "R0lGODlh\n"
    "--Part A--\n"
    "Epilogue text.\n";

// With a web link in the page, Fuzzy2 is expected to hold tag names, attribute names and attribute
// values, with punctuation dropped: the address becomes "httpwwwshopexamplecombuy". The html tag,
// closing tags and the text between tags stay out.
const std::string web_link_message =
    "Content-Type: text/html\n"
    "\n"
    "<html>\n"
    "<body bgcolor=\"white\">\n"
    "<p class=\"lead\">Welcome to the offer of the year</p>\n"
    "<a href=\"http://www.shop.example.com/buy\">Buy</a>\n"
    "<img src=\"logo123.gif\" width=\"100\" height=\"50\">\n"
    "<table border=\"0\" cellpadding=\"4\" cellspacing=\"2\">\n"
    "</body></html>\n";

// The one link here is a cid: reference. Fuzzy2 then holds tag and attribute names without their
// values, so neither "footer" nor "600" shows up in it.
const std::string content_id_message =
    "Content-Type: text/html\n"
    "\n"
    "<html><body>\n"
    "<img src=\"cid:logo.part1@example\" alt=\"Company logo picture\">\n"
    "<div class=\"footer\">Copyright notice for this newsletter mailing</div>\n"
    "<span id=\"unsubscribe\">x</span>\n"
    "<table width=\"600\" border=\"0\" cellpadding=\"10\" summary=\"layout\">\n";

class Fingerprints : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(Fingerprints, DigestOfTheNormalisedText) {
    const auto& c = GetParam();
    // Read at the default chunk size. This result is checked against the hand-written texts and
    // then serves as the reference for the cut runs.
    const testing::Checksums whole = checksums_of(c.message);
    EXPECT_EQ(whole.result, 0);
    EXPECT_EQ(whole.body, digest_or_zeros(c.body)) << "body";
    EXPECT_EQ(whole.fuzzy1, digest_or_zeros(c.fuzzy1)) << "fuzzy1";
    EXPECT_EQ(whole.fuzzy2, digest_or_zeros(c.fuzzy2)) << "fuzzy2";
    // Setting this variable, even to an empty value, skips the chunked runs and leaves the check
    // of the texts themselves.
    if (std::getenv("NO_CUTS")) return;
    for (int cut : testing::cuts()) EXPECT_EQ(checksums_of(c.message, cut), whole) << "chunks of " << cut;
}

// Adjacent literals join into one string, so the gaps between them mark lines or tokens for the
// reader and add nothing to the hashed text. The body texts have lost blanks, line breaks and "=",
// and keep case, digits and other punctuation; Fuzzy1 keeps letters alone, in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fingerprints,
    ::testing::Values(
        FingerprintCase{"plain_text", plain_message,
                        "DearJohn,Fromthestart,thisofferisgood.>Fromhereitkeepsitsmark.>>Fromtwomarks."
                        "Visithttp://user@www.shop.example.com/buy?id7nowHello"
                        "GreetingsfromtheteamandeveryoneelseintheofficeDateThequickbrownfoxjumpsoverthelazydog.",
                        "fromthestartthisofferisgood" "fromhereitkeepsitsmark" "fromtwomarks" "visithttpexamplecomnow"
                        "hello" "date" "thequickbrownfoxjumpsoverthelazydog",
                        ""},
        FingerprintCase{"multipart_qp_base64", multipart_message,
                        "Thisisthepreamble." "--PartA" "Content-Type:text/plain"
                        "Content-Transfer-Encoding:quoted-printable" "Buynowatapriceof5."
                        "Thequickbrownfoxjumpsoverthelazydogandkeepsrunningfaraway."
                        "Numberslike42donotcountbutlettersalwaysdo." "--PartAx" "--PartA--x" "--PartA"
                        "Content-Type:image/gif" "Content-Transfer-Encoding:base64" "GIF89a" "--PartA" "--"
                        "Epiloguetext.",
                        "buynowatapriceof" "thequickbrownfoxjumpsoverthelazydogandkeepsrunningfaraway"
                        "numberslikedonotcountbutlettersalwaysdo" "partax" "partax" "gifa",
                        ""},
        FingerprintCase{"html_with_web_link", web_link_message,
                        "<html><bodybgcolor\"white\"><pclass\"lead\">Welcometotheofferoftheyear</p>"
                        "<ahref\"http://www.shop.example.com/buy\">Buy</a>"
                        "<imgsrc\"logo123.gif\"width\"100\"height\"50\">"
                        "<tableborder\"0\"cellpadding\"4\"cellspacing\"2\"></body></html>",
                        "html" "bodybgcolorwhite" "pclassleadwelcometotheofferoftheyearp" "ahrefhttpexamplecombuya"
                        "imgsrclogogifwidthheight" "tablebordercellpaddingcellspacing" "bodyhtml",
                        "body" "bgcolor" "white" "p" "class" "lead" "a" "href" "httpwwwshopexamplecombuy" "img"
                        "src" "logo123gif" "width" "100" "height" "50" "table" "border" "0" "cellpadding" "4"
                        "cellspacing" "2"},
        FingerprintCase{"html_with_content_id_only", content_id_message,
                        "<html><body><imgsrc\"cid:logo.part1@example\"alt\"Companylogopicture\">"
                        "<divclass\"footer\">Copyrightnoticeforthisnewslettermailing</div>"
                        "<spanid\"unsubscribe\">x</span>"
                        "<tablewidth\"600\"border\"0\"cellpadding\"10\"summary\"layout\">",
                        "htmlbody" "imgsrccidlogopartexamplealtcompanylogopicture"
                        "divclassfootercopyrightnoticeforthisnewslettermailingdiv" "spanidunsubscribexspan"
                        "tablewidthbordercellpaddingsummarylayout",
                        "body" "img" "src" "alt" "div" "class" "span" "id" "table" "width" "border" "cellpadding"
                        "summary"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Fingerprints, EmptyBodyGivesZerosAndAMissingBlankLineFails) {
    const auto empty = checksums_of("Subject: x\n\n");
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.body, zeros);
    EXPECT_EQ(empty.fuzzy1, zeros);
    EXPECT_EQ(empty.fuzzy2, zeros);
    // None of these has an empty line to end the header. The call then returns -1 and leaves the
    // body buffer as checksums_of filled it, which differs from the zeros of an empty body.
    for (const char* broken : {"Subject: x\nFrom: y\n", "Subject: x\n\tfolded", "", "Subject: no line feed"}) {
        const auto result = checksums_of(broken);
        EXPECT_EQ(result.result, -1) << broken;
        EXPECT_EQ(result.body, "untouched");
    }
    // a line of one blank is a header line, not the end of the header
    EXPECT_EQ(checksums_of(" \nSubject: x\n").result, -1);
}

TEST(Fingerprints, BodyNeedsThirtyBytesAndFuzzy1AHundredLetters) {
    const std::string header = "Subject: x\n\n";
    // The second line holds just blanks, a tab and "=", none of which count, so the total stays at
    // 29, one short of the minimum.
    EXPECT_EQ(checksums_of(header + std::string(29, 'b') + "\n = \t\n").body, zeros);
    EXPECT_EQ(checksums_of(header + std::string(30, 'b') + "\n").body, md5_hex(std::string(30, 'b')));
    EXPECT_EQ(checksums_of(header + std::string(99, 'q') + "\n").fuzzy1, zeros);
    EXPECT_EQ(checksums_of(header + std::string(100, 'q') + "\n").fuzzy1, md5_hex(std::string(100, 'q')));
}

TEST(Fingerprints, OnlyTheFirst4096StoredBytesEnterFuzzy1) {
    std::string lines;
    // 100 lines of 60 letters make 6000, well past the limit of 4096.
    for (int i = 0; i < 100; ++i) lines += std::string(60, static_cast<char>('a' + i % 26)) + "\n";
    std::string stored;
    for (int i = 0; i < 100; ++i) stored += std::string(60, static_cast<char>('a' + i % 26));
    const std::string header = "Subject: x\n\n";
    const auto first = checksums_of(header + lines);
    // Line feeds do not use up the limit: 4096 = 68 * 60 + 16, so the hashed text ends 16 letters
    // into the 69th line, in a run of "q".
    EXPECT_EQ(first.fuzzy1, md5_hex(stored.substr(0, 4096)));
    EXPECT_EQ(checksums_of(header + lines + "and a different tail\n").fuzzy1, first.fuzzy1);
}

TEST(Fingerprints, ALastLineSwallowedByAQuotedAddressIsStillHashedWhereverTheReadsCut) {
    std::string message = "Subject: x\n\n";
    std::string letters;
    for (int i = 0; i < 20; ++i) {
        message += "plain words on line number " + std::string(1, static_cast<char>('a' + i)) + "\n";
        // 23 letters a line, 460 in all, so Fuzzy1 is past its minimum of 100 before the last line
        // comes.
        letters += "plainwordsonlinenumber" + std::string(1, static_cast<char>('a' + i));
    }
    message += "see <a href=\"http://www.shop.example.org/path>";  // its line feeds are part of the quoted path
    // The quote is never closed and no line feed follows, so this line must be completed at the
    // end of the input. The address is again cut down, here to http, example and org, and its path
    // is gone.
    letters += "seeahrefhttpexampleorg";
    const auto whole = checksums_of(message);
    EXPECT_EQ(whole.fuzzy1, md5_hex(letters));
    for (int cut : testing::cuts()) EXPECT_EQ(checksums_of(message, cut), whole) << cut;
}

TEST(Fingerprints, TwoMessagesInARowGiveWhatEachGivesAlone) {
    const auto plain = checksums_of(plain_message);
    const auto multipart = checksums_of(multipart_message);
    // This run follows a multipart message, so a boundary or decoder state left over from it would
    // change the result. The next line tries the opposite order.
    EXPECT_EQ(checksums_of(plain_message), plain);
    EXPECT_EQ(checksums_of(multipart_message), multipart);
}

// Models Fuzzy1 for simple text: letters are kept in lower case ('A' is 65, and 65 + 32 is 'a')
// and the rest is dropped. It knows nothing of links or greeting lines, so texts passed to it must
// have none.
std::string letters_of(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c >= 'a' && c <= 'z') out += c;
        else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c + 32);
    return out;
}

TEST(Fingerprints, BoundaryValueOf91CharactersSplitsAnd92DoesNot) {
    // Holds 106 letters, so the part alone clears the minimum of 100 when the boundary splits the
    // message.
    const std::string text =
        "the text part holds plenty of plain letters so that fuzzy one is valid in every case here\n"
        "and a second line of words makes sure of it\n";
    for (const std::size_t length : {91u, 92u}) {
        const std::string value(length, 'b');
        const std::string message = "Content-Type: multipart/mixed; boundary=" + value + "\n\npreamble words\n--" +
                                    value + "\n\n" + text + "--" + value + "--\n";
        // At 91 the boundary works and just the part's text counts. At 92 it is not taken as a
        // boundary, so the preamble and both boundary lines, with their 92 letters each, are read
        // as ordinary text.
        const std::string expected_letters =
            length == 91 ? letters_of(text) : letters_of("preamble words\n--" + value + "\n\n" + text + "--" + value + "--\n");
        EXPECT_EQ(checksums_of(message).fuzzy1, md5_hex(expected_letters)) << length;
    }
}

TEST(Fingerprints, PartsOfKindOtherStayOutOfFuzzy2) {
    const std::string html_part = "Content-Type: text/html\n\n" + web_link_message.substr(web_link_message.find("<html>"));
    // Wraps the HTML part and an optional further part in one multipart message. An empty argument
    // leaves the HTML part alone, which gives the reference.
    auto message = [&](const std::string& extra_part) {
        return "Content-Type: multipart/mixed; boundary=zz\n\n--zz\n" + html_part + extra_part + "--zz--\n";
    };
    // the image's bytes would be tag text with a link, were they given to Fuzzy2
    const std::string image = "--zz\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\n"
                              "PGEgaHJlZj0iaHR0cDovL290aGVyLmV4YW1wbGUvIj5saW5rPC9hPgo=\n";
    const auto without = checksums_of(message(""));
    const auto with = checksums_of(message(image));
    // Without this check, two results of zeros would make the next comparison pass and prove
    // nothing.
    EXPECT_NE(without.fuzzy2, zeros);
    EXPECT_EQ(with.fuzzy2, without.fuzzy2);
    EXPECT_NE(with.fuzzy1, without.fuzzy1);  // but the body and Fuzzy1 sums see them
}

}  // namespace
}  // namespace tarnwick
