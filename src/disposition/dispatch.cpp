#include "disposition/dispatch.hpp"

#include <cstdio>
#include <string_view>
#include <strings.h>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "trace/process_values.hpp"
#include "trace/trace_log.hpp"
#include "disposition/delivery.hpp"
#include "disposition/notification.hpp"
#include "disposition/quarantine_record.hpp"
#include "disposition/store.hpp"
#include "disposition/verdict_marks.hpp"

namespace tarnwick {

namespace {

std::string score_tag_text(const SessionPolicy& record) {
    return "[score: " + std::to_string(record.spam_score) + "]";
}

std::string subject_of(const SessionPolicy& record) { return record.subject.value_or(""); }

// Compositions are cut to the subject buffer.
SubjectRewrite cut(std::string text, bool rewrite) {
    // One character less than the limit is kept, as in recipient_prefix, which leaves room for a
    // terminator in a buffer of that size.
    if (text.size() >= limits::subject_text) text.resize(limits::subject_text - 1);
    return {std::move(text), rewrite};
}

SubjectRewrite normal_subject(const SessionPolicy& record) {
    // An empty result has rewrite false, so the mail goes on with its Subject untouched. With the
    // tag on, a whole-number score of 3 and the subject "Hi" give "[score: 3] Hi".
    if (!record.score_tag) return {};
    if (record.has_subject) return cut(score_tag_text(record) + " " + subject_of(record), true);
    return cut(score_tag_text(record), true);
}

SubjectRewrite virus_subject(const SessionPolicy& record) {
    // Without a tag the text is empty too, so a forward of this mail names the recipients but
    // carries no subject text.
    if (record.virus_tag.empty()) return {};
    if (record.has_subject) return cut(record.virus_tag + " " + subject_of(record), true);
    return cut(record.virus_tag, true);
}

// The blanks between the parts stay even when a part is empty.
SubjectRewrite spam_subject(const SessionPolicy& record) {
    const std::string tag = record.spam_tag.substr(0, limits::spam_tag_part - 1);
    const std::string score = record.score_tag ? score_tag_text(record) : std::string();
    // The text is composed even when there is nothing to add. Delivery then ignores it because
    // rewrite is false, but a forward still uses it for the original subject.
    const bool rewrite = !tag.empty() || !score.empty();
    // A tag "[SPAM]" with the score off and the subject "Hi" gives "[SPAM]  Hi", with two blanks
    // around the empty score.
    if (record.has_subject) return cut(tag + " " + score + " " + subject_of(record), rewrite);
    return cut(tag + " " + score, rewrite);
}

// Where a mail that is not delivered went: a quarantine copy and a forward
// that were asked for and failed, with nothing else to keep the mail, leave
// it nowhere, and the client must keep it and try again.
struct KeptCopies {
    bool stored = false;     // the quarantine copy is whole on the disk
    bool forwarded = false;  // the forward target took the copy
};

// The mail, or the notice in its place, to the held server connection.
// With the verdict in header lines the Subject stays as the sender wrote
// (and signed) it.
int deliver(int server, SessionPolicy& record, const SubjectRewrite& subject) {
    const StepTimer timer(record.figures, MailStep::delivery);
    const AuthenticationEdits authentication = authentication_edits(record);
    if (!process_values.verdict_marks_in_header)
        return doDeliver(server, record, subject.text, subject.rewrite, &record.delivery_reply, nullptr, &authentication);
    const HeaderMarks marks{verdict_mark_lines(record)};
    return doDeliver(server, record, subject.text, false, &record.delivery_reply, &marks, &authentication);
}

bool subject_tagged(const SubjectRewrite& subject) {
    return subject.rewrite && !process_values.verdict_marks_in_header;
}

// What became of the mail, for the mail log.
void note_delivery(SessionPolicy& record, int result, bool tagged) {
    if (result != 1) return;
    record.done.emplace_back("delivered");
    if (tagged) record.done.emplace_back("tagged");
}

void note_drop(SessionPolicy& record) {
    if (record.actions & action_drop) record.done.emplace_back("dropped");
}

// Where the policy sent the mail: the relay domain's server of its first recipient.
std::string destination_server(const SessionPolicy& record) {
    if (record.recipients.empty()) return record.server_ip;
    const std::string& first = record.recipients.front();
    const std::string domain = first.substr(first.rfind('@') + 1);
    for (const auto& entry : record.relay_domains)
        if (strcasecmp(entry.domain.c_str(), domain.c_str()) == 0) return entry.server;
    return record.server_ip;
}

constexpr const char* dmarc_kind = "dmarc";

// "dmarc fail (p=quarantine) DOMAIN": what the From: domain's policy asked for.
std::string dmarc_verdict(const SessionPolicy& record) {
    const DmarcOutcome& dmarc = record.authentication.dmarc;
    return std::string("dmarc ") + auth_result_name(dmarc.result) + " (p=" + dmarc_policy_name(dmarc.applied) + ") " +
           dmarc.from_domain;
}

// Under enforce, a mail that fails DMARC where its From: domain asks for a
// quarantine is held (spam and viruses keep their own handling first).
bool held_for_dmarc(const SessionPolicy& record) {
    const DmarcOutcome& dmarc = record.authentication.dmarc;
    return process_values.authentication == AuthenticationMode::enforce && dmarc.result == AuthResult::fail &&
           dmarc.applied == DmarcPolicy::quarantine;
}

QuarantineRecord envelope_of(const SessionPolicy& record, const char* kind) {
    QuarantineRecord envelope;
    envelope.id = record.store_date + "/" + kind + "/" + record.store_name;
    envelope.kind = kind;
    envelope.date = record.store_date;
    envelope.stored = record_time_now();
    envelope.sender = record.mail_from.value_or("");
    envelope.recipients = record.recipients;
    envelope.client = record.client_ip;
    envelope.subject = record.subject.value_or("");
    envelope.verdict = record.is_virus                           ? record.virus_name
                       : std::string_view(kind) == dmarc_kind ? dmarc_verdict(record)
                                                              : "spam " + std::to_string(record.spam_score) + "/" +
                                                                    std::to_string(record.spam_threshold) +
                                                                    (record.spamd_rules.empty() ? "" : " " + record.spamd_rules);
    envelope.server = destination_server(record);
    return envelope;
}

bool quarantine(const DispositionPlaces& places, SessionPolicy& record, const char* kind) {
    // The held copy carries the proxy's Authentication-Results field and
    // none of the client's that claim its authserv-id: a release sends it on
    // as it is.
    HeaderEdits edits;
    authentication_edits(record).add_to(edits);
    if (store_quarantine_in(places.stores, record, kind, &edits) != 1) return false;
    record.done.emplace_back("quarantined");
    const QuarantineRecord envelope = envelope_of(record, kind);
    record.quarantine_id = envelope.id;
    // The copy is kept either way: without its envelope it is still the mail.
    if (places.stores.quarantine_records.empty() ||
        !write_quarantine_record(places.stores.quarantine_records, envelope))
        debug_log2("quarantine record fails: %s", envelope.id.c_str());
    return true;
}

bool forward(SessionPolicy& record, const std::string& subject) {
    const StepTimer timer(record.figures, MailStep::forward);
    if (doForward(record, subject, true) != 0) return false;
    record.done.emplace_back("forwarded");
    return true;
}

void train(const DispositionPlaces& places, SessionPolicy& record, bool spam) {
    store_training_in(places.stores, record.spool_path, record.store_date, record.store_name, spam);
    record.done.emplace_back("trained");
}

int kept_result(const SessionPolicy& record, const KeptCopies& kept, int result) {
    const bool wants_quarantine = record.actions & action_quarantine;
    const bool wants_forward = record.actions & action_forward;
    if ((record.actions & action_deliver) || (!wants_quarantine && !wants_forward)) return result;
    if ((wants_quarantine && kept.stored) || (wants_forward && kept.forwarded)) return result;
    if (wants_quarantine) {
        debug_log2("quarantine copy fails: the mail is refused for a later try");
        return dispatch_not_stored;
    }
    debug_log2("forward fails: the mail is refused for a later try");
    return dispatch_not_passed_on;
}

}  // namespace

SubjectRewrite compose_subject(const SessionPolicy& record, Verdict verdict) {
    switch (verdict) {
        case Verdict::virus: return virus_subject(record);
        case Verdict::spam: return spam_subject(record);
        case Verdict::normal: break;
    }
    return normal_subject(record);
}

int handle_virus(const DispositionPlaces& places, int server, SessionPolicy& record) {
    const SubjectRewrite subject = compose_subject(record, Verdict::virus);
    int result = 1;
    if (record.actions & action_deliver) {
        if (record.virus_notify) {
            const StepTimer timer(record.figures, MailStep::delivery);
            send_notification_from(places.notices, server, record, subject.text, subject.rewrite);
            record.done.emplace_back("notice");
        } else {
            result = deliver(server, record, subject);
            note_delivery(record, result, subject_tagged(subject));
        }
    }
    KeptCopies kept;
    if (record.actions & action_quarantine) kept.stored = quarantine(places, record, "virus");
    if (record.actions & action_forward) kept.forwarded = forward(record, subject.text);
    note_drop(record);
    return kept_result(record, kept, result);
}

int handle_spam(const DispositionPlaces& places, int server, SessionPolicy& record) {
    const SubjectRewrite subject = compose_subject(record, Verdict::spam);
    debug_log2("spam subject: %s", subject.text.c_str());
    int result = 1;
    if (record.actions & action_deliver) {
        debug_log2("deliver spam");
        result = deliver(server, record, subject);
        note_delivery(record, result, subject_tagged(subject));
    }
    KeptCopies kept;
    if (record.actions & action_quarantine) {
        debug_log2("store spam");
        kept.stored = quarantine(places, record, "spam");
    }
    if (record.actions & action_forward) {
        debug_log2("forward spam");
        kept.forwarded = forward(record, subject.text);
    }
    note_drop(record);
    if (record.train) {
        debug_log2("do training");
        train(places, record, true);
    }
    return kept_result(record, kept, result);
}

int handle_normal(const DispositionPlaces& places, int server, SessionPolicy& record) {
    const SubjectRewrite subject = compose_subject(record, Verdict::normal);
    const int result = deliver(server, record, subject);
    note_delivery(record, result, subject_tagged(subject));
    if (record.train) train(places, record, false);
    return result;
}

// The mail is held, not delivered; a copy that cannot be stored leaves the
// mail with its client, never acknowledged and lost.
int handle_dmarc_quarantine(const DispositionPlaces& places, SessionPolicy& record) {
    if (quarantine(places, record, dmarc_kind)) return 1;
    debug_log2("quarantine copy fails: the mail is refused for a later try");
    return dispatch_not_stored;
}

int dispatch_verdict_in(const DispositionPlaces& places, int server, SessionPolicy& record) {
    if (record.is_virus) {
        debug_log2("handle virus");
        return handle_virus(places, server, record);
    }
    if (record.is_spam) {
        debug_log2("handle spam");
        const int result = handle_spam(places, server, record);
        debug_log2("handle spam finish");
        return result;
    }
    if (held_for_dmarc(record)) {
        debug_log2("handle dmarc quarantine");
        return handle_dmarc_quarantine(places, record);
    }
    debug_log2("handle normal");
    return handle_normal(places, server, record);
}

DispositionPlaces product_places() {
    return {{paths::quarantine_root, paths::training_spam, paths::training_ham, paths::quarantine_records_root},
            {paths::language_file, paths::language_dir}};
}

int dispatch_verdict(int server, SessionPolicy& record) { return dispatch_verdict_in(product_places(), server, record); }

}  // namespace tarnwick
