#pragma once
#include <string_view>

#include "events/mail_log.hpp"
#include "platform/deadline.hpp"
#include "session/session.hpp"

namespace tarnwick {

// Hands the mail log the one record of the mail the session has just
// finished: road is passed, captured, oversize or gateway; reply the final
// reply the client got; final_dot when the client's end of data came. What
// the mail's actions were comes from the record (what dispatch did) and,
// for a mail that was not taken, from the reply: refused (5xx) or deferred (4xx).
void log_mail(const Session& session, std::string_view road, std::string_view reply,
              platform::Clock::time_point final_dot);

// The record log_mail writes. When the sender checks ran it has their
// results: spf, dkim (one per signature, "none" for an unsigned mail), dmarc.
MailLogRecord mail_log_record(const Session& session, std::string_view road, std::string_view reply,
                              platform::Clock::time_point final_dot);

// A session whose TLS went through to the server: what its mails were the
// proxy cannot see; one record says so (road=passed, tls=passthrough).
void log_spliced_session(const Session& session, unsigned long long bytes_from_client);

}  // namespace tarnwick
