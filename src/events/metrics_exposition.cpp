/*
 * Renders a snapshot of the counters and the daemon's own figures as one text for a metrics
 * scraper. metrics_exposition drives a single Exposition, which collects the text: a family call
 * writes the two header lines, and the sample calls after it add the values under the same name.
 * Plain one-label families go through labelled; those with two labels, histogram buckets or
 * left-out samples have a helper function each. The text is moved out at the end, so nothing may
 * be added after that.
 */
#include "events/metrics_exposition.hpp"

#include <cstdio>
#include <string_view>

namespace tarnwick {

namespace {

// Collects the text in order of the calls and checks nothing: the caller has to call family before
// the samples and use a matching name in both, since the format wants a family's lines together.
class Exposition {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    // Counts are written as whole numbers, exact over the full 64-bit range. An int or a time_t
    // would fit this overload and the double one equally well and not compile, which is why
    // callers cast such values to std::uint64_t.
    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        begin_sample(name, labels);
        text_ += std::to_string(value);
        text_ += '\n';
    }
    void sample(std::string_view name, std::string_view labels, double value) {
        begin_sample(name, labels);
        char number[32];
        // Six decimals keep a sum of microseconds exact to its last digit when written in seconds:
        // 1500001 microseconds read 1.500001. Even the largest 64-bit sum needs only 21 characters
        // here, well within the buffer.
        std::snprintf(number, sizeof number, "%.6f", value);
        text_ += number;
        text_ += '\n';
    }
    // Names and values are paired by index. Both arrays share the template's size, so a name list
    // that grows without its counters, or the other way round, does not compile; a changed order
    // would go unnoticed and put counts under the wrong label.
    template <std::size_t size>
    void labelled(std::string_view name, std::string_view label, const std::array<std::string_view, size>& names,
                  const std::array<std::uint64_t, size>& values) {
        for (std::size_t index = 0; index < size; ++index)
            sample(name, label_text(label, names[index]), values[index]);
    }
    // Gives one pair such as leg="client"; callers join several with a comma. The value goes in as
    // it is, so it must hold no quote, backslash or line break.
    static std::string label_text(std::string_view label, std::string_view value) {
        return std::string(label) + "=\"" + std::string(value) + "\"";
    }
    // Moves the text out instead of copying it, so this has to be the last call on the object.
    std::string take() { return std::move(text_); }

private:
    // Without labels the braces are left out as well: "name 5" as against "name{leg="client"} 5".
    // The blank at the end separates the value, which the caller appends.
    void begin_sample(std::string_view name, std::string_view labels) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            text_ += labels;
            text_ += '}';
        }
        text_ += ' ';
    }
    std::string text_;
};

// %g drops trailing zeros, so a bound of 0.5 reads "0.5" and one of 10 reads "10". The text is
// part of the series' identity: another format would start new series for the same buckets.
std::string bound_text(double bound) {
    char number[32];
    std::snprintf(number, sizeof number, "%g", bound);
    return number;
}

// Writes one histogram per step, all in one family and told apart by the step label. The
// snapshot's buckets each hold only their own observations, while the format wants every "le"
// bucket to include the smaller ones, so they are added up here.
void step_histograms(Exposition& out, const FigureSnapshot& figures) {
    constexpr std::string_view name = "tarnwick_step_seconds";
    out.family(name, "histogram",
               "Time each step of a captured mail took: virus scan, Bayes, spamd (the checksum and call-back "
               "run meanwhile), checksum query, call-back, delivery or notice, forward.");
    for (std::size_t step = 0; step < mail_step_count; ++step) {
        const StepHistogram& histogram = figures.steps[step];
        const std::string step_label = Exposition::label_text("step", figure_names::steps[step]);
        // Starts again at 0 for each step. Buckets holding 3, 2 and 0 are written as 3, 5 and 5.
        std::uint64_t cumulative = 0;
        for (std::size_t bucket = 0; bucket < step_bucket_bounds.size(); ++bucket) {
            cumulative += histogram.buckets[bucket];
            out.sample("tarnwick_step_seconds_bucket",
                       step_label + "," + Exposition::label_text("le", bound_text(step_bucket_bounds[bucket])),
                       cumulative);
        }
        // Takes the total count and not the running sum: an observation beyond the last bound is
        // in no bucket and shows only here and in _count, which have to be equal.
        out.sample("tarnwick_step_seconds_bucket", step_label + ",le=\"+Inf\"", histogram.count);
        out.sample("tarnwick_step_seconds_sum", step_label, static_cast<double>(histogram.sum_microseconds) / 1e6);
        out.sample("tarnwick_step_seconds_count", step_label, histogram.count);
    }
}

void tls_handshakes(Exposition& out, const FigureSnapshot& figures) {
    constexpr std::string_view name = "tarnwick_tls_handshakes_total";
    out.family(name, "counter", "TLS handshakes of the proxy with clients (STARTTLS) and with servers, by result.");
    // Writes all four pairs, those at 0 too, so that a series exists before its first handshake
    // and a rate can be taken from the start.
    for (std::size_t leg = 0; leg < figure_names::tls_legs.size(); ++leg)
        for (std::size_t result = 0; result < figure_names::tls_results.size(); ++result)
            out.sample(name,
                       Exposition::label_text("leg", figure_names::tls_legs[leg]) + "," +
                           Exposition::label_text("result", figure_names::tls_results[result]),
                       figures.tls[leg][result]);
}

