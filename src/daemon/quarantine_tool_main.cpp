// tarnwick-quarantine: the operator's view of the quarantine. Lists the held
// mails with their envelopes, shows one, releases one to its recipients (exit
// 0 only when the server accepted it at its end of data), deletes one, and
// expires old days. Reads the fixed paths of the appliance.
//
// The trees are written by the sessions, as the service account, in
// folders that others may write too: nothing found there is trusted. The
// tool reads as root only what only root may read (the settings, the TLS
// material) and then becomes the service account for good; a record's place
// is where it was found, never what its text says; every folder and file
// is opened inside an opened folder without following a link, copies are
// taken only when they are plain files, and removals are made in opened
// folders of the trees alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <strings.h>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "daemon/operator_settings.hpp"
#include "disposition/quarantine_digest.hpp"
#include "disposition/quarantine_record.hpp"
#include "disposition/quarantine_release.hpp"
#include "disposition/store.hpp"
#include "events/mail_log.hpp"
#include "net/line_io.hpp"
#include "net/tls.hpp"
#include "platform/deadline.hpp"
#include "platform/privileges.hpp"
#include "platform/unique_fd.hpp"
#include "policy/policy_loader.hpp"
#include "scan/bayes.hpp"
#include "trace/trace_log.hpp"
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tarnwick::QuarantineRecord;
using tarnwick::RecordPlace;
using tarnwick::UniqueFd;

// Exit statuses: 2 when the command line was not understood, 1 when the command was understood but
// some of its work failed.
constexpr int usage_status = 2;
constexpr int failure_status = 1;
constexpr int default_expire_days = 30;
constexpr int seconds_per_day = 86400;
// A day folder holds kind folders, which hold copies and envelopes: nothing deeper is removed.
constexpr int day_folder_depth = 2;
constexpr const char* private_copy_pattern = "/tmp/tarnwick-quarantine.XXXXXX";

constexpr const char* usage =
    "usage: tarnwick-quarantine COMMAND [OPTIONS]\n"
    "\n"
    "The mails the proxy held: copies in /mailInfo/spool/MailScanner/quarantine/DAY/KIND/NAME,\n"
    "their envelopes beside them in .../quarantine-records/DAY/KIND/NAME. A mail's id is\n"
    "DAY/KIND/NAME, as the mail log names it. Copies are kept until deleted or expired.\n"
    "\n"
    "  list [--json] [--kind virus|spam|dmarc] [--recipient ADDR] [--since YYYYMMDD]\n"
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

// Gives back the failure status so that a command can end with "return fail(...)". In functions
// that return bool, "fail(...) == 0" prints the message and yields false.
int fail(const std::string& text) {
    std::fprintf(stderr, "tarnwick-quarantine: %s\n", text.c_str());
    return failure_status;
}

// Prints like fail but leaves the exit status to the caller, for troubles after which the work
// goes on.
void warn(const std::string& text) { std::fprintf(stderr, "tarnwick-quarantine: %s\n", text.c_str()); }

// A name found in a tree, fit for a line on the terminal.
std::string shown_name(const std::string& name) { return tarnwick::escape_record_value(name); }

std::string records_root() { return tarnwick::paths::quarantine_records_root; }
// For messages only: the copy itself is opened through kind_folder, folder by folder, not by this
// path.
std::string copy_path(const std::string& id) { return std::string(tarnwick::paths::quarantine_root) + "/" + id; }

// A mail's kind folder in one tree (root/DAY/KIND), each folder opened inside
// the last without following a link. Empty when one is missing or no plain folder.
UniqueFd kind_folder(const std::string& root, const RecordPlace& place) {
    // A step that fails leaves the later ones out, so errno still tells why; remove_mail and
    // open_copy read it to tell a missing folder from something that is no plain folder. The outer
    // descriptors close on return, and the kind folder's goes to the caller.
    const UniqueFd top = tarnwick::open_folder_in(AT_FDCWD, root);
    const UniqueFd day = top ? tarnwick::open_folder_in(top.get(), place.day) : UniqueFd();
    return day ? tarnwick::open_folder_in(day.get(), place.kind) : UniqueFd();
}

