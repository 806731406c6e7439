/*
 * Checks the counters that mail sessions fill and the daemon reads, and the metrics text made from
 * them. A MailTally goes into SharedFigures through count_mail, snapshot gives the totals,
 * metrics_exposition writes them as text and read_metric_samples parses that text again. Sessions
 * may run in a forked process, so the counters have to be reached from both sides of the fork. The
 * hour chart depends on mark_hours being called before the mails of that hour are counted.
 * Snapshots are taken at times built on some_hour, not read from the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

#include "events/metrics_exposition.hpp"
#include "events/metrics_reading.hpp"
#include "events/shared_figures.hpp"

namespace tarnwick {
namespace {

// The integer division drops any remainder, so this falls on an hour boundary and can be compared
// directly with an HourTotals start.
constexpr std::time_t some_hour = 1'800'000'000 / seconds_per_hour * seconds_per_hour;

// Without a verdict the mail counts for its road but in no verdict column. The tally carries one
// action and no authentication outcome; tests that need others set those fields afterwards.
MailTally mail(std::string_view road, std::optional<std::string_view> verdict = std::nullopt) {
    return MailTally{road, verdict, {"delivered"}, MailFigures{}};
}

TEST(SharedFigures, CountsOfAForkedSessionReachTheDaemon) {
    // The object has to exist before fork, so that both processes use the same counters. Counts
    // held in ordinary memory would change only the child's copy, and the parent would read zeros.
    SharedFigures figures;
    const pid_t child = fork();
    if (child == 0) {
        figures.count_mail(mail("captured", "virus"));
        figures.count_connection(ConnectionResult::loop);
        // _exit ends the child without running destructors or the rest of the test program, which
        // would otherwise run in both processes.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const FigureSnapshot seen = figures.snapshot(some_hour);
    // Waiting for the child first means its counts are complete. The indexes are those of the
    // names counted: captured is road 1, virus is verdict 1, delivered is action 0 and loop is
    // connection result 2.
    EXPECT_EQ(seen.mails[1], 1u);
    EXPECT_EQ(seen.verdicts[1], 1u);
    EXPECT_EQ(seen.actions[0], 1u);
    EXPECT_EQ(seen.connections[2], 1u);
}

TEST(SharedFigures, StepTimesFallIntoTheirBucketsAndUnknownNamesCountNowhere) {
    SharedFigures figures;
    // A road, verdict or action without a counter adds to no total, yet the step times and the
    // scanner failure in the same tally still count.
    MailTally tally = mail("nowhere", "nothing");
    tally.actions = {"trained"};
    tally.figures.note_step(MailStep::virus, std::chrono::microseconds(1000));    // on the 1 ms bound
    tally.figures.note_step(MailStep::spamd, std::chrono::milliseconds(1500));    // 2.5 s bucket
    tally.figures.note_step(MailStep::forward, std::chrono::seconds(400));        // past every bound
    tally.figures.note_failure(Scanner::callback);
    figures.count_mail(tally);
    const FigureSnapshot seen = figures.snapshot(some_hour);
    EXPECT_EQ(seen.mails, (std::array<std::uint64_t, 4>{}));
    EXPECT_EQ(seen.verdicts, (std::array<std::uint64_t, 3>{}));
    EXPECT_EQ(seen.actions, (std::array<std::uint64_t, 8>{}));
    EXPECT_EQ(seen.scan_failures[static_cast<std::size_t>(Scanner::callback)], 1u);
    const auto& virus = seen.steps[static_cast<std::size_t>(MailStep::virus)];
    EXPECT_EQ(virus.buckets[0], 1u);
    EXPECT_EQ(virus.sum_microseconds, 1000u);
    EXPECT_EQ(seen.steps[static_cast<std::size_t>(MailStep::spamd)].buckets[10], 1u);
    const auto& forward = seen.steps[static_cast<std::size_t>(MailStep::forward)];
    // 400 seconds lies over every bound, so the step shows in count and in no bucket.
    EXPECT_EQ(forward.count, 1u);
    for (const auto bucket : forward.buckets) EXPECT_EQ(bucket, 0u);
    EXPECT_EQ(seen.steps[static_cast<std::size_t>(MailStep::bayes)].count, 0u);  // never run
}

TEST(SharedFigures, EachHourOfTheChartHasItsOwnMails) {
    SharedFigures figures;
    // count_mail is given no time; a mail goes to the hour last marked. Ten seconds past the hour
    // still marks the hour that began at some_hour.
    figures.mark_hours(some_hour + 10);
    figures.count_mail(mail("passed"));
    figures.count_mail(mail("captured", "clean"));
    figures.mark_hours(some_hour + seconds_per_hour);  // the next hour begins
    figures.count_mail(mail("captured", "spam"));
    const FigureSnapshot seen = figures.snapshot(some_hour + seconds_per_hour + 5);
    // The chart runs from oldest to newest, with the current hour last.
    const HourTotals& earlier = seen.last_hours[chart_hours - 2];
    const HourTotals& current = seen.last_hours[chart_hours - 1];
    EXPECT_EQ(earlier.start, some_hour);
    EXPECT_EQ(earlier.roads, (std::array<std::uint64_t, 4>{1, 1, 0, 0}));
    // Two mails came in this hour but only one verdict, because the passed mail carries none.
    EXPECT_EQ(earlier.verdicts, (std::array<std::uint64_t, 3>{1, 0, 0}));
    EXPECT_EQ(current.roads, (std::array<std::uint64_t, 4>{0, 1, 0, 0}));
    EXPECT_EQ(current.verdicts, (std::array<std::uint64_t, 3>{0, 0, 1}));
    EXPECT_EQ(seen.last_hours[0].roads, (std::array<std::uint64_t, 4>{}));  // before the start

    // A day and more later, the old hours have left the chart.
    figures.mark_hours(some_hour + 30 * seconds_per_hour);
    const FigureSnapshot later = figures.snapshot(some_hour + 30 * seconds_per_hour);
    for (const HourTotals& hour : later.last_hours) EXPECT_EQ(hour.roads, (std::array<std::uint64_t, 4>{}));
    // The totals do not expire with the chart: both captured mails are still in them.
    EXPECT_EQ(later.mails[1], 2u);
}

AuthenticationOutcome checked(AuthResult spf, std::vector<AuthResult> signatures, AuthResult dmarc) {
    AuthenticationOutcome outcome;
    outcome.checked = true;
    outcome.spf.result = spf;
    for (const AuthResult result : signatures) outcome.dkim.push_back(DkimOutcome{result, "b.test", "s1", -1, ""});
    outcome.dmarc.result = dmarc;
    return outcome;
}

// Both enum values serve as array indexes, so the order of the enumerators has to match the layout
// of the table.
std::uint64_t counted(const FigureSnapshot& seen, figure_names::AuthenticationMethod method, AuthResult result) {
    return seen.authentication[static_cast<std::size_t>(method)][static_cast<std::size_t>(result)];
}

// SPF and DMARC once per checked mail, DKIM once per signature and "none"
// once for an unsigned mail; a mail the checks did not run for counts nowhere.
TEST(SharedFigures, SenderChecksCountOncePerMailAndPerSignature) {
    using figure_names::AuthenticationMethod;
    SharedFigures figures;
    const AuthenticationOutcome signed_twice =
        checked(AuthResult::pass, {AuthResult::pass, AuthResult::fail}, AuthResult::pass);
    const AuthenticationOutcome unsigned_mail = checked(AuthResult::softfail, {}, AuthResult::fail);
    // All its results are kept and only checked is cleared, so the flag alone must keep this mail
    // out of the counts.
    AuthenticationOutcome not_checked_copy = signed_twice;
    not_checked_copy.checked = false;
    // The loop's braced list needs one pointer type. The address of the non-const copy would
    // differ in type from the other two, and the loop would not compile.
    const AuthenticationOutcome& not_checked = not_checked_copy;
    for (const AuthenticationOutcome* outcome : {&signed_twice, &unsigned_mail, &not_checked}) {
        MailTally tally = mail("captured", "clean");
        tally.authentication = outcome;
        figures.count_mail(tally);
    }
    figures.count_mail(mail("passed"));  // no outcome at all
    const FigureSnapshot seen = figures.snapshot(some_hour);
    EXPECT_EQ(counted(seen, AuthenticationMethod::spf, AuthResult::pass), 1u);
    EXPECT_EQ(counted(seen, AuthenticationMethod::spf, AuthResult::softfail), 1u);
    EXPECT_EQ(counted(seen, AuthenticationMethod::dkim, AuthResult::pass), 1u);
    EXPECT_EQ(counted(seen, AuthenticationMethod::dkim, AuthResult::fail), 1u);
    EXPECT_EQ(counted(seen, AuthenticationMethod::dkim, AuthResult::none), 1u);
    EXPECT_EQ(counted(seen, AuthenticationMethod::dmarc, AuthResult::pass), 1u);
    EXPECT_EQ(counted(seen, AuthenticationMethod::dmarc, AuthResult::fail), 1u);
    std::uint64_t total = 0;
    for (const auto& results : seen.authentication)
        for (const std::uint64_t count : results) total += count;
    // The mail with two signatures gives 1 + 2 + 1 and the unsigned one 1 + 1 + 1. A sum of 7 also
    // proves that no other cell was touched.
    EXPECT_EQ(total, 7u);
}

// Each method shows the results it can give, zero or not, and no other;
// the samples read back as tarnwick-stats reads them.
TEST(MetricsExposition, TheSenderChecksFamilyHasAPairPerResultAMethodGives) {
    SharedFigures figures;
    const AuthenticationOutcome outcome =
        checked(AuthResult::temperror, {AuthResult::policy, AuthResult::permerror}, AuthResult::fail);
    MailTally tally = mail("captured", "clean");
    tally.authentication = &outcome;
    figures.count_mail(tally);
    const std::string text = metrics_exposition(figures.snapshot(some_hour), DaemonFigures{0, 20, some_hour});
    const std::size_t family = text.find("# HELP tarnwick_authentication_total ");
    ASSERT_NE(family, std::string::npos);
    EXPECT_NE(text.find("\n# TYPE tarnwick_authentication_total counter\n", family), std::string::npos);
    std::vector<std::string> pairs;
    // The leading line feed ties the match to the start of a line, which leaves the HELP and TYPE
    // lines out. Searching on from at + 1 finds the next sample.
    for (std::size_t at = text.find("\ntarnwick_authentication_total{"); at != std::string::npos;
         at = text.find("\ntarnwick_authentication_total{", at + 1))
        pairs.push_back(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
    // Seven results each for spf and dkim and five for dmarc make 19 lines, although this one mail
    // raises only four of them above zero.
    EXPECT_EQ(pairs.size(), 7u + 7u + 5u);
    for (const char* line : {"tarnwick_authentication_total{method=\"spf\",result=\"temperror\"} 1",
                             "tarnwick_authentication_total{method=\"spf\",result=\"pass\"} 0",
                             "tarnwick_authentication_total{method=\"dkim\",result=\"policy\"} 1",
                             "tarnwick_authentication_total{method=\"dkim\",result=\"permerror\"} 1",
                             "tarnwick_authentication_total{method=\"dmarc\",result=\"fail\"} 1"})
        EXPECT_NE(std::find(pairs.begin(), pairs.end(), line), pairs.end()) << line;
    for (const char* absent : {"method=\"spf\",result=\"policy\"", "method=\"dkim\",result=\"softfail\"",
                               "method=\"dmarc\",result=\"neutral\"", "method=\"dmarc\",result=\"softfail\""})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    const MetricSamples samples = read_metric_samples(text);
    EXPECT_EQ(metric_value(samples, "tarnwick_authentication_total", {{"method", "dkim"}, {"result", "policy"}}), 1);
    EXPECT_EQ(metric_value(samples, "tarnwick_authentication_total", {{"method", "dmarc"}, {"result", "pass"}}), 0);
}

TEST(MetricsExposition, EveryFamilyIsDescribedBeforeItsSamplesAndHistogramsAreCumulative) {
    SharedFigures figures;
    MailTally tally = mail("captured", "clean");
    tally.figures.note_step(MailStep::delivery, std::chrono::milliseconds(3));
    tally.figures.note_step(MailStep::virus, std::chrono::milliseconds(30));
    figures.count_mail(tally);
    const std::string text = metrics_exposition(figures.snapshot(some_hour), DaemonFigures{3, 20, some_hour});
    std::string described;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the last line ends with a line feed";
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("# HELP ")) {
            described = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            EXPECT_TRUE(line.starts_with("# TYPE " + described + " ")) << line;
            continue;
        }
        // Only the beginning is compared, because histogram samples add an ending such as _bucket
        // or _sum to the family name.
        EXPECT_TRUE(line.starts_with(described)) << line;
    }
    // 3 ms is above 0.0025 s and within 0.005 s, so the count begins at 0.005 and stays 1 in the
    // wider buckets up to +Inf.
    EXPECT_NE(text.find("tarnwick_step_seconds_bucket{step=\"delivery\",le=\"0.0025\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("tarnwick_step_seconds_bucket{step=\"delivery\",le=\"0.005\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("tarnwick_step_seconds_bucket{step=\"delivery\",le=\"300\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("tarnwick_step_seconds_bucket{step=\"delivery\",le=\"+Inf\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("tarnwick_step_seconds_sum{step=\"virus\"} 0.030000\n"), std::string::npos);
    EXPECT_NE(text.find("tarnwick_sessions 3\n"), std::string::npos);
    EXPECT_NE(text.find("tarnwick_mails_total{road=\"captured\"} 1\n"), std::string::npos);
}

TEST(MetricsReading, TheExpositionReadsBackAndOddLinesAreSkipped) {
    SharedFigures figures;
    MailTally tally = mail("oversize");
    tally.figures.note_step(MailStep::delivery, std::chrono::milliseconds(3));
    figures.count_mail(tally);
    figures.count_tls_handshake(TlsLeg::server, false);
    const MetricSamples samples =
        read_metric_samples(metrics_exposition(figures.snapshot(some_hour), DaemonFigures{2, 20, some_hour}));
    EXPECT_EQ(metric_value(samples, "tarnwick_mails_total", {{"road", "oversize"}}), 1);
    EXPECT_EQ(metric_value(samples, "tarnwick_mails_total", {{"road", "passed"}}), 0);
    EXPECT_EQ(metric_value(samples, "tarnwick_tls_handshakes_total", {{"leg", "server"}, {"result", "failed"}}), 1);
    EXPECT_DOUBLE_EQ(metric_value(samples, "tarnwick_step_seconds_sum", {{"step", "delivery"}}), 0.003);
    EXPECT_EQ(metric_value(samples, "tarnwick_start_time_seconds"), static_cast<double>(some_hour));

    // Two of these nine lines hold a sample. Skipped are those with no value, an unclosed label,
    // an empty label name, a leading blank, a comment sign, no blank before the value, or a value
    // that is no number; the blank after e 7 does no harm.
    const MetricSamples odd = read_metric_samples(
        "a_total{x=\"1\"} 5\nno_value\nb{y=\"unclosed} 3\nc{=\"v\"} 1\n d 2\ne 7 \n# f 9\ng{z=\"q\"}4\nh nan-ish\n");
    EXPECT_EQ(odd.size(), 2u);  // a_total and e
    EXPECT_EQ(metric_value(odd, "a_total", {{"x", "1"}}), 5);
    EXPECT_EQ(metric_value(odd, "e"), 7);
}

}  // namespace
}  // namespace tarnwick
