/*
 * Gives literal bytes and texts to the request head reader, the answer builder and the endpoint
 * reader, and compares what comes back with literals. The tests share no state. In the request
 * table a head is complete, incomplete or bad, which tells a head that more bytes may still finish
 * from one that is refused at once.
 */
#include <gtest/gtest.h>

#include "daemon/http_request.hpp"
#include "net/socket_address.hpp"

namespace tarnwick {
namespace {

struct HeadCase {
    const char* received;
    HttpHead head;
    const char* method;
    const char* path;
};

TEST(HttpRequest, ReadsTheRequestLineOnceTheHeadHasEnded) {
    const HeadCase cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", HttpHead::complete, "GET", "/metrics"},
        {"GET / HTTP/1.0\n\n", HttpHead::complete, "GET", "/"},
        {"\r\nGET /metrics?x=1 HTTP/1.1\r\n\r\n", HttpHead::complete, "GET", "/metrics"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", HttpHead::complete, "POST", "/metrics"},
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n", HttpHead::incomplete, "", ""},
        {"GET /metr", HttpHead::incomplete, "", ""},
        {"", HttpHead::incomplete, "", ""},
        {"GET /metrics\r\n\r\n", HttpHead::bad, "", ""},
        {"GET /metrics SMTP/1.0\r\n\r\n", HttpHead::bad, "", ""},
        {"G(T / HTTP/1.1\r\n\r\n", HttpHead::bad, "", ""},
        {"GET /a\x01 HTTP/1.1\r\n\r\n", HttpHead::bad, "", ""},
        {"\x16\x03\x01\x02\x05\r\n\r\n", HttpHead::bad, "", ""},
    };
    for (const HeadCase& c : cases) {
        // A new request each round, so that the empty method and path expected of an incomplete or
        // bad head are not mixed with values from the case before.
        HttpRequest request;
        EXPECT_EQ(read_http_request(c.received, request), c.head) << c.received;
        EXPECT_EQ(request.method, c.method) << c.received;
        EXPECT_EQ(request.path, c.path) << c.received;
    }
}

TEST(HttpRequest, AnAnswerSaysItsLengthAndCloses) {
    // The body is 8 characters plus the newline, hence a length of 9. The extra header brings its
    // own line end and goes after the fixed ones.
    const std::string answer = http_response(405, "text/plain", "only GET\n", "Allow: GET\r\n");
    EXPECT_EQ(answer,
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
              "Allow: GET\r\n\r\nonly GET\n");
}

TEST(Endpoint, OnlyANumericAddressAndAPortAreAnEndpoint) {
    for (const char* good : {"127.0.0.1:9325", "[::1]:9325", "0.0.0.0:1", "[fd00::1]:65535"})
        EXPECT_TRUE(read_endpoint(good).has_value()) << good;
    // Ports 0 and 65536 lie just outside the range at either end; 000009325 is refused for its
    // form, though its number is in range.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "localhost:9325",
                            "::1:9325", "[127.0.0.1]:9325", "127.1:9325", "127.0.0.1:93a5", "[::1]9325",
                            "127.0.0.1:000009325", ""})
        EXPECT_FALSE(read_endpoint(bad).has_value()) << bad;
    const auto v6 = read_endpoint("[::1]:9325");
    EXPECT_EQ(endpoint_text(v6->storage), "[::1]:9325");
}

}  // namespace
}  // namespace tarnwick