// The copy of a mail, opened only when it is a plain file inside the quarantine tree.
UniqueFd open_copy(const RecordPlace& place, std::string& problem) {
    const UniqueFd folder = kind_folder(tarnwick::paths::quarantine_root, place);
    UniqueFd copy = folder ? tarnwick::open_regular_file_in(folder.get(), place.name) : UniqueFd();
    // Sets problem only when the open failed, and ENOENT, whether from a folder or from the file,
    // is told as a missing copy.
    if (!copy)
        problem = "copy " + copy_path(place.id()) +
                  (errno == ENOENT ? ": missing" : ": not a plain file in plain folders (a link or other): not read");
    return copy;
}

// A private copy of a held mail for the programs that take a path; removed
// again when it goes.
struct PrivateCopy {
    // Empty as long as no file was made, in which case the destructor has nothing to remove.
    std::string path;
    off_t size = 0;
    PrivateCopy() = default;
    // Not copyable: with two objects for one path, the first to go would remove the file while the
    // other still names it.
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    ~PrivateCopy() {
        if (!path.empty()) unlink(path.c_str());
    }
};

// The temporary file belongs to the caller's PrivateCopy, so it lasts until that command returns,
// by whichever way it returns.
bool take_copy(const RecordPlace& place, PrivateCopy& copy, std::string& problem) {
    const UniqueFd held = open_copy(place, problem);
    if (!held) return false;
    struct stat status{};
    // Asked of the opened descriptor, so the size is that of the file being copied. It goes into
    // the mail log only; if fstat fails it stays 0 and the copy is still made.
    if (fstat(held.get(), &status) == 0) copy.size = status.st_size;
    copy.path = tarnwick::copy_to_private_file(held.get(), private_copy_pattern);
    if (copy.path.empty()) problem = "copy " + copy_path(place.id()) + ": cannot be read";
    return !copy.path.empty();
}

