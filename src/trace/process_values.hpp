#pragma once
#include "common/limits.hpp"
// Values prepared in the daemon and inherited by every session child.
namespace tarnwick {

enum class AuthenticationMode { off, report, enforce };

struct ProcessValues {
    char gateway_header[limits::text_field] = {};
    int bayes_ready = 0;
    // 0 when start-up could not make the spool directory safe: captured mail
    // then fails as when its spool file cannot be created.
    int spool_usable = 1;
    // 1 when the operator asked that a mail whose scan failed or ran out of
    // time be refused for a later try instead of passed on unscanned.
    int defer_unscanned = 0;
    // 1 when the operator asked for the verdict in header lines at the top of
    // the mail instead of tags in its Subject (which breaks DKIM signatures).
    int verdict_marks_in_header = 0;
    // 1 when connections to the real servers are to come from the client's
    // own address (transparent sockets), so the servers see the client.
    int transparent_source = 0;
    // 1 when the operator lets a client that may not relay name a protected
    // domain's recipient whose local part holds "%" or "!" (a route that a
    // server honouring the percent hack or bang paths relays onwards).
    int allow_routed_recipients = 0;
    // The sender checks of mail captured from clients that may not relay:
    // off, report (an Authentication-Results field and points to the score)
    // or enforce (also a DMARC fail's policy acted on).
    AuthenticationMode authentication = AuthenticationMode::off;
    // The authserv-id of the proxy's Authentication-Results field.
    char authserv_id[limits::host_name] = {};
    // Points that SPF and DMARC failures add to spamd's score.
    int spf_fail_points = limits::spf_fail_points;
    int spf_softfail_points = limits::spf_softfail_points;
    int dmarc_fail_points = limits::dmarc_fail_points;
    // Rates per client (0: off): connections and mails a minute, recipients a mail.
    unsigned rate_connections = 0;
    unsigned rate_mails = 0;
    unsigned rate_recipients = 0;
    // Spool file the child is capturing; empty when none. Read by the
    // time-out handler, so it is a plain array.
    char current_spool_path[limits::text_field] = {};
};

extern ProcessValues process_values;

void set_current_spool_path(const char* path);

}  // namespace tarnwick
