/*
 * Checks the two transfer decoders, the recognition of multipart boundary lines, and the reading
 * and parsing of header fields. The decoder tests call the decoders directly and compare the bytes
 * that come out, whole and cut into pieces. The boundary tests send a complete message through and
 * judge the routing of a line only by the resulting checksums. The header tests look at the
 * context the parser fills or at the raw field the reader returns. The static contexts keep their
 * state between uses, so start_checksums has to run before each one.
 */
#include <cstring>
#include <gtest/gtest.h>

#include "checksum/checksum_driver.hpp"
#include "checksum/mime_decoder.hpp"
#include "checksum_support.hpp"

namespace tarnwick {
namespace {

using testing::checksums_of;
using testing::md5_hex;

// Runs one decoder over the input in slices of piece bytes, 0 meaning all at once, and joins the
// output. State in the context carries an escape or a base64 group over a cut. What is still
// pending after the last slice is not flushed and does not show in the result. capacity must not
// exceed the 1024 bytes of the local buffer.
std::string decode(TransferEncoding encoding, const std::string& input, std::size_t piece = 0, int capacity = 1024) {
    static ChecksumContext context;
    start_checksums(context);
    std::string out;
    const std::size_t step = piece == 0 ? input.size() : piece;
    for (std::size_t at = 0; at < input.size(); at += step) {
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(input.data()) + at;
        std::uint32_t remaining = static_cast<std::uint32_t>(std::min(step, input.size() - at));
        // A call may stop early because its output is full, so the rest of the slice is offered
        // again until the decoder has lowered remaining to zero.
        while (remaining > 0) {
            unsigned char buffer[1024];
            const int written = encoding == TransferEncoding::quoted_printable
                                    ? decode_qp(context.mime, cursor, remaining, buffer, capacity)
                                    : decode_base64(context.mime, cursor, remaining, buffer, capacity);
            out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(written));
        }
    }
    return out;
}

struct DecodeCase {
    TransferEncoding encoding;
    std::string input;
    std::string output;
};

class Decoders : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoders, WholeAndOneByteAtATime) {
    EXPECT_EQ(decode(GetParam().encoding, GetParam().input), GetParam().output);
    EXPECT_EQ(decode(GetParam().encoding, GetParam().input, 1), GetParam().output);
}

using E = TransferEncoding;
// A soft line break vanishes, while a broken escape comes out unchanged: "=4G!" stays as it is
// because G is no hex digit. Base64 skips characters outside its alphabet. The literal before the
// last case is split in front of D because "\xc3D" would be read as a single hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decoders,
    ::testing::Values(DecodeCase{E::quoted_printable, "=41=4a", "AJ"},
                      DecodeCase{E::quoted_printable, "=4G!", "=4G!"},
                      DecodeCase{E::quoted_printable, "a=\nb", "ab"},
                      DecodeCase{E::quoted_printable, "a=\r\nb", "ab"},
                      DecodeCase{E::quoted_printable, "a  =\nb", "a  b"},
                      DecodeCase{E::quoted_printable, "=\rx!", "=\rx!"},
                      DecodeCase{E::quoted_printable, "=zz", "=zz"},
                      DecodeCase{E::base64, "QQ==", "A"},
                      DecodeCase{E::base64, "QUI=", "AB"},
                      DecodeCase{E::base64, "QUJD\nREVG", "ABCDEF"},
                      DecodeCase{E::base64, "Q U*J\xc3" "D", "ABC"},
                      // after a pad the text goes on shifted by one sextet of value 1
                      DecodeCase{E::base64, "QUI=QUJD", std::string("AB") + "\x05\x05\x09"}));

TEST(Decoders, APadThatFillsThePieceEndsTheGroup) {
    // capacity 5: the output limit is 2 bytes, reached by the pad's "AB"; the
    // next piece starts a fresh group instead of one opened by the pad
    EXPECT_EQ(decode(E::base64, "QUI=QUJD", 0, 5), "ABABC");
    // With one more byte of capacity the pad no longer fills the piece, so the group it opened
    // goes on. The sextets 1, 16, 20 and 9 (the pad, Q, U, J) pack into the bytes 05 05 09, and D
    // stays pending without output.
    EXPECT_EQ(decode(E::base64, "QUI=QUJD", 0, 6), std::string("AB") + "\x05\x05\x09");
}

