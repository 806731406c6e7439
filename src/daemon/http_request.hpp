#pragma once
#include <string>
#include <string_view>

// The little of HTTP/1.1 the figures' listener speaks: one request head per
// connection, answered and closed.
namespace tarnwick {

enum class HttpHead { incomplete, complete, bad };

struct HttpRequest {
    std::string method;
    std::string path;  // the target without its query
};

// Reads a request head from what a client sent so far: complete once the
// empty line that ends it has come (CR LF or a bare LF), bad when the request
// line is no "METHOD TARGET HTTP/1.x".
HttpHead read_http_request(std::string_view received, HttpRequest& request);

// A whole answer: the status line, the headers (always Connection: close)
// and the body.
std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers = {});

}  // namespace tarnwick
