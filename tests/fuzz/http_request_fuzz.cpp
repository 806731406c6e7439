// Arbitrary bytes as a request head to the figures listener. Properties: the
// reader never fails; a head it calls complete has a method of token
// characters and a path that begins the target as sent, without blanks,
// control bytes or a query; and whatever arrives after a complete head never
// changes what was read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    tarnwick::HttpRequest request;
    if (tarnwick::read_http_request(received, request) != tarnwick::HttpHead::complete) return 0;
    if (request.method.empty() || request.path.find('?') != std::string::npos) std::abort();
    for (const char c : request.method + request.path)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) std::abort();
    if (received.find(request.method + " " + request.path) == std::string_view::npos) std::abort();
    tarnwick::HttpRequest again;
    const std::string longer = std::string(received) + "GET /other HTTP/1.1\r\n\r\n";
    if (tarnwick::read_http_request(longer, again) != tarnwick::HttpHead::complete || again.method != request.method ||
        again.path != request.path)
        std::abort();
    return 0;
}
