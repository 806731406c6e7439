// tarnwick-quarantine: the operator's view of the quarantine. Lists the held
// mails with their envelopes, shows one, releases one to its recipients (exit
// 0 only when the server accepted it at its end of data), deletes one, and
// expires old days. Reads the fixed paths of the appliance.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <strings.h>
#include <string>
#include <vector>

#include "common/paths.hpp"
#include "disposition/quarantine_digest.hpp"
#include "disposition/quarantine_record.hpp"
#include "disposition/quarantine_release.hpp"
#include "disposition/store.hpp"
#include "events/mail_log.hpp"
#include "net/line_io.hpp"
#include "net/tls.hpp"
#include "platform/deadline.hpp"
#include "policy/policy_loader.hpp"
#include "scan/bayes.hpp"
#include "trace/trace_log.hpp"
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tarnwick::QuarantineRecord;

constexpr int usage_status = 2;
constexpr int failure_status = 1;
constexpr int default_expire_days = 30;
constexpr int seconds_per_day = 86400;

constexpr const char* usage =
    "usage: tarnwick-quarantine COMMAND [OPTIONS]\n"
    "\n"
    "The mails the proxy held: copies in /mailInfo/spool/MailScanner/quarantine/DAY/KIND/NAME,\n"
    "their envelopes beside them in .../quarantine-records/DAY/KIND/NAME. A mail's id is\n"
    "DAY/KIND/NAME, as the mail log names it. Copies are kept until deleted or expired.\n"
    "\n"
    "  list [--json] [--kind virus|spam] [--recipient ADDR] [--since YYYYMMDD]\n"
    "                        one line per held mail: id, day, kind, sender, recipients,\n"
    "                        subject, verdict, released or not\n"
    "  show ID               the envelope and the mail's header\n"
    "  release ID [--to ADDR] [--force]\n"
    "                        delivers the mail as the client sent it, from its sender, to\n"
    "                        its recipients (or ADDR) through their domain's server of\n"
    "                        smtp_relay_domain, else the domain's mail exchangers; exit 0\n"
    "                        only when every server accepted it; a mail already released\n"
    "                        is refused without --force; every release is recorded\n"
    "  learn-ham ID, learn-spam ID\n"
    "                        trains bogofilter's word list in /database on the copy as\n"
    "                        good mail or as spam, and keeps a training copy\n"
    "  digest                mails every recipient the list of its own held mails that no\n"
    "                        digest has listed yet, from the address in /etc/tarnwick/digest\n"
    "                        (first word; without it no digest is sent)\n"
    "  delete ID             removes the copy and its envelope\n"
    "  expire [--days N]     removes the days older than N days (30)\n"
    "  --help                this text\n";

int fail(const std::string& text) {
    std::fprintf(stderr, "tarnwick-quarantine: %s\n", text.c_str());
    return failure_status;
}

std::string records_root() { return tarnwick::paths::quarantine_records_root; }
std::string copy_path(const std::string& id) { return std::string(tarnwick::paths::quarantine_root) + "/" + id; }

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename();
        if (!name.empty() && name[0] != '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<QuarantineRecord> all_records() {
    std::vector<QuarantineRecord> records;
    for (const auto& day : entries(records_root()))
        for (const auto& kind : entries(fs::path(records_root()) / day))
            for (const auto& name : entries(fs::path(records_root()) / day / kind))
                if (auto record = tarnwick::read_quarantine_record(records_root(), day + "/" + kind + "/" + name))
                    records.push_back(std::move(*record));
    return records;
}

std::string json_text(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < ' ' || byte >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string json_line(const QuarantineRecord& record) {
    std::vector<std::string> recipients;
    for (const auto& recipient : record.recipients) recipients.push_back(json_text(recipient));
    std::string released = "false";
    for (const auto& release : record.releases)
        if (release.accepted)
            released = "{\"when\":" + json_text(release.when) + ",\"to\":" + json_text(release.to) +
                       ",\"reply\":" + json_text(release.reply) + "}";
    return "{\"id\":" + json_text(record.id) + ",\"kind\":" + json_text(record.kind) + ",\"date\":" +
           json_text(record.date) + ",\"sender\":" + json_text(record.sender) + ",\"recipients\":[" +
           joined(recipients, ",") + "],\"client\":" + json_text(record.client) + ",\"subject\":" +
           json_text(record.subject) + ",\"verdict\":" + json_text(record.verdict) + ",\"released\":" + released + "}";
}

std::string text_line(const QuarantineRecord& record) {
    const auto shown = [](const std::string& value) { return tarnwick::escape_record_value(value); };
    return record.id + "\t" + record.date + "\t" + record.kind + "\t" + shown(record.sender) + "\t" +
           shown(joined(record.recipients, ",")) + "\t" + shown(record.subject) + "\t" + shown(record.verdict) + "\t" +
           (record.released() ? "released" : "held");
}

bool has_recipient(const QuarantineRecord& record, const std::string& address) {
    for (const auto& recipient : record.recipients)
        if (strcasecmp(recipient.c_str(), address.c_str()) == 0) return true;
    return false;
}

// Options of the form --name VALUE or --flag, from position 2 on.
struct Options {
    std::vector<std::string> words;
    std::string value(const std::string& name, const std::string& otherwise = "") const {
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == name) return words[i + 1];
        return otherwise;
    }
    bool flag(const std::string& name) const { return std::find(words.begin(), words.end(), name) != words.end(); }
};