TEST(Decoders, BrokenQuotedPrintableEscapeSurvivesAnyCut) {
    // The input ends in a complete escape, so nothing is still owed at the end and the results can
    // be compared in full.
    const std::string input = "x=4Gy=\rz=41";
    const std::string whole = decode(E::quoted_printable, input);
    EXPECT_EQ(whole, "x=4Gy=\rzA");
    // what a broken escape still owes comes out with the next piece's input
    for (std::size_t piece = 1; piece <= input.size(); ++piece) EXPECT_EQ(decode(E::quoted_printable, input, piece), whole);
}

// A multipart message's body checksum shows how each line was routed.
std::string body_of(const std::string& boundary_header, const std::string& body) {
    return checksums_of("Content-Type: multipart/mixed; " + boundary_header + "\n\n" + body).body;
}

// Leaves out the characters that the expected body checksums do not count: blanks, tabs, line ends
// and the equals sign.
std::string stripped(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '=') out += c;
    return out;
}

TEST(Boundaries, LinesThatAreAndAreNotBoundaryLines) {
    const std::string filler = "some text long enough to give the body checksum its thirty bytes\n";
    // "--abc  \r\n" is a boundary: it enters as its canonical form only (blanks dropped anyway)
    EXPECT_EQ(body_of("boundary=abc", filler + "--abc  \r\n" + "\n" + filler),
              md5_hex(stripped(filler) + "--abc" + stripped(filler)));
    // a closing delimiter adds its two dashes, then everything is epilogue
    EXPECT_EQ(body_of("boundary=abc", filler + "--abc--\r\n" + filler), md5_hex(stripped(filler) + "--abc--" + stripped(filler)));
    // lines that only begin like one are ordinary text of the preamble
    for (const char* line : {"--abcd\n", "--abc-x\n", "--ABC\n"})
        EXPECT_EQ(body_of("boundary=abc", filler + line + filler), md5_hex(stripped(filler + line + filler))) << line;
}

TEST(Boundaries, ALineIsJudgedTheSameWhereverTheChunksCutIt) {
    const std::string filler = "text of a part, long enough for every checksum to be taken from it here\n";
    // Mixes real boundary lines with near misses and puts filler after each, so that misjudging
    // one line would move a whole line of text to another place and change a checksum.
    const std::string message = "Content-Type: multipart/mixed; boundary=abc\n\n--abc\n\n" + filler +
                                "--abc\t\t\t\t--\n" + filler + "--abc \t \r\n\n" + filler + "--abc-\n" + filler +
                                "--abc--  \n" + filler;
    const auto whole = checksums_of(message);
    for (int cut = 1; cut <= 40; ++cut) EXPECT_EQ(checksums_of(message, cut), whole) << cut;
    // blanks and then dashes make no closing delimiter: the text after it is still part text
    EXPECT_NE(whole.fuzzy1, testing::zeros);
}

TEST(Boundaries, QuotedValueKeepsItsBlankUnquotedEndsThere) {
    // The two lines hold 71 and 47 letters, 118 together, which is above the one hundred that the
    // text itself speaks of.
    const std::string text = "words enough for a fuzzy one checksum of one hundred letters or more in this small part\n"
                             "and more words to be sure about it, with a third line as well\n";
    const std::string expected = md5_hex([&] {
        std::string letters;
        for (char c : text)
            if (c >= 'a' && c <= 'z') letters += c;
        return letters;
    }());
    EXPECT_EQ(checksums_of("Content-Type: multipart/mixed; boundary=\"two words\"\n\n--two words\n\n" + text).fuzzy1,
              expected);
    // unquoted, the boundary is "--two": the line "--two words" is not a boundary line
    EXPECT_NE(checksums_of("Content-Type: multipart/mixed; boundary=two words\n\n--two words\n\n" + text).fuzzy1,
              expected);
}