// Every envelope that reads as a record at its place; every other entry of
// the records tree is named on standard error, and complete is cleared.
std::vector<QuarantineRecord> all_records(bool& complete) {
    std::vector<QuarantineRecord> records;
    // Names come from the tree, so they are escaped before they reach the terminal. Clearing
    // complete is how a skipped entry ends up in the exit status of list and digest.
    const auto skipped = [&](const std::string& path, const std::string& why) {
        warn("skipped " + records_root() + "/" + shown_name(path) + ": " + why);
        complete = false;
    };
    const UniqueFd top = tarnwick::open_folder_in(AT_FDCWD, records_root());
    // A root that cannot be opened gives an empty list and leaves complete as the caller set it.
    if (!top) return records;
    for (const auto& day : tarnwick::names_in(top.get())) {
        // The name is tested before anything is opened, and a bad name and a failed open both end
        // as an empty descriptor, so one branch handles them. Kinds are treated the same way
        // below.
        const UniqueFd day_folder = tarnwick::is_record_day(day) ? tarnwick::open_folder_in(top.get(), day) : UniqueFd();
        if (!day_folder) {
            skipped(day, "not a day's plain folder (8 digits)");
            continue;
        }
        for (const auto& kind : tarnwick::names_in(day_folder.get())) {
            const UniqueFd folder =
                tarnwick::is_record_kind(kind) ? tarnwick::open_folder_in(day_folder.get(), kind) : UniqueFd();
            if (!folder) {
                skipped(day + "/" + kind, "not a kind's plain folder (virus, spam or dmarc)");
                continue;
            }
            for (const auto& name : tarnwick::names_in(folder.get())) {
                if (!tarnwick::is_record_name(name)) {
                    skipped(day + "/" + kind + "/" + name, "not a mail's name (10 letters or digits)");
                    continue;
                }
                std::string problem;
                // The place handed over is made of the folder and file names just walked through.
                // A record that cannot be read is reported and the walk goes on to the next name.
                if (auto record = tarnwick::read_quarantine_record_at(folder.get(), {day, kind, name}, &problem))
                    records.push_back(std::move(*record));
                else
                    skipped(day + "/" + kind + "/" + name, problem);
            }
        }
    }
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
            // An escape is six characters and a NUL. The unsigned byte matters here: a negative
            // char would print as eight hex digits.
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
    // The separator goes in front of an item once there is text before it, so {"a", "b"} with ","
    // gives "a,b" and an empty list gives an empty text.
    for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string json_line(const QuarantineRecord& record) {
    std::vector<std::string> recipients;
    for (const auto& recipient : record.recipients) recipients.push_back(json_text(recipient));
    // The value is either the bare word false or an object. The loop overwrites, so with several
    // accepted releases the last one is shown; refused tries are passed over.
    std::string released = "false";
    for (const auto& release : record.releases)
        if (release.accepted)
            released = "{\"when\":" + json_text(release.when) + ",\"to\":" + json_text(release.to) +
                       ",\"reply\":" + json_text(release.reply) + "}";
    // The recipients were quoted one by one above, so they are joined with plain commas; quoting
    // the joined text would make one string of the array.
    return "{\"id\":" + json_text(record.id) + ",\"kind\":" + json_text(record.kind) + ",\"date\":" +
           json_text(record.date) + ",\"sender\":" + json_text(record.sender) + ",\"recipients\":[" +
           joined(recipients, ",") + "],\"client\":" + json_text(record.client) + ",\"subject\":" +
           json_text(record.subject) + ",\"verdict\":" + json_text(record.verdict) + ",\"released\":" + released + "}";
}

std::string text_line(const QuarantineRecord& record) {
    const auto shown = [](const std::string& value) { return tarnwick::escape_record_value(value); };
    // Eight fields parted by tabs. Sender, recipients, subject and verdict are escaped; the id,
    // date and kind go out as they are.
    return record.id + "\t" + record.date + "\t" + record.kind + "\t" + shown(record.sender) + "\t" +
           shown(joined(record.recipients, ",")) + "\t" + shown(record.subject) + "\t" + shown(record.verdict) + "\t" +
           (record.released() ? "released" : "held");
}

// The whole address is compared without regard to case, the part before the "@" included.
bool has_recipient(const QuarantineRecord& record, const std::string& address) {
    for (const auto& recipient : record.recipients)
        if (strcasecmp(recipient.c_str(), address.c_str()) == 0) return true;
    return false;
}

// Options of the form --name VALUE or --flag, from position 2 on.
struct Options {
    // What followed the command on the command line, so for the commands that take an id the id
    // itself is words[0].
    std::vector<std::string> words;
    std::string value(const std::string& name, const std::string& otherwise = "") const {
        // Stops one short of the end, so an option in last place, with no value after it, counts
        // as not given. With "--kind spam --kind virus" the first one, spam, is used.
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == name) return words[i + 1];
        return otherwise;
    }
    bool flag(const std::string& name) const { return std::find(words.begin(), words.end(), name) != words.end(); }
};

int list(const Options& options) {
    const std::string kind = options.value("--kind"), recipient = options.value("--recipient"),
                      since = options.value("--since");
    bool complete = true;
    for (const auto& record : all_records(complete)) {
        // An empty option filters nothing, and the filters given must all match. The date is
        // compared as text, not as a number.
        if ((!kind.empty() && record.kind != kind) || (!recipient.empty() && !has_recipient(record, recipient)) ||
            (!since.empty() && record.date < since))
            continue;
        std::printf("%s\n", (options.flag("--json") ? json_line(record) : text_line(record)).c_str());
    }
    // Records that could be read are printed even when others were skipped; the status then says
    // that the list is not whole.
    return complete ? 0 : failure_status;
}

// On failure the reason is already printed and status holds the exit code, so the caller just
// returns it. On success status is left alone.
std::optional<QuarantineRecord> record_of(const std::string& id, int& status) {
    std::string problem;
    auto record = tarnwick::read_quarantine_record(records_root(), id, &problem);
    if (!record) status = fail(problem);
    return record;
}

