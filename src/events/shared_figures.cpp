/*
 * Keeps the counters in memory shared between processes and takes readable snapshots of them. The
 * free functions at the end forward to the object set by use_shared_figures, whose count methods
 * add to atomics in the Table inside pages_. mark_hours stores the running totals as they stand
 * when an hour begins, and snapshot subtracts neighbouring marks to get the figures per hour. The
 * hourly chart therefore depends on mark_hours being called regularly, whereas the plain totals do
 * not.
 */
#include "events/shared_figures.hpp"

#include <atomic>
#include <new>

namespace tarnwick {

namespace {

using Count = std::atomic<std::uint64_t>;
// An atomic that is not lock-free may rely on a lock kept in one process's own memory, which would
// not hold off the others.
static_assert(Count::is_always_lock_free, "the figures are shared between processes");

// Not owned. While it is null the free count functions do nothing.
SharedFigures* own_figures = nullptr;

// Relaxed order is enough to lose no addition, but it sets no order between counters: a reader may
// see one of a mail's counts before another.
void add(Count& count, std::uint64_t amount = 1) { count.fetch_add(amount, std::memory_order_relaxed); }
std::uint64_t read(const Count& count) { return count.load(std::memory_order_relaxed); }

template <std::size_t size>
void copy(const std::array<Count, size>& from, std::array<std::uint64_t, size>& to) {
    for (std::size_t index = 0; index < size; ++index) to[index] = read(from[index]);
}

// Gives the first bucket whose bound is not below the time, so bounds are inclusive: with bounds
// of 0.1 and 0.5, a time of 500000 microseconds is 0.5 seconds and falls in bucket 1.
std::size_t bucket_of(std::int64_t microseconds) {
    const double seconds = static_cast<double>(microseconds) / 1e6;
    std::size_t bucket = 0;
    while (bucket < step_bucket_bounds.size() && seconds > step_bucket_bounds[bucket]) ++bucket;
    return bucket;  // step_bucket_bounds.size(): beyond the last bound, only in +Inf
}

std::size_t method_index(figure_names::AuthenticationMethod method) { return static_cast<std::size_t>(method); }
std::size_t result_index(AuthResult result) { return static_cast<std::size_t>(result); }

}  // namespace

// Holds only counters in arrays of fixed size, without pointers, so that it means the same in each
// process that has the pages.
struct SharedFigures::Table {
    struct Step {
        // Each observation is in one bucket at most, the buckets not being cumulative; one beyond
        // the last bound is only in count and the sum.
        std::array<Count, step_bucket_bounds.size()> buckets;
        Count count;
        Count sum_microseconds;
    };
    // The running totals behind the chart as they stood when an hour began.
    struct HourMark {
        Count hour;  // hours since the epoch, plus one; 0 for none
        std::array<Count, figure_names::roads.size()> roads;
        std::array<Count, figure_names::verdicts.size()> verdicts;
    };
    std::array<Count, figure_names::connection_results.size()> connections;
    std::array<Count, figure_names::roads.size()> mails;
    std::array<Count, figure_names::verdicts.size()> verdicts;
    std::array<Count, figure_names::actions.size()> actions;
    std::array<Count, scanner_count> scan_failures;
    std::array<Step, mail_step_count> steps;
    std::array<std::array<Count, 2>, 2> tls;
    std::array<std::array<Count, figure_names::authentication_results.size()>,
               figure_names::authentication_methods.size()>
        authentication;
    std::array<std::array<Count, figure_names::block_list_results.size()>, limits::block_lists> block_lists;
    Count block_list_refusals;
    // One more than the chart shows: the hour before its first still gives that hour's start.
    std::array<HourMark, chart_hours + 1> marks;
    Count last_marked;  // hours since the epoch, plus one; 0 before the first mark
    std::array<Count, figure_names::rates.size()> rate_refusals;