TEST(HeaderParser, KindsAndEncodings) {
    static ChecksumContext context;
    struct Case {
        const char* field;
        ContentKind kind;
        TransferEncoding encoding;
    };
    for (const Case& c : {Case{"Content-Type: text/html; charset=x\n", ContentKind::html, E::none},
                          Case{"content-type: TEXT/HTMLX\n", ContentKind::html, E::none},
                          Case{"Content-Type: image/gif\n", ContentKind::other, E::none},
                          Case{"Content-Type: message/rfc822\n", ContentKind::text, E::none},
                          Case{"Content-Transfer-Encoding: Quoted-Printable\n", ContentKind::text, E::quoted_printable},
                          Case{"Content-Transfer-Encoding:  base64\r\n", ContentKind::text, E::base64},
                          Case{"Content-Transfer-Encoding: 8bit\n", ContentKind::text, E::none}}) {
        // Without the restart, the kind set by one row would still be there for the encoding rows,
        // which expect text.
        start_checksums(context);
        parse_message_header(context, reinterpret_cast<const unsigned char*>(c.field), static_cast<std::uint32_t>(std::strlen(c.field)));
        EXPECT_EQ(context.mime.kind, c.kind) << c.field;
        EXPECT_EQ(context.mime.encoding, c.encoding) << c.field;
    }
}

TEST(HeaderParser, ThirdNestedBoundaryIsTheLast) {
    static ChecksumContext context;
    start_checksums(context);
    const std::string top = "Content-Type: multipart/mixed; boundary=one\n";
    parse_message_header(context, reinterpret_cast<const unsigned char*>(top.data()), static_cast<std::uint32_t>(top.size()));
    const std::string body = "--one\nContent-Type: multipart/alternative; boundary=two\n\n--two\n"
                             "Content-Type: multipart/related; boundary=three\n\n--three\n"
                             "Content-Type: multipart/mixed; boundary=four\n\ntext\n";
    scan_body(context, reinterpret_cast<const unsigned char*>(body.data()), static_cast<std::uint32_t>(body.size()));
    // The fourth boundary finds no slot and is dropped. The assertion stops the test before
    // slots[2] is read if fewer than three were stored. A slot keeps the two leading dashes, and
    // its text is taken by length, not up to a NUL.
    ASSERT_EQ(context.mime.boundary_count, 3);
    EXPECT_STREQ(std::string(context.mime.slots[2].text, context.mime.slots[2].length).c_str(), "--three");
}

TEST(HeaderFields, LongAndFoldedFieldsReachTheParserAsTheRulesSay) {
    unsigned char buffer[checksum_io::read_buffer];
    // Reads one field from memory as if from a file. The text is copied because fmemopen needs a
    // writable buffer that lives until fclose.
    auto first_field = [&](const std::string& text) {
        std::string copy = text;
        std::FILE* file = fmemopen(copy.data(), copy.size(), "r");
        int length = -1;
        const HeaderRead read = read_header_field(file, buffer, length);
        std::fclose(file);
        return read == HeaderRead::field ? std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length))
                                         : std::string("<none>");
    };
    const std::string exact = "X: " + std::string(1020, 'a') + "\n";  // 1024 bytes with its line feed
    EXPECT_EQ(first_field(exact + "\n"), exact);
    // 3 + 1021 + 1 makes 1025 bytes, one too many, so the field is cut to its first 1023 bytes and
    // loses its line feed as well.
    const std::string longer = "X: " + std::string(1021, 'a') + "\n";
    EXPECT_EQ(first_field(longer + "\n"), longer.substr(0, 1023));
    EXPECT_EQ(first_field("Subject: one\r\n\ttwo\r\n  three\r\nNext: x\r\n"), "Subject: one\r\n\ttwo\r\n  three\r\n");
    const std::string huge = "X: " + std::string(50000, 'b') + "\n";
    EXPECT_EQ(first_field(huge + "Y: z\n"), huge.substr(0, 1023));
}

}  // namespace
}  // namespace tarnwick
