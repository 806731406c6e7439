#pragma once
#include <string>

#include "disposition/notification.hpp"
#include "disposition/store.hpp"
#include "policy/session_policy.hpp"

namespace tarnwick {

// Carries out the verdict of a captured mail over the held server connection.
// 1 when the mail counts as accepted; 0 when passing it to the server failed
// (the server's refusal, if it gave one, is in the record's delivery_reply);
// dispatch_not_passed_on when a forward was the mail's only way on and
// failed; dispatch_not_stored when the quarantine copy was (with a forward
// that failed too, if one was asked for).
inline constexpr int dispatch_not_passed_on = -1;
inline constexpr int dispatch_not_stored = -2;
int dispatch_verdict(int server, SessionPolicy& record);

// Where stored copies and the notice's texts live; the product uses the fixed paths.
struct DispositionPlaces {
    StoreRoots stores;
    NotificationSources notices;
};
DispositionPlaces product_places();
int dispatch_verdict_in(const DispositionPlaces& places, int server, SessionPolicy& record);

int handle_virus(const DispositionPlaces& places, int server, SessionPolicy& record);
int handle_spam(const DispositionPlaces& places, int server, SessionPolicy& record);
int handle_normal(const DispositionPlaces& places, int server, SessionPolicy& record);
// A mail held for its From: domain's DMARC policy (kind "dmarc"), not delivered.
int handle_dmarc_quarantine(const DispositionPlaces& places, SessionPolicy& record);

enum class Verdict { normal, virus, spam };

// The text the delivered or forwarded mail's Subject is to carry, and
// whether the delivered mail gets it at all.
struct SubjectRewrite {
    std::string text;
    bool rewrite = false;
};
SubjectRewrite compose_subject(const SessionPolicy& record, Verdict verdict);

}  // namespace tarnwick