// The header of an opened copy, up to its first empty line.
void print_header(int copy) {
    std::string text;
    char block[tarnwick::limits::spool_block];
    ssize_t got;
    // Looks before each read, in all the text so far, so an empty line split between two blocks is
    // still found and nothing past its block is read. A copy without an empty line is read to its
    // end.
    while (text.find("\n\n") == std::string::npos && (got = read(copy, block, sizeof block)) > 0)
        text.append(block, static_cast<std::size_t>(got));
    const auto end = text.find("\n\n");
    // Keeps the newline of the last header line and drops the empty line: in "A: 1\n\nbody" the
    // match is at 4, and cutting to 5 leaves "A: 1\n".
    if (end != std::string::npos) text.resize(end + 1);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

int show(const std::string& id) {
    int status = 0;
    const auto record = record_of(id, status);
    if (!record) return status;
    // Printed before the copy is opened, so the envelope is shown even when the copy is gone; the
    // status is then a failure.
    std::fputs(tarnwick::format_quarantine_record(*record).c_str(), stdout);
    std::string problem;
    // The id has passed record_of by now, so its place is taken without a test. The same holds in
    // release and learn.
    const UniqueFd copy = open_copy(*tarnwick::place_of_id(id), problem);
    if (!copy) return fail(problem);
    std::printf("\n");
    print_header(copy.get());
    return 0;
}

// The release in the mail log, beside the mails: road=released.
void log_release(const QuarantineRecord& record, const std::vector<std::string>& recipients, off_t size,
                 const tarnwick::ReleaseOutcome& outcome, tarnwick::platform::Clock::time_point started) {
    tarnwick::MailLogRecord entry;
    entry.session = static_cast<long>(getpid());
    entry.client = record.client;
    entry.server = record.server.empty() ? "-" : record.server + ":25";
    entry.from = record.sender;
    entry.to = recipients;
    entry.size = static_cast<decltype(entry.size)>(size);
    entry.road = "released";
    // The verdict goes into the field of the scanner that held the mail, and the other says "off";
    // for a dmarc mail both do.
    entry.virus = record.kind == "virus" ? record.verdict : "off";
    entry.spam = record.kind == "spam" ? record.verdict : "off";
    const std::string& reply = outcome.reply;
    // "550 ..." is logged as refused, since an SMTP reply in the 500s is final. Any other reply
    // without acceptance, such as "451 ...", counts as deferred.
    entry.actions = {outcome.accepted ? "delivered" : tarnwick::reply_begins_with(reply, "5") ? "refused" : "deferred"};
    entry.quarantine = record.id;
    entry.reply = reply;
    entry.tls = tarnwick::tls_server_leg_on() ? "server" : "none";
    // started is taken just before the delivery, so this is the time the servers took and not that
    // of reading the record or making the copy.
    entry.ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     tarnwick::platform::Clock::now() - started).count());
    tarnwick::write_mail_log(entry);
}

// What the tool reads as root before it becomes the service account.
struct RootReadings {
    // Filled for release and digest, which need its relay_domains to find servers; for other
    // commands it stays as constructed.
    tarnwick::SessionPolicy policy;
    std::string postmaster;  // the digest's sender
};

int release(const std::string& id, const Options& options, const RootReadings& readings) {
    int status = 0;
    auto record = record_of(id, status);
    if (!record) return status;
    // Tested before a copy is made or a server is asked, so a refusal here costs nothing and
    // changes nothing.
    if (record->released() && !options.flag("--force")) return fail(id + " was released already (--force sends it again)");
    PrivateCopy copy;
    if (std::string problem; !take_copy(*tarnwick::place_of_id(id), copy, problem)) return fail(problem);
    const std::string to = options.value("--to");
    // An address given with --to replaces the recorded recipients; it is not added to them.
    const std::vector<std::string> recipients = to.empty() ? record->recipients : std::vector<std::string>{to};
    const auto started = tarnwick::platform::Clock::now();
    const tarnwick::ReleaseOutcome outcome = tarnwick::release_copy(copy.path, *record, recipients,
                                                                    readings.policy.relay_domains);
    tarnwick::open_trace_log();
    log_release(*record, recipients, copy.size, outcome, started);
    // Recorded whatever the outcome, with the server's reply, so refused tries stay in the
    // envelope's history as well.
    record->releases.push_back({tarnwick::record_time_now(), joined(recipients, ","), outcome.reply, outcome.accepted});
    // By now the server has answered, and a failed write cannot undo that. It is reported, and the
    // exit status still follows the server's answer.
    if (!tarnwick::write_quarantine_record(records_root(), *record)) std::fprintf(stderr, "tarnwick-quarantine: the release could not be recorded in %s/%s\n", records_root().c_str(), id.c_str());
    if (!outcome.accepted) return fail("release of " + id + " refused: " + outcome.reply);
    std::printf("%s released to %s\n", id.c_str(), joined(recipients, ",").c_str());
    return 0;
}