    // The marks form a ring: an hour's place is its number modulo the size, so as many consecutive
    // hours as there are places never collide. A place may still hold an older hour, so readers
    // have to compare its hour field first.
    HourMark& mark_of(std::uint64_t hour) { return marks[hour % marks.size()]; }
    const HourMark& mark_of(std::uint64_t hour) const { return marks[hour % marks.size()]; }
};

// Without shared memory the sessions' counts stay in the sessions: the
// figures then show the daemon's own counts only.
SharedFigures::SharedFigures() : pages_(sizeof(Table)) { table_ = new (pages_.data()) Table{}; }

// The table was built by placement new inside pages_, so its destructor has to be called by hand,
// before the member pages_ goes.
SharedFigures::~SharedFigures() { table_->~Table(); }

void SharedFigures::count_connection(ConnectionResult result) {
    add(table_->connections[static_cast<std::size_t>(result)]);
}

// Adds one finished mail to all the counters it touches; calling it twice for a mail counts it
// twice. Road, verdict and actions come as names, and index_of gives the list's size for an
// unknown one, which the bounds checks then skip.
void SharedFigures::count_mail(const MailTally& mail) {
    const std::size_t road = figure_names::index_of(figure_names::roads, mail.road);
    if (road < table_->mails.size()) add(table_->mails[road]);
    if (mail.verdict) {
        const std::size_t verdict = figure_names::index_of(figure_names::verdicts, *mail.verdict);
        if (verdict < table_->verdicts.size()) add(table_->verdicts[verdict]);
    }
    for (const auto& action : mail.actions) {
        const std::size_t index = figure_names::index_of(figure_names::actions, action);
        if (index < table_->actions.size()) add(table_->actions[index]);
    }
    for (std::size_t scanner = 0; scanner < scanner_count; ++scanner)
        if (mail.figures.failed_scanners[scanner]) add(table_->scan_failures[scanner]);
    for (std::size_t step = 0; step < mail_step_count; ++step) {
        const std::int64_t microseconds = mail.figures.step_microseconds[step];
        // A step that did not run adds nothing at all; counting it as 0 would pull the step's
        // average down.
        if (microseconds == MailFigures::not_run) continue;
        Table::Step& figures = table_->steps[step];
        const std::size_t bucket = bucket_of(microseconds);
        // Past the last bound there is no bucket to add to, but the sum and the count below still
        // include the time.
        if (bucket < figures.buckets.size()) add(figures.buckets[bucket]);
        add(figures.sum_microseconds, static_cast<std::uint64_t>(microseconds));
        add(figures.count);
    }
    if (mail.authentication && mail.authentication->checked) count_authentication(*mail.authentication);
}

void SharedFigures::count_authentication(const AuthenticationOutcome& outcome) {
    using figure_names::AuthenticationMethod;
    auto count = [this](AuthenticationMethod method, AuthResult result) {
        auto& results = table_->authentication[method_index(method)];
        if (result_index(result) < results.size()) add(results[result_index(result)]);
    };
    count(AuthenticationMethod::spf, outcome.spf.result);
    // An unsigned mail counts as one none, while a mail with three signatures adds three results,
    // so the DKIM counts need not add up to the number of mails.
    if (outcome.dkim.empty()) count(AuthenticationMethod::dkim, AuthResult::none);
    for (const DkimOutcome& signature : outcome.dkim) count(AuthenticationMethod::dkim, signature.result);
    count(AuthenticationMethod::dmarc, outcome.dmarc.result);
}

void SharedFigures::count_tls_handshake(TlsLeg leg, bool ok) {
    // Index 0 is "ok" and 1 is "failed", as in figure_names::tls_results.
    add(table_->tls[static_cast<std::size_t>(leg)][ok ? 0 : 1]);
}

// A list or result beyond the table is ignored, so more lists than limits::block_lists lose only
// their counts.
void SharedFigures::count_block_list(std::size_t list, std::size_t result) {
    if (list < table_->block_lists.size() && result < table_->block_lists[list].size())
        add(table_->block_lists[list][result]);
}

void SharedFigures::count_block_list_refusal() { add(table_->block_list_refusals); }
void SharedFigures::count_rate_refusal(RateLimit rate) { add(table_->rate_refusals[static_cast<std::size_t>(rate)]); }

// Records the totals at the start of each hour not yet marked. The first call in an hour does the
// work and later ones return at once, as they do when the clock has gone back. Mails counted
// between the full hour and that first call fall into the earlier hour.
void SharedFigures::mark_hours(std::time_t now) {
    const auto hour = static_cast<std::uint64_t>(now / seconds_per_hour) + 1;
    const std::uint64_t last = read(table_->last_marked);
    if (last >= hour) return;
    // Each hour not yet marked starts where the totals stand now: the mails
    // since the last mark belong to the hour that mark began.
    const std::uint64_t span = table_->marks.size();
    // With a span of 25, last at 97 and hour at 100, the hours 98 to 100 are marked with equal
    // totals, so 98 and 99 show no mails. With no mark yet, or a gap wider than the ring, only 76
    // to 100 are marked, since older ones would just be overwritten.
    const std::uint64_t first = (last == 0 || hour - last > span) ? hour - span + 1 : last + 1;
    for (std::uint64_t marked = first; marked <= hour; ++marked) {
        Table::HourMark& mark = table_->mark_of(marked);
        for (std::size_t road = 0; road < mark.roads.size(); ++road) mark.roads[road].store(read(table_->mails[road]));
        for (std::size_t verdict = 0; verdict < mark.verdicts.size(); ++verdict)
            mark.verdicts[verdict].store(read(table_->verdicts[verdict]));
        mark.hour.store(marked);
    }
    table_->last_marked.store(hour);
}

// Reads the counters one after another while others may be adding, so the copy is not of a single
// instant. It makes no marks itself: the current hour has figures only if mark_hours has run in
// it.
FigureSnapshot SharedFigures::snapshot(std::time_t now) const {
    FigureSnapshot figures;
    copy(table_->connections, figures.connections);
    copy(table_->rate_refusals, figures.rate_refusals);
    copy(table_->mails, figures.mails);
    copy(table_->verdicts, figures.verdicts);
    copy(table_->actions, figures.actions);
    copy(table_->scan_failures, figures.scan_failures);
    for (std::size_t step = 0; step < mail_step_count; ++step) {
        copy(table_->steps[step].buckets, figures.steps[step].buckets);
        figures.steps[step].count = read(table_->steps[step].count);
        figures.steps[step].sum_microseconds = read(table_->steps[step].sum_microseconds);
    }
    for (std::size_t leg = 0; leg < 2; ++leg) copy(table_->tls[leg], figures.tls[leg]);
    for (std::size_t method = 0; method < figures.authentication.size(); ++method)
        copy(table_->authentication[method], figures.authentication[method]);
    for (std::size_t list = 0; list < figures.block_lists.size(); ++list)
        copy(table_->block_lists[list], figures.block_lists[list]);
    figures.block_list_refusals = read(table_->block_list_refusals);

    const auto current = static_cast<std::uint64_t>(now / seconds_per_hour) + 1;
    for (int slot = 0; slot < chart_hours; ++slot) {
        // Slot 0 is the oldest hour and the last slot the current one: with 24 slots and current
        // at 100, they run from 77 to 100.
        const std::uint64_t hour = current - static_cast<std::uint64_t>(chart_hours - 1 - slot);
        HourTotals& totals = figures.last_hours[static_cast<std::size_t>(slot)];
        // Hour numbers are one too high, to keep 0 free for "none"; the one is taken off again
        // here.
        totals.start = static_cast<std::time_t>(hour - 1) * seconds_per_hour;
        const Table::HourMark& begin = table_->mark_of(hour);
        if (read(begin.hour) != hour) continue;  // before the daemon started
        const bool is_current = hour == current;
        // A past hour ends where the next begins: roads at 40 in its mark and at 55 in the next
        // give 15 mails. The current hour has no next mark yet and ends at the totals copied
        // above.
        const Table::HourMark& end = table_->mark_of(hour + 1);
        if (!is_current && read(end.hour) != hour + 1) continue;
        for (std::size_t road = 0; road < totals.roads.size(); ++road)
            totals.roads[road] = (is_current ? figures.mails[road] : read(end.roads[road])) - read(begin.roads[road]);
        for (std::size_t verdict = 0; verdict < totals.verdicts.size(); ++verdict)
            totals.verdicts[verdict] =
                (is_current ? figures.verdicts[verdict] : read(end.verdicts[verdict])) - read(begin.verdicts[verdict]);
    }
    return figures;
}

// The object must outlive its use here, since only the pointer is kept; passing null turns
// counting off again.
void use_shared_figures(SharedFigures* figures) { own_figures = figures; }

void count_connection(ConnectionResult result) {
    if (own_figures) own_figures->count_connection(result);
}

void count_mail(const MailTally& mail) {
    if (own_figures) own_figures->count_mail(mail);
}

void count_tls_handshake(TlsLeg leg, bool ok) {
    if (own_figures) own_figures->count_tls_handshake(leg, ok);
}

void count_block_list(std::size_t list, std::size_t result) {
    if (own_figures) own_figures->count_block_list(list, result);
}

void count_block_list_refusal() {
    if (own_figures) own_figures->count_block_list_refusal();
}

void count_rate_refusal(RateLimit rate) {
    if (own_figures) own_figures->count_rate_refusal(rate);
}

}  // namespace tarnwick
