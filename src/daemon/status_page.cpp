#include "daemon/status_page.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <string_view>

#include "events/figure_names.hpp"
#include "policy/authentication_outcome.hpp"

namespace tarnwick {

namespace {

struct Series {
    std::string_view words;
    std::string_view colour;
};

constexpr std::array<Series, figure_names::roads.size()> road_series = {{
    {"passed through", "#4c78a8"},
    {"captured and scanned", "#54a24b"},
    {"too large to scan", "#f58518"},
    {"from another gateway", "#9d755d"},
}};
constexpr std::array<Series, figure_names::verdicts.size()> verdict_series = {{
    {"clean", "#54a24b"},
    {"virus", "#e45756"},
    {"spam", "#eeca3b"},
}};
constexpr std::array<std::string_view, figure_names::actions.size()> action_words = {
    "delivered", "tagged", "replaced by a notice", "quarantined", "forwarded", "dropped", "deferred", "refused"};
constexpr std::array<std::string_view, scanner_count> scanner_words = {
    "virus scanner (clamd)", "spamd", "Bayes (bogofilter)", "checksum clearinghouse", "sender call-back"};
constexpr std::array<std::string_view, figure_names::connection_results.size()> connection_words = {
    "served", "refused: every place taken", "refused: would loop", "with a recipient refused relaying",
    "refused: the client's share of the places taken",
    "refused: connection rate"};

constexpr std::string_view style = R"(
:root{color-scheme:light dark;--fg:#1b1f24;--bg:#f6f7f9;--card:#fff;--muted:#5b6470;--line:#d8dce2;--bad:#c62828}
@media (prefers-color-scheme:dark){:root{--fg:#e8eaed;--bg:#15181c;--card:#1f2328;--muted:#9aa3ad;--line:#3a4048;--bad:#ef6b6b}}
*{box-sizing:border-box}body{margin:0;font:16px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--fg);background:var(--bg)}
main{max-width:1100px;margin:0 auto;padding:16px}h1{font-size:1.5rem;margin:0}h2{font-size:1rem;margin:0 0 8px;color:var(--muted);font-weight:600}
.sub{color:var(--muted);margin:4px 0 16px}.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(230px,1fr));gap:12px}
.card,.wide{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:14px}.wide{margin-top:12px}
.big{font-size:2rem;font-weight:700;margin:0 0 6px}.big small{font-size:1rem;font-weight:400;color:var(--muted)}
dl{display:grid;grid-template-columns:1fr auto;gap:2px 12px;margin:0}dt{color:var(--muted)}dd{margin:0;text-align:right;font-variant-numeric:tabular-nums}
.alert{background:var(--bad);color:#fff;border-radius:10px;padding:10px 14px;margin-bottom:12px;font-weight:600}.bad{color:var(--bad);font-weight:700}
svg{width:100%;height:auto;display:block}svg text{fill:var(--muted);font-size:11px}svg .grid{stroke:var(--line)}
.legend{display:flex;flex-wrap:wrap;gap:6px 16px;margin-top:6px;font-size:.9rem}.legend span::before{content:"";display:inline-block;width:.8em;height:.8em;margin-right:5px;border-radius:2px;background:var(--c)}
table{width:100%;border-collapse:collapse;font-variant-numeric:tabular-nums}th,td{padding:4px 6px;border-bottom:1px solid var(--line);text-align:right}th:first-child,td:first-child{text-align:left}
)";

std::string number(std::uint64_t value) { return std::to_string(value); }

std::string utc_text(std::time_t when, const char* format) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

std::string duration_text(std::time_t seconds) {
    const long days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
    if (days > 0) return std::to_string(days) + " d " + std::to_string(hours) + " h";
    if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    return std::to_string(minutes) + " min";
}

template <std::size_t size>
std::string list(const std::array<std::string_view, size>& words, const std::array<std::uint64_t, size>& values,
                 bool mark_nonzero = false) {
    std::string out = "<dl>";
    for (std::size_t index = 0; index < size; ++index) {
        const bool bad = mark_nonzero && values[index] > 0;
        out += "<dt>" + std::string(words[index]) + "</dt><dd" + (bad ? " class=\"bad\"" : "") + ">" +
               number(values[index]) + "</dd>";
    }
    return out + "</dl>";
}

template <std::size_t size>
std::array<std::string_view, size> words_of(const std::array<Series, size>& series) {
    std::array<std::string_view, size> words{};
    for (std::size_t index = 0; index < size; ++index) words[index] = series[index].words;
    return words;
}

std::string card(std::string_view title, std::uint64_t total, const std::string& body) {
    return "<div class=\"card\"><h2>" + std::string(title) + "</h2><p class=\"big\">" + number(total) + "</p>" +
           body + "</div>";
}

template <std::size_t size>
std::uint64_t sum(const std::array<std::uint64_t, size>& values) {
    return std::accumulate(values.begin(), values.end(), std::uint64_t{0});
}

// A round top for the chart's scale: 1, 2 or 5 times a power of ten.
std::uint64_t scale_top(std::uint64_t largest) {
    std::uint64_t step = 1;
    for (;;) {
        for (const std::uint64_t factor : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{5}})
            if (largest <= step * factor) return step * factor;
        step *= 10;
    }
}

// Stacked bars, one per hour, oldest left.
template <std::size_t size>
std::string hour_chart(const std::array<HourTotals, chart_hours>& hours, const std::array<Series, size>& series,
                       std::array<std::uint64_t, size> HourTotals::*values, std::string_view title) {
    constexpr double width = 720, height = 220, left = 36, right = 6, top = 8, bottom = 22;
    constexpr double plot_height = height - top - bottom;
    const double slot = (width - left - right) / chart_hours;
    std::uint64_t largest = 0;
    for (const HourTotals& hour : hours) largest = std::max(largest, sum(hour.*values));
    const std::uint64_t scale = scale_top(std::max<std::uint64_t>(largest, 1));
    char piece[256];
    std::string svg = "<svg viewBox=\"0 0 720 220\" role=\"img\" aria-label=\"" + std::string(title) + "\">";
    for (const std::uint64_t mark : {std::uint64_t{0}, scale / 2, scale}) {
        const double y = top + plot_height - plot_height * static_cast<double>(mark) / static_cast<double>(scale);
        std::snprintf(piece, sizeof piece,
                      "<line class=\"grid\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>"
                      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%llu</text>",
                      left, width - right, y, y, left - 4, y + 4, static_cast<unsigned long long>(mark));
        svg += piece;
    }
    for (std::size_t index = 0; index < hours.size(); ++index) {
        const HourTotals& hour = hours[index];
        const double x = left + slot * static_cast<double>(index);
        std::string tip = utc_text(hour.start, "%H:00 UTC");
        double base = top + plot_height;
        for (std::size_t part = 0; part < size; ++part) {
            const std::uint64_t value = (hour.*values)[part];
            tip += ", " + std::string(series[part].words) + " " + number(value);
            if (value == 0) continue;
            const double bar = plot_height * static_cast<double>(value) / static_cast<double>(scale);
            base -= bar;
            std::snprintf(piece, sizeof piece,
                          "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>", x + 1, base,
                          slot - 2, bar, std::string(series[part].colour).c_str());
            svg += piece;
        }
        std::snprintf(piece, sizeof piece, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"transparent\">",
                      x, top, slot, plot_height);
        svg += piece;
        svg += "<title>" + tip + "</title></rect>";
        if (index % 3 == 0 || index + 1 == hours.size()) {
            std::snprintf(piece, sizeof piece, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>",
                          x + slot / 2, height - 6, utc_text(hour.start, "%H").c_str());
            svg += piece;
        }
    }
    svg += "</svg><div class=\"legend\">";
    for (const Series& entry : series)
        svg += "<span style=\"--c:" + std::string(entry.colour) + "\">" + std::string(entry.words) + "</span>";
    return svg + "</div>";
}

std::string step_table(const FigureSnapshot& figures) {
    std::string table = "<table><tr><th>step</th><th>times</th><th>mean</th><th>within 1 s</th></tr>";
    const std::size_t one_second = static_cast<std::size_t>(
        std::find(step_bucket_bounds.begin(), step_bucket_bounds.end(), 1.0) - step_bucket_bounds.begin());
    for (std::size_t step = 0; step < mail_step_count; ++step) {
        const StepHistogram& histogram = figures.steps[step];
        char mean[32] = "-", within[32] = "-";
        if (histogram.count > 0) {
            std::snprintf(mean, sizeof mean, "%.3f s",
                          static_cast<double>(histogram.sum_microseconds) / 1e6 / static_cast<double>(histogram.count));
            std::uint64_t fast = 0;
            for (std::size_t bucket = 0; bucket <= one_second; ++bucket) fast += histogram.buckets[bucket];
            std::snprintf(within, sizeof within, "%.0f %%",
                          100.0 * static_cast<double>(fast) / static_cast<double>(histogram.count));
        }
        table += "<tr><td>" + std::string(figure_names::steps[step]) + "</td><td>" + number(histogram.count) +
                 "</td><td>" + mean + "</td><td>" + within + "</td></tr>";
    }
    return table + "</table>";
}

std::string alerts(const FigureSnapshot& figures, const DaemonFigures& daemon) {
    std::string out;
    const std::uint64_t failures = sum(figures.scan_failures);
    if (failures > 0)
        out += "<div class=\"alert\">" + number(failures) +
               " scans failed since the start: those mails went on unscanned by that scanner or were deferred.</div>";
    if (daemon.sessions >= daemon.session_limit)
        out += "<div class=\"alert\">Every place is taken: new clients are refused until a session ends.</div>";
    return out;
}

std::string tls_list(const FigureSnapshot& figures) {
    const std::array<std::string_view, 4> words = {"with clients", "with clients, failed", "with servers",
                                                   "with servers, failed"};
    const std::array<std::uint64_t, 4> values = {figures.tls[0][0], figures.tls[0][1], figures.tls[1][0],
                                                 figures.tls[1][1]};
    return list(words, values);
}

// Pass, fail and the rest, per method; the big number is the mails checked
// (each has one SPF result), DKIM counts signatures.
std::string sender_checks_card(const FigureSnapshot& figures) {
    constexpr std::array<std::string_view, figure_names::authentication_methods.size()> method_words = {
        "SPF", "DKIM", "DMARC"};
    const auto pass = static_cast<std::size_t>(AuthResult::pass);
    const auto fail = static_cast<std::size_t>(AuthResult::fail);
    std::string table = "<table><tr><th></th><th>pass</th><th>fail</th><th>other</th></tr>";
    for (std::size_t method = 0; method < method_words.size(); ++method) {
        const auto& results = figures.authentication[method];
        const std::uint64_t other = sum(results) - results[pass] - results[fail];
        table += "<tr><td>" + std::string(method_words[method]) + "</td><td>" + number(results[pass]) +
                 "</td><td>" + number(results[fail]) + "</td><td>" + number(other) + "</td></tr>";
    }
    const auto spf = static_cast<std::size_t>(figure_names::AuthenticationMethod::spf);
    return card("Sender checks", sum(figures.authentication[spf]),
                table + "</table><p class=\"sub\">DKIM counts each signature.</p>");
}

}  // namespace