int learn(const std::string& id, bool spam) {
    int status = 0;
    const auto record = record_of(id, status);
    if (!record) return status;
    const RecordPlace place = *tarnwick::place_of_id(id);
    PrivateCopy copy;
    if (std::string problem; !take_copy(place, copy, problem)) return fail(problem);
    // Training comes before the stored training copy, so when bogofilter fails no copy is kept of
    // a mail it did not learn.
    if (!tarnwick::train_bayes(copy.path.c_str(), spam))
        return fail(std::string("bogofilter could not learn ") + id + " in " + tarnwick::paths::bayes_dir);
    tarnwick::store_training(copy.path, place.day, place.name, spam);
    std::printf("%s learnt as %s\n", id.c_str(), spam ? "spam" : "ham");
    return 0;
}

// Empty for a missing, unreadable or empty file alike; digest takes an empty sender as the sign to
// send nothing.
std::string first_word_of(const char* path) {
    std::ifstream file(path);
    std::string word;
    file >> word;
    return word;
}

// The time is UTC, which is why the zone can be written as a fixed +0000.
std::string mail_date_now() { return tarnwick::utc_now("%a, %d %b %Y %H:%M:%S +0000"); }

// The digest's text in a file of the spool's form, for the delivery client.
std::string digest_file(const std::string& text) {
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X's.
    char path[] = "/tmp/tarnwick-digest.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    // A short write counts as failure and the file is removed, so a cut digest is not mailed. On
    // success the file is the caller's to remove.
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (whole) return path;
    unlink(path);
    return {};
}

bool send_digest(const std::string& postmaster, const std::string& recipient, std::vector<QuarantineRecord>& held,
                 const std::vector<tarnwick::RelayDomain>& relay_domains) {
    // held has to be the list for this one recipient, as the composed text is about these mails
    // and they are marked below.
    const std::string path = digest_file(tarnwick::compose_digest(postmaster, recipient, held, mail_date_now()));
    if (path.empty()) return fail("cannot write the digest for " + recipient + " in /tmp") == 0;
    // The digest is no held mail, so a blank record carries just the sender for the delivery.
    QuarantineRecord from;
    from.sender = postmaster;
    const tarnwick::ReleaseOutcome outcome = tarnwick::release_copy(path, from, {recipient}, relay_domains);
    // Removed before the outcome is looked at, so a refused digest leaves no file behind either.
    unlink(path.c_str());
    if (!outcome.accepted) return fail("digest to " + recipient + " refused: " + outcome.reply) == 0;
    // Marked after acceptance only: a refused digest leaves its mails unmarked, and the next run
    // lists them again. If a mark cannot be written, the digest still counts as sent, though that
    // mail may be listed once more.
    for (auto& record : held) {
        record.digested.push_back(recipient);
        if (!tarnwick::write_quarantine_record(records_root(), record))
            std::fprintf(stderr, "tarnwick-quarantine: the digest could not be recorded in %s/%s\n",
                         records_root().c_str(), record.id.c_str());
    }
    std::printf("digest to %s: %zu held mails\n", recipient.c_str(), held.size());
    return true;
}

