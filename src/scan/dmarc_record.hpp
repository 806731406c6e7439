#pragma once
#include <optional>
#include <string_view>

#include "policy/authentication_outcome.hpp"

// A domain's DMARC record, read as a receiver reads it: a list of tags
// "name=value" parted by semicolons, blanks allowed around either, names and
// policy words in any case, the version first and exactly "DMARC1".
//
// The record is read here and not by OpenDMARC's library, whose reader
// departs from the record's rules where it matters to a receiver: it takes a
// record whose version is "dmarc1" or comes last, it refuses a whole record
// for a bad pct=, adkim= or sp= value (the rules keep the defaults for a bad
// optional tag), it reads "pct=abc" as 0 (so a domain's reject would never
// be applied), and it refuses a record with a bad p= even when its rua=
// holds a report address (the rules then ask for p=none).
namespace tarnwick {

enum class DmarcAlignment { relaxed, strict };

struct DmarcRecord {
    DmarcPolicy policy = DmarcPolicy::none;                 // p=
    DmarcPolicy subdomain_policy = DmarcPolicy::unspecified;  // sp=, when given
    DmarcAlignment dkim_alignment = DmarcAlignment::relaxed;  // adkim=
    DmarcAlignment spf_alignment = DmarcAlignment::relaxed;   // aspf=
    int percent = 100;                                      // pct=, 0 to 100
};

// Whether a TXT record is a DMARC record at all: it begins with the version
// tag "v=DMARC1" (blanks allowed around the "="), ended by a semicolon or
// the record's end. Records of other kinds at the name are left out.
bool is_dmarc_record(std::string_view text);

// The policy a DMARC record asks for. A record without a valid p= (or with
// an sp= that is not valid) asks for p=none when its rua= holds at least one
// report address that reads as a URI, and for nothing at all otherwise
// (nullopt: no DMARC check of the mail). Unknown tags are left out; a bad
// value of another optional tag leaves that tag's default; of a tag given
// twice the first counts.
std::optional<DmarcRecord> read_dmarc_record(std::string_view text);

}  // namespace tarnwick
