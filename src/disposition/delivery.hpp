#pragma once
#include <string>
#include <vector>

#include "disposition/mail_to_server.hpp"
#include "policy/session_policy.hpp"

namespace tarnwick {

// Sends the spool file as the DATA of the transaction open on server, with
// the first Subject field (as the server reads the header) rewritten to
// subject when rewrite is set, or one added after the first From or To
// field of a mail that has none. 1 when the
// server's reply to the end of data is a 2xx reply, else 0. Nothing of the
// mail is sent unless the server answered DATA with a 3xx reply. The whole
// reply of a server that refused DATA or the mail goes to refusal when given
// (nothing when no reply came).
// With marks given, the client's own verdict marks are left out of the
// header and the lines of marks go first (after any lines that begin the
// header with a blank, which then cannot continue them). With authentication
// given, the client's fields that claim the proxy's authserv-id are left out
// too and the proxy's own field goes after the marks, right above the
// client's first line.
struct HeaderMarks {
    std::vector<std::string> lines;
};
int doDeliver(int server, const SessionPolicy& record, const std::string& subject, bool rewrite,
              std::string* refusal = nullptr, const HeaderMarks* marks = nullptr,
              const AuthenticationEdits* authentication = nullptr);

// Sends a copy to forward_to over a new connection, from the mail's own
// sender, its Subject naming the envelope recipients ("<To: a, b> ") and,
// with include set, the subject text. 0 when the forward target took the
// copy; -1 when the address has no "@", no connection could be made or the
// copy was not taken. The whole forward keeps to its own time. The copy
// carries the header changes of the sender checks' setting.
int doForward(const SessionPolicy& record, const std::string& subject, bool include);

// "<To: local1, local2> " and the subject text when include is set.
std::string recipient_prefix(const SessionPolicy& record, const std::string& subject, bool include);

}  // namespace tarnwick