int digest(const RootReadings& readings) {
    const std::string& postmaster = readings.postmaster;
    if (postmaster.empty())
        return fail(std::string("no digest sent: ") + tarnwick::paths::digest_setting + " names no sender address");
    bool all_sent = true;
    // all_sent is passed as the complete flag, so an entry skipped in the tree makes the run end
    // with a failure status even when the digests went out.
    std::vector<QuarantineRecord> records = all_records(all_sent);
    std::vector<std::string> recipients;
    // Gathers the addresses that have something new to be told, in the order they are first met.
    // Released mails and those already listed for an address do not bring it in.
    for (const auto& record : records)
        for (const auto& recipient : record.recipients)
            if (!record.released() && !record.digested_for(recipient) &&
                std::find(recipients.begin(), recipients.end(), recipient) == recipients.end())
                recipients.push_back(recipient);
    for (const auto& recipient : recipients) {
        // held takes copies, and send_digest writes these back whole. For a mail to two recipients
        // the second copy must already carry the first one's mark, or writing it would lose that
        // mark; the loop at the end sees to this.
        std::vector<QuarantineRecord> held;
        for (const auto& record : records)
            if (has_recipient(record, recipient) && !record.released() && !record.digested_for(recipient))
                held.push_back(record);
        // One refused digest does not keep the other recipients from theirs; it only shows in the
        // exit status.
        if (!send_digest(postmaster, recipient, held, readings.policy.relay_domains)) {
            all_sent = false;
            continue;
        }
        // The records as now written, for the next recipient's list.
        for (auto& record : records)
            if (has_recipient(record, recipient)) record.digested.push_back(recipient);
    }
    return all_sent ? 0 : failure_status;
}

// Removes the copy and the envelope at an id's place: the entries themselves
// (a link planted there goes, its target stays), in opened folders of the trees.
int remove_mail(const std::string& id) {
    const auto place = tarnwick::place_of_id(id);
    if (!place) return fail("not a mail's id (DAY/KIND/NAME): " + shown_name(id));
    const UniqueFd records = kind_folder(records_root(), *place);
    // Both folders are looked at before anything is removed, so a link or odd file in place of
    // either leaves the mail as it was. A missing folder is let through here and dealt with below.
    if (!records && errno != ENOENT)
        return fail("the envelope's folder " + records_root() + "/" + place->day + "/" + place->kind +
                    " is not a plain folder: nothing removed");
    const UniqueFd copies = kind_folder(tarnwick::paths::quarantine_root, *place);
    if (!copies && errno != ENOENT)
        return fail("the copy's folder " + std::string(tarnwick::paths::quarantine_root) + "/" + place->day + "/" +
                    place->kind + " is not a plain folder: nothing removed");
    // The envelope goes first and must be there; if it cannot be removed, the copy is not touched.
    if (!records || unlinkat(records.get(), place->name.c_str(), 0) != 0)
        return fail("cannot remove the envelope " + records_root() + "/" + id + ": " + std::strerror(errno));
    // A copy that is already gone is no failure, since the aim is reached. Flag 0 lets unlinkat
    // remove a file or a link but not a folder.
    if (copies && unlinkat(copies.get(), place->name.c_str(), 0) != 0 && errno != ENOENT)
        return fail("cannot remove the copy " + copy_path(id) + ": " + std::strerror(errno));
    return 0;
}

// The day N days before today, as YYYYMMDD.
std::string day_before(int days) {
    // The cast comes before the multiplication so that it is done in time_t: 25000 days are
    // 2160000000 seconds, more than a 32-bit int holds.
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
    // end must have reached the end of the text, so "30d" is refused because it stops at the d; a
    // negative number is refused as well.
    if (*end != '\0' || days < 0) return fail("--days takes a number of days: " + days_text);
    const std::string oldest_kept = day_before(static_cast<int>(days));
    int status = 0;
    // Copies and envelopes are expired by the same rule, one tree after the other; a tree that
    // cannot be opened is passed over.
    for (const char* root : {tarnwick::paths::quarantine_root, tarnwick::paths::quarantine_records_root}) {
        const UniqueFd top = tarnwick::open_folder_in(AT_FDCWD, root);
        if (!top) continue;
        for (const auto& day : tarnwick::names_in(top.get())) {
            // Both sides are eight digits, so text order is date order. The limit day itself is
            // kept: with --days 0 today's folder stays and yesterday's goes. Names that are no day
            // are left alone without a word.
            if (!tarnwick::is_record_day(day) || day >= oldest_kept) continue;
            // A day that cannot be removed whole sets the status, and the remaining days are still
            // tried; a later success does not clear the failure.
            if (!tarnwick::remove_entry_in(top.get(), day, day_folder_depth)) {
                status = fail(std::string("cannot remove all of ") + root + "/" + day +
                              " (only files, links and kind folders are removed): " + std::strerror(errno));
                continue;
            }
            std::printf("removed %s/%s\n", root, day.c_str());
        }
    }
    return status;
}