int list(const Options& options) {
    const std::string kind = options.value("--kind"), recipient = options.value("--recipient"),
                      since = options.value("--since");
    for (const auto& record : all_records()) {
        if ((!kind.empty() && record.kind != kind) || (!recipient.empty() && !has_recipient(record, recipient)) ||
            (!since.empty() && record.date < since))
            continue;
        std::printf("%s\n", (options.flag("--json") ? json_line(record) : text_line(record)).c_str());
    }
    return 0;
}

std::optional<QuarantineRecord> record_of(const std::string& id, int& status) {
    if (!tarnwick::record_path(records_root(), id)) {
        status = fail("not a mail's id (DAY/KIND/NAME): " + id);
        return std::nullopt;
    }
    auto record = tarnwick::read_quarantine_record(records_root(), id);
    if (!record) status = fail("no envelope " + records_root() + "/" + id);
    return record;
}

int show(const std::string& id) {
    int status = 0;
    const auto record = record_of(id, status);
    if (!record) return status;
    std::fputs(tarnwick::format_quarantine_record(*record).c_str(), stdout);
    std::ifstream copy(copy_path(id), std::ios::binary);
    if (!copy) return fail("no copy " + copy_path(id));
    std::printf("\n");
    for (std::string line; std::getline(copy, line) && !line.empty();) std::printf("%s\n", line.c_str());
    return 0;
}

// The release in the mail log, beside the mails: road=released.
void log_release(const QuarantineRecord& record, const std::vector<std::string>& recipients,
                 const tarnwick::ReleaseOutcome& outcome, tarnwick::platform::Clock::time_point started) {
    tarnwick::MailLogRecord entry;
    entry.session = static_cast<long>(getpid());
    entry.client = record.client;
    entry.server = record.server.empty() ? "-" : record.server + ":25";
    entry.from = record.sender;
    entry.to = recipients;
    std::error_code error;
    entry.size = fs::file_size(copy_path(record.id), error);
    entry.road = "released";
    entry.virus = record.kind == "virus" ? record.verdict : "off";
    entry.spam = record.kind == "spam" ? record.verdict : "off";
    const std::string& reply = outcome.reply;
    entry.actions = {outcome.accepted ? "delivered" : tarnwick::reply_begins_with(reply, "5") ? "refused" : "deferred"};
    entry.quarantine = record.id;
    entry.reply = reply;
    entry.tls = tarnwick::tls_server_leg_on() ? "server" : "none";
    entry.ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     tarnwick::platform::Clock::now() - started).count());
    tarnwick::write_mail_log(entry);
}

int release(const std::string& id, const Options& options) {
    int status = 0;
    auto record = record_of(id, status);
    if (!record) return status;
    if (record->released() && !options.flag("--force")) return fail(id + " was released already (--force sends it again)");
    if (!fs::exists(copy_path(id))) return fail("no copy " + copy_path(id));
    const std::string to = options.value("--to");
    const std::vector<std::string> recipients = to.empty() ? record->recipients : std::vector<std::string>{to};
    tarnwick::SessionPolicy policy;
    tarnwick::load_policy(policy);
    (void)tarnwick::load_tls_settings();
    const auto started = tarnwick::platform::Clock::now();
    const tarnwick::ReleaseOutcome outcome = tarnwick::release_copy(copy_path(id), *record, recipients,
                                                                    policy.relay_domains);
    tarnwick::open_trace_log();
    log_release(*record, recipients, outcome, started);
    record->releases.push_back({tarnwick::record_time_now(), joined(recipients, ","), outcome.reply, outcome.accepted});
    if (!tarnwick::write_quarantine_record(records_root(), *record)) std::fprintf(stderr, "tarnwick-quarantine: the release could not be recorded in %s/%s\n", records_root().c_str(), id.c_str());
    if (!outcome.accepted) return fail("release of " + id + " refused: " + outcome.reply);
    std::printf("%s released to %s\n", id.c_str(), joined(recipients, ",").c_str());
    return 0;
}

int learn(const std::string& id, bool spam) {
    int status = 0;
    const auto record = record_of(id, status);
    if (!record) return status;
    if (!fs::exists(copy_path(id))) return fail("no copy " + copy_path(id));
    if (!tarnwick::train_bayes(copy_path(id).c_str(), spam))
        return fail(std::string("bogofilter could not learn ") + id + " in " + tarnwick::paths::bayes_dir);
    const std::string name = id.substr(id.rfind('/') + 1);
    tarnwick::store_training(copy_path(id), record->date, name, spam);
    std::printf("%s learnt as %s\n", id.c_str(), spam ? "spam" : "ham");
    return 0;
}