std::string status_page(const FigureSnapshot& figures, const DaemonFigures& daemon, std::time_t now) {
    std::string page = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                       "<meta http-equiv=\"refresh\" content=\"60\"><title>Tarnwick status</title><style>";
    page += style;
    page += "</style></head><body><main><h1>Tarnwick</h1><p class=\"sub\">Running for " +
            duration_text(now - daemon.start_time) + " (since " +
            utc_text(daemon.start_time, "%Y-%m-%d %H:%M UTC") + ") &middot; as of " +
            utc_text(now, "%Y-%m-%d %H:%M:%S UTC") + "</p>";
    page += alerts(figures, daemon);
    page += "<div class=\"cards\">";
    page += "<div class=\"card\"><h2>Sessions now</h2><p class=\"big\">" + std::to_string(daemon.sessions) +
            " <small>of " + std::to_string(daemon.session_limit) + " places</small></p><meter min=\"0\" max=\"" +
            std::to_string(daemon.session_limit) + "\" value=\"" + std::to_string(daemon.sessions) +
            "\" style=\"width:100%\"></meter></div>";
    page += card("Mails", sum(figures.mails), list(words_of(road_series), figures.mails));
    page += card("Verdicts", sum(figures.verdicts), list(words_of(verdict_series), figures.verdicts));
    page += card("What became of them", sum(figures.actions), list(action_words, figures.actions));
    page += card("Scans failed", sum(figures.scan_failures), list(scanner_words, figures.scan_failures, true));
    const auto connections = [&figures](ConnectionResult result) {
        return figures.connections[static_cast<std::size_t>(result)];
    };
    page += card("Connections",
                 connections(ConnectionResult::served) + connections(ConnectionResult::refused_limit) +
                     connections(ConnectionResult::refused_share) + connections(ConnectionResult::refused_rate),
                    list(connection_words, figures.connections));
    page += card("TLS handshakes", figures.tls[0][0] + figures.tls[0][1] + figures.tls[1][0] + figures.tls[1][1],
                    tls_list(figures));
    page += sender_checks_card(figures);
    page += "</div>";
    page += "<section class=\"wide\"><h2>Mails per hour, last 24 hours (UTC), by road</h2>" +
            hour_chart(figures.last_hours, road_series, &HourTotals::roads, "mails per hour by road") + "</section>";
    page += "<section class=\"wide\"><h2>Verdicts per hour, last 24 hours (UTC)</h2>" +
            hour_chart(figures.last_hours, verdict_series, &HourTotals::verdicts, "verdicts per hour") + "</section>";
    page += "<section class=\"wide\"><h2>How long the steps take</h2>" + step_table(figures) + "</section>";
    page += "</main></body></html>\n";
    return page;
}

}  // namespace tarnwick
