/*
 * Builds the digest mail as one string, with the list of held mails written twice. compose_digest
 * joins header, plain part and HTML part, passing sender and subject through the record escaping
 * and, in the HTML part, through html_escaped as well. Dot stuffing runs last, over the finished
 * mail, so that it sees each line that will be sent.
 */
#include "disposition/quarantine_digest.hpp"


namespace tarnwick {

namespace {

// It holds an equals sign, so it must stay in quotes in the Content-Type field.
constexpr const char* boundary = "=_tarnwick_digest_boundary";

// Header lines hold no line break of the client's: values are the records' escaped text.
std::string header_value(const std::string& text) { return escape_record_value(text); }

std::string stuffed(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += (!line.empty() && line[0] == '.' ? "." : "") + line + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string html_escaped(const std::string& text) {
    std::string out;
    // One pass over the input, so the & of an entity just added is not escaped again.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string compose_digest(const std::string& postmaster, const std::string& recipient,
                           const std::vector<QuarantineRecord>& held, const std::string& date_header) {
    std::string text = "From: " + header_value(postmaster) + "\nTo: " + header_value(recipient) +
                       "\nSubject: Held mail for " + header_value(recipient) + "\nDate: " + date_header +
                       "\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"" + boundary + "\"\n\n";
    text += std::string("--") + boundary + "\nContent-Type: text/plain; charset=us-ascii\n\n";
    text += "These mails to you are held in the quarantine. Ask the administrator to release one, naming its id.\n\n";
    // Sender and subject come after the day on their line and have line breaks escaped, so they
    // cannot start a line that looks like a boundary.
    for (const auto& record : held)
        text += record.date + "  " + escape_record_value(record.sender) + "  " + escape_record_value(record.subject) +
                "  " + record.id + "\n";
    text += std::string("\n--") + boundary + "\nContent-Type: text/html; charset=us-ascii\n\n";
    text += "<html><body><p>These mails to you are held in the quarantine. Ask the administrator to release one, "
            "naming its id.</p>\n<table>\n<tr><th>Day</th><th>Sender</th><th>Subject</th><th>Id</th></tr>\n";
    for (const auto& record : held)
        text += "<tr><td>" + html_escaped(record.date) + "</td><td>" + html_escaped(escape_record_value(record.sender)) +
                "</td><td>" + html_escaped(escape_record_value(record.subject)) + "</td><td>" +
                html_escaped(record.id) + "</td></tr>\n";
    text += "</table></body></html>\n\n--" + std::string(boundary) + "--\n";
    return stuffed(text);
}

}  // namespace tarnwick
