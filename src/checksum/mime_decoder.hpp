#pragma once
#include <cstdint>

#include "checksum/checksum_context.hpp"

namespace tarnwick {

// One message-level header field (with its line ends, at most 1024 bytes).
void parse_message_header(ChecksumContext& context, const unsigned char* field, std::uint32_t length);

// One chunk of the message body; every structure may be cut between two calls.
void scan_body(ChecksumContext& context, const unsigned char* chunk, std::uint32_t length);

// The header parser; at part level 1 when the text is the blank line that ends a part's header.
int parse_header(ChecksumContext& context, const unsigned char* text, std::uint32_t length, bool message_level);

// Gives a piece of the body to the three sums by the section's rules.
void route_text(ChecksumContext& context, const unsigned char* text, std::uint32_t length);

// State of a new part, after a boundary line.
void reset_part(ChecksumContext& context);

// Transfer decoders: advance the cursor and remaining count, return the bytes written.
int decode_qp(MimeState& mime, const unsigned char*& cursor, std::uint32_t& remaining, unsigned char* out, int capacity);
#ifdef TARNWICK_FUZZ_HOOKS
// How often a pad filled a decode piece (its texts then depend on the cuts).
inline unsigned long base64_pad_stops = 0;
#endif

int decode_base64(MimeState& mime, const unsigned char*& cursor, std::uint32_t& remaining, unsigned char* out,
                  int capacity);

// The state start_checksums gives the decoder.
void start_mime(ChecksumContext& context);

}  // namespace tarnwick