// Only the pairs a method can give, unless a count says otherwise.
void authentication_results(Exposition& out, const FigureSnapshot& figures) {
    constexpr std::string_view name = "tarnwick_authentication_total";
    out.family(name, "counter",
               "Sender checks of captured mails from clients that may not relay: SPF and DMARC once per mail, "
               "DKIM once per signature (none once for an unsigned mail), by method and result.");
    for (std::size_t method = 0; method < figure_names::authentication_methods.size(); ++method)
        for (std::size_t result = 0; result < figure_names::authentication_results.size(); ++result) {
            const std::uint64_t count = figures.authentication[method][result];
            // A pair that the table rules out is left out only while its count is 0. Should one be
            // counted after all, say a softfail for dkim, it appears instead of being hidden.
            if (!figure_names::authentication_results_given[method][result] && count == 0) continue;
            out.sample(name,
                       Exposition::label_text("method", figure_names::authentication_methods[method]) + "," +
                           Exposition::label_text("result", figure_names::authentication_results[result]),
                       count);
        }
}

// Only the lists the setting names, so the labels stay as few as the lists.
void block_list_answers(Exposition& out, const FigureSnapshot& figures, const std::vector<std::string>& lists) {
    constexpr std::string_view name = "tarnwick_dnsbl_total";
    // Returns before any family call, so that no header stands without samples; the refusal
    // counter below is left out with it.
    if (lists.empty()) return;
    out.family(name, "counter",
               "Answers of each DNS block list about clients that may not relay: the list lists the client, it "
               "does not, an error of the list (a refused query, an answer outside its codes) or no answer in time.");
    // Stops at the shorter of the names and the table's rows: lists named beyond the table's size
    // have no counters and are not written. A list's place in the vector picks its row, so the
    // order must be the one used when counting.
    for (std::size_t list = 0; list < lists.size() && list < figures.block_lists.size(); ++list)
        for (std::size_t result = 0; result < figure_names::block_list_results.size(); ++result)
            out.sample(name,
                       Exposition::label_text("list", lists[list]) + "," +
                           Exposition::label_text("result", figure_names::block_list_results[result]),
                       figures.block_lists[list][result]);
    out.family("tarnwick_dnsbl_refused_total", "counter",
               "Clients refused before the greeting because the weights of the block lists that list them reached "
               "the threshold.");
    out.sample("tarnwick_dnsbl_refused_total", "", figures.block_list_refusals);
}

}  // namespace

std::string metrics_exposition(const FigureSnapshot& figures, const DaemonFigures& daemon,
                               const std::vector<std::string>& block_lists) {
    // The blocks below each write their headers right before their samples; a new family has to
    // keep to that, though the order of the families among themselves is free.
    Exposition out;
    out.family("tarnwick_connections_total", "counter",
               "Client connections: served by a session, refused at the session limit; of the served, those "
               "refused as a loop and those in which a recipient was refused relaying.");
    out.labelled("tarnwick_connections_total", "result", figure_names::connection_results, figures.connections);
    out.family("tarnwick_rate_refusals_total", "counter",
               "Steps refused because a client went over its rate: connections a minute (also counted as "
               "refused_rate connections), mails a minute, recipients a mail.");
    out.labelled("tarnwick_rate_refusals_total", "rate", figure_names::rates, figures.rate_refusals);
    out.family("tarnwick_mails_total", "counter",
               "Mails by road: passed through, captured and scanned, oversized, or carrying the gateway header.");
    out.labelled("tarnwick_mails_total", "road", figure_names::roads, figures.mails);
    out.family("tarnwick_verdicts_total", "counter", "Verdicts of scanned mails.");
    out.labelled("tarnwick_verdicts_total", "verdict", figure_names::verdicts, figures.verdicts);
    out.family("tarnwick_actions_total", "counter", "What became of mails; a mail may count under several actions.");
    out.labelled("tarnwick_actions_total", "action", figure_names::actions, figures.actions);
    out.family("tarnwick_scan_failures_total", "counter",
               "Scans that failed or ran out of time: the mail went on unscanned by that scanner or was deferred.");
    out.labelled("tarnwick_scan_failures_total", "scanner", figure_names::scanners, figures.scan_failures);
    // These two helpers write their own headers, as do the TLS and block list ones further down.
    authentication_results(out, figures);
    step_histograms(out, figures);
    out.family("tarnwick_sessions", "gauge", "Sessions serving a client now.");
    // The gauges come from the daemon and not from the shared counters. The casts pick the
    // whole-number overload and expect values that are not negative.
    out.sample("tarnwick_sessions", "", static_cast<std::uint64_t>(daemon.sessions));
    out.family("tarnwick_session_limit", "gauge", "Sessions that may serve clients at once.");
    out.sample("tarnwick_session_limit", "", static_cast<std::uint64_t>(daemon.session_limit));
    tls_handshakes(out, figures);
    block_list_answers(out, figures, block_lists);
    out.family("tarnwick_start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.");
    out.sample("tarnwick_start_time_seconds", "", static_cast<std::uint64_t>(daemon.start_time));
    return out.take();
}

}  // namespace tarnwick
