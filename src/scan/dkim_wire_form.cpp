#include "scan/dkim_wire_form.hpp"

#include <strings.h>

#include "common/limits.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view signature_name = "dkim-signature";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// A character of a field name: printable, not the colon.
bool is_name_char(char c) { return c > ' ' && c < 0x7f && c != ':'; }

}  // namespace

void DkimWireForm::add(std::string_view piece, std::string& out) {
    for (char c : piece) {
        if (!in_header_) {
            body_byte(c, out);
            continue;
        }
        if (c == '\r') {
            ++pending_crs_;
            continue;
        }
        if (c == '\n') {
            pending_crs_ = 0;  // CRs right before the line end end nothing
            header_line_end(out);
            continue;
        }
        // CRs inside a line each break it.
        for (; pending_crs_ > 0; --pending_crs_) {
            if (in_header_) header_line_end(out);
            else out.push_back('\r');
        }
        if (in_header_) header_byte(c, out);
        else body_byte(c, out);
    }
}

void DkimWireForm::finish(std::string& out) {
    pending_crs_ = 0;
    if (in_header_ && start_ != Start::empty) header_line_end(out);
}

void DkimWireForm::body_byte(char c, std::string& out) {
    if (c == '\n') out.append(crlf);
    else out.push_back(c);
}

// The first bytes of a header line, up to where they show its kind: a
// field (a name, blanks, the colon), a continuation (a blank first, not on
// the mail's first line), or neither.
void DkimWireForm::header_byte(char c, std::string& out) {
    if (c == '\0' || c == '\v' || c == '\f') misread_header_ = true;
    switch (start_) {
        case Start::field:
        case Start::continuation: out.push_back(c); return;
        case Start::empty:
            if (is_blank(c)) start_ = first_line_ ? Start::not_field : Start::continuation;
            else if (is_name_char(c)) start_ = Start::name;
            else start_ = c == ':' ? Start::field : Start::not_field;
            break;
        case Start::name:
            if (is_blank(c)) start_ = Start::blanks;
            else if (!is_name_char(c)) start_ = c == ':' ? Start::field : Start::not_field;
            break;
        case Start::blanks:
            if (!is_blank(c)) start_ = c == ':' ? Start::field : Start::not_field;
            break;
        case Start::not_field: break;
    }
    undecided_.push_back(c);
    if (start_ == Start::name && name_.size() <= signature_name.size()) name_.push_back(c);
    // A name longer than any field's is no field: the body starts. (Read
    // so, a signed field can only be missed, never one taken that a server
    // puts in the body.)
    if (start_ != Start::field && start_ != Start::continuation && undecided_.size() > limits::dkim_field_start)
        start_ = Start::not_field;
    decide(out);
}

void DkimWireForm::decide(std::string& out) {
    switch (start_) {
        case Start::field:
            if (name_.size() == signature_name.size() &&
                strncasecmp(name_.data(), signature_name.data(), signature_name.size()) == 0)
                ++signatures_;
            [[fallthrough]];
        case Start::continuation:
            ++header_lines_;
            out.append(undecided_);
            undecided_.clear();
            return;
        case Start::not_field: begin_body(out); return;
        case Start::empty:
        case Start::name:
        case Start::blanks: return;
    }
}

void DkimWireForm::begin_body(std::string& out) {
    in_header_ = false;
    out.append(crlf).append(undecided_);
    undecided_.clear();
}

void DkimWireForm::header_line_end(std::string& out) {
    if (start_ == Start::empty) {
        in_header_ = false;  // the empty line
    } else if (start_ == Start::name || start_ == Start::blanks) {
        start_ = Start::not_field;
        decide(out);
    }
    out.append(crlf);
    start_ = Start::empty;
    name_.clear();
    first_line_ = false;
}

}  // namespace tarnwick