std::string first_word_of(const char* path) {
    std::ifstream file(path);
    std::string word;
    file >> word;
    return word;
}

std::string mail_date_now() { return tarnwick::utc_now("%a, %d %b %Y %H:%M:%S +0000"); }

// The digest's text in a file of the spool's form, for the delivery client.
std::string digest_file(const std::string& text) {
    char path[] = "/tmp/tarnwick-digest.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (whole) return path;
    unlink(path);
    return {};
}

bool send_digest(const std::string& postmaster, const std::string& recipient, std::vector<QuarantineRecord>& held,
                 const std::vector<tarnwick::RelayDomain>& relay_domains) {
    const std::string path = digest_file(tarnwick::compose_digest(postmaster, recipient, held, mail_date_now()));
    if (path.empty()) return fail("cannot write the digest for " + recipient + " in /tmp") == 0;
    QuarantineRecord from;
    from.sender = postmaster;
    const tarnwick::ReleaseOutcome outcome = tarnwick::release_copy(path, from, {recipient}, relay_domains);
    unlink(path.c_str());
    if (!outcome.accepted) return fail("digest to " + recipient + " refused: " + outcome.reply) == 0;
    for (auto& record : held) {
        record.digested.push_back(recipient);
        if (!tarnwick::write_quarantine_record(records_root(), record))
            std::fprintf(stderr, "tarnwick-quarantine: the digest could not be recorded in %s/%s\n",
                         records_root().c_str(), record.id.c_str());
    }
    std::printf("digest to %s: %zu held mails\n", recipient.c_str(), held.size());
    return true;
}

int digest() {
    const std::string postmaster = first_word_of(tarnwick::paths::digest_setting);
    if (postmaster.empty())
        return fail(std::string("no digest sent: ") + tarnwick::paths::digest_setting + " names no sender address");
    std::vector<QuarantineRecord> records = all_records();
    std::vector<std::string> recipients;
    for (const auto& record : records)
        for (const auto& recipient : record.recipients)
            if (!record.released() && !record.digested_for(recipient) &&
                std::find(recipients.begin(), recipients.end(), recipient) == recipients.end())
                recipients.push_back(recipient);
    tarnwick::SessionPolicy policy;
    tarnwick::load_policy(policy);
    (void)tarnwick::load_tls_settings();
    bool all_sent = true;
    for (const auto& recipient : recipients) {
        std::vector<QuarantineRecord> held;
        for (const auto& record : records)
            if (has_recipient(record, recipient) && !record.released() && !record.digested_for(recipient))
                held.push_back(record);
        if (!send_digest(postmaster, recipient, held, policy.relay_domains)) {
            all_sent = false;
            continue;
        }
        // The records as now written, for the next recipient's list.
        for (auto& record : records)
            if (has_recipient(record, recipient)) record.digested.push_back(recipient);
    }
    return all_sent ? 0 : failure_status;
}

int remove_mail(const std::string& id) {
    int status = 0;
    if (!record_of(id, status)) return status;
    std::error_code error;
    fs::remove(copy_path(id), error);
    if (!fs::remove(fs::path(records_root()) / id, error)) return fail("cannot remove " + records_root() + "/" + id);
    return 0;
}

// The day N days before today, as YYYYMMDD.
std::string day_before(int days) {
    const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days) * seconds_per_day;
    std::tm local{};
    localtime_r(&then, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

int expire(const Options& options) {
    const std::string days_text = options.value("--days", std::to_string(default_expire_days));
    char* end = nullptr;
    const long days = std::strtol(days_text.c_str(), &end, 10);
    if (*end != '\0' || days < 0) return fail("--days takes a number of days: " + days_text);
    const std::string oldest_kept = day_before(static_cast<int>(days));
    for (const char* root : {tarnwick::paths::quarantine_root, tarnwick::paths::quarantine_records_root})
        for (const auto& day : entries(root)) {
            if (day.size() != 8 || day >= oldest_kept) continue;
            std::error_code error;
            fs::remove_all(fs::path(root) / day, error);
            if (error) return fail("cannot remove " + (fs::path(root) / day).string() + ": " + error.message());
            std::printf("removed %s/%s\n", root, day.c_str());
        }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? usage_status : 0;
    }
    const std::string command = argv[1];
    Options options;
    for (int i = 2; i < argc; ++i) options.words.emplace_back(argv[i]);
    if (options.flag("--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    const std::string id = options.words.empty() ? "" : options.words.front();
    if (command == "list") return list(options);
    if (command == "digest") return digest();
    if (command == "expire") return expire(options);
    if (id.empty() || id[0] == '-') {
        std::fputs(usage, stderr);
        return usage_status;
    }
    if (command == "show") return show(id);
    if (command == "release") return release(id, options);
    if (command == "delete") return remove_mail(id);
    if (command == "learn-ham" || command == "learn-spam") return learn(id, command == "learn-spam");
    std::fputs(usage, stderr);
    return usage_status;
}