// The daemon's account, as the daemon finds it; none when the tool is to
// stay as it is (not root, or the account is root). An empty problem when
// there is nothing to refuse.
std::optional<tarnwick::platform::ServiceAccount> service_account(std::string& problem) {
    // Without root there is no account to change to, so the tool works as whoever called it.
    if (geteuid() != 0) return std::nullopt;
    auto account = tarnwick::platform::find_account(tarnwick::service_user_name());
    // An account the operator named must exist, or the tool stops. If just the default is missing
    // it warns and goes on as root, since nobody asked for that account.
    if (!account && tarnwick::service_user_named())
        problem = "no user " + tarnwick::service_user_name() + " (named in " + tarnwick::paths::service_user_setting +
                  ") to work on the quarantine as";
    else if (!account)
        warn("no user " + tarnwick::service_user_name() + ": working on the quarantine as root");
    if (account && account->is_root()) return std::nullopt;
    return account;
}

// Reads what only root may read, for the commands that need it, then
// becomes the service account for good. An empty text, or why not.
std::string read_as_root_then_drop(const std::string& command, RootReadings& readings) {
    // These two commands deliver mail, so they need the relay domains and the TLS material. The
    // rest work from the trees alone and skip the reading.
    if (command == "release" || command == "digest") {
        tarnwick::load_policy(readings.policy);
        (void)tarnwick::load_tls_settings();
    }
    if (command == "digest") readings.postmaster = first_word_of(tarnwick::paths::digest_setting);
    std::string problem;
    const auto account = service_account(problem);
    // No account together with an empty problem means "stay as you are", and the empty text
    // returned tells main to go on.
    if (!problem.empty() || !account) return problem;
    // There is no way back after this, so anything that needs root has to be read above this line.
    problem = tarnwick::platform::drop_privileges(*account, false);
    return problem.empty() ? problem : "cannot become user " + account->name + ": " + problem;
}

}  // namespace

int main(int argc, char** argv) {
    // Help that was asked for goes to standard output with status 0; a missing command gets the
    // same text on standard error with status 2.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? usage_status : 0;
    }
    const std::string command = argv[1];
    Options options;
    for (int i = 2; i < argc; ++i) options.words.emplace_back(argv[i]);
    // "--help" anywhere after the command wins, before a privilege is changed or a mail touched.
    if (options.flag("--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    // The id must come directly after the command: in "release --force ID" the first word is
    // "--force", which is refused below because it begins with "-".
    const std::string id = options.words.empty() ? "" : options.words.front();
    const bool takes_id = command == "show" || command == "release" || command == "delete" ||
                          command == "learn-ham" || command == "learn-spam";
    // An unknown command ends here, before any setting is read as root.
    if (!takes_id && command != "list" && command != "digest" && command != "expire") {
        std::fputs(usage, stderr);
        return usage_status;
    }
    if (takes_id && (id.empty() || id[0] == '-')) {
        std::fputs(usage, stderr);
        return usage_status;
    }
    RootReadings readings;
    // Has to come before the commands below, which open the trees; when the account cannot be
    // taken on, no command runs.
    if (const std::string problem = read_as_root_then_drop(command, readings); !problem.empty()) return fail(problem);
    if (command == "list") return list(options);
    if (command == "digest") return digest(readings);
    if (command == "expire") return expire(options);
    if (command == "show") return show(id);
    if (command == "release") return release(id, options, readings);
    if (command == "delete") return remove_mail(id);
    if (command == "learn-ham" || command == "learn-spam") return learn(id, command == "learn-spam");
    std::fputs(usage, stderr);
    return usage_status;
}
