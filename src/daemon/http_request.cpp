/*
 * Reads an HTTP request head out of the bytes received so far and builds the text of an answer.
 * The parser keeps nothing between calls, so a caller passes everything received again, from its
 * first byte, until the result is no longer incomplete. The request is filled in only when the
 * head is complete.
 */
#include "daemon/http_request.hpp"

namespace tarnwick {

namespace {

std::string_view reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        default: return "Error";
    }
}

// Bytes from 0x80 up fail whether char is signed (negative) or not (above 0x7f).
bool is_token_char(char c) {
    return c > ' ' && c < 0x7f && c != '(' && c != ')' && c != '<' && c != '>' && c != '@' && c != ',' &&
           c != ';' && c != ':' && c != '\\' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' &&
           c != '=' && c != '{' && c != '}';
}

bool is_target_char(char c) { return c > ' ' && c < 0x7f; }

}  // namespace

HttpHead read_http_request(std::string_view received, HttpRequest& request) {
    // Empty lines before the request line are allowed and skipped.
    while (received.starts_with("\r\n") || received.starts_with("\n"))
        received.remove_prefix(received.front() == '\r' ? 2 : 1);
    const std::size_t line_end = received.find('\n');
    if (line_end == std::string_view::npos) return HttpHead::incomplete;
    std::string_view line = received.substr(0, line_end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view rest = received.substr(line_end + 1);
    // The rest begins after the request line's own LF, so a head without header fields shows its
    // empty line right at the start, where the two searches would miss it.
    const bool head_ended = rest.starts_with("\n") || rest.starts_with("\r\n") ||
                            rest.find("\n\r\n") != std::string_view::npos ||
                            rest.find("\n\n") != std::string_view::npos;

    const std::size_t first_space = line.find(' ');
    // Without a first space, npos + 1 wraps to 0 and this search finds nothing either.
    const std::size_t second_space = line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return HttpHead::bad;
    const std::string_view method = line.substr(0, first_space);
    // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12
    // characters from 4 and the path becomes "/metrics".
    const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
    const std::string_view version = line.substr(second_space + 1);
    if (method.empty() || target.empty() || !version.starts_with("HTTP/1.")) return HttpHead::bad;
    for (const char c : method)
        if (!is_token_char(c)) return HttpHead::bad;
    for (const char c : target)
        if (!is_target_char(c)) return HttpHead::bad;
    // Tested only now, so that a malformed request line is refused without waiting for the
    // headers.
    if (!head_ended) return HttpHead::incomplete;
    request.method = method;
    request.path = target.substr(0, target.find('?'));
    return HttpHead::complete;
}

std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) + "\r\n";
    answer += "Content-Type: ";
    answer += content_type;
    answer += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    answer += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    // Each extra header must bring its own CR LF, as the empty line follows directly.
    answer += extra_headers;
    answer += "\r\n";
    answer += body;
    return answer;
}

}  // namespace tarnwick
