// DKIM verification of a captured mail with OpenDKIM's library. The library
// parses the signatures, canonicalizes and hashes; every key comes from the
// caller's DnsSource through the key look-up callback, so the library's own
// resolver (and its time-out of its own) is never used, and each query keeps
// the checks' bounds.
#include "scan/dkim_verify.hpp"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "common/limits.hpp"
#include "platform/unique_fd.hpp"
#include "scan/dkim_wire_form.hpp"
#include "scan/dkim_library.hpp"

namespace tarnwick {
namespace {

// What the key look-up found for one signature. The library folds a missing
// record and a temporary failure into errors of its own; the result is
// taken from here instead.
enum class KeyLookup { found, no_record, temporary_failure, unusable_record, unusable_name };

// One mail's verification, reached from the callbacks through the handle's
// user context.
struct Verification {
    DnsSource& dns;
    std::map<const DKIM_SIGINFO*, KeyLookup> lookups;
};

// A name the resolver can ask: labels of 1 to 63 bytes, 253 bytes in all.
bool askable_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = std::min(name.find('.', start), name.size());
        if (end == start || end - start > 63) return false;
        start = end + 1;
    }
    return name.find('\0') == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Whether a TXT record has a p= tag, as every key record has.
bool reads_as_key_record(std::string_view record) {
    std::size_t start = 0;
    while (start <= record.size()) {
        std::size_t end = std::min(record.find(';', start), record.size());
        std::string_view tag = trimmed(record.substr(start, end - start));
        if (!tag.empty() && tag.front() == 'p' && trimmed(tag.substr(1)).starts_with('=')) return true;
        start = end + 1;
    }
    return false;
}

// Several TXT records at a selector's name leave the result undefined; a
// verifier may choose one. The first that reads as a key record is taken,
// else the first, so that the library names what is wrong with it.
const std::string& chosen_record(const std::vector<std::string>& records) {
    for (const std::string& record : records)
        if (reads_as_key_record(record)) return record;
    return records.front();
}

KeyLookup look_up(DnsSource& dns, DKIM_SIGINFO* sig, u_char* buffer, std::size_t size) {
    const auto* selector = reinterpret_cast<const char*>(dkim_sig_getselector(sig));
    const auto* domain = reinterpret_cast<const char*>(dkim_sig_getdomain(sig));
    if (selector == nullptr || domain == nullptr) return KeyLookup::unusable_name;
    const std::string name = std::string(selector) + "._domainkey." + domain;
    if (!askable_name(name)) return KeyLookup::unusable_name;
    const DnsAnswer answer = dns.ask(name, dns_type_txt);
    switch (answer.outcome) {
        case DnsOutcome::found: break;
        case DnsOutcome::no_such_name:
        case DnsOutcome::no_records: return KeyLookup::no_record;
        case DnsOutcome::temporary_failure: return KeyLookup::temporary_failure;
    }
    if (answer.texts.empty()) return KeyLookup::no_record;
    const std::string& record = chosen_record(answer.texts);
    if (record.size() >= size || record.find('\0') != std::string::npos) return KeyLookup::unusable_record;
    std::memcpy(buffer, record.c_str(), record.size() + 1);
    return KeyLookup::found;
}

DKIM_CBSTAT look_up_key(DKIM* dkim, DKIM_SIGINFO* sig, u_char* buffer, std::size_t size) {
    auto* verification = static_cast<Verification*>(dkim_get_user_context(dkim));
    if (verification == nullptr) return DKIM_CBSTAT_ERROR;
    const KeyLookup lookup = look_up(verification->dns, sig, buffer, size);
    verification->lookups[sig] = lookup;
    return lookup == KeyLookup::found ? DKIM_CBSTAT_CONTINUE : DKIM_CBSTAT_NOTFOUND;
}

// By the signature's own a= tag: the library's algorithm of a signature it
// could not read is no word on it.
bool signed_with_sha1(DKIM_SIGINFO* sig) {
    static u_char algorithm_tag[] = "a";
    const u_char* algorithm = dkim_sig_gettagvalue(sig, false, algorithm_tag);
    return algorithm != nullptr && strcasecmp(reinterpret_cast<const char*>(algorithm), "rsa-sha1") == 0;
}

// Before any key is asked for: signatures past the checked number are not
// looked at, and rsa-sha1 is not verified (its keys are not even asked for).
DKIM_CBSTAT screen_signatures(DKIM*, DKIM_SIGINFO** sigs, int count) {
    for (int index = 0; index < count; ++index)
        if (static_cast<std::size_t>(index) >= limits::dkim_signatures_checked || signed_with_sha1(sigs[index]))
            dkim_sig_ignore(sigs[index]);
    return DKIM_CBSTAT_CONTINUE;
}

struct LibraryClose {
    void operator()(DKIM_LIB* lib) const { dkim_close(lib); }
};
struct HandleFree {
    void operator()(DKIM* dkim) const { dkim_free(dkim); }
};
using Handle = std::unique_ptr<DKIM, HandleFree>;

DKIM_LIB* opened_library() {
    DKIM_LIB* lib = dkim_init(nullptr, nullptr);
    if (lib == nullptr) return nullptr;
    // A signature with a syntax error keeps a handle of its own, so that it
    // gets its own result in its place.
    unsigned int flags = DKIM_LIBFLAGS_BADSIGHANDLES;
    if (dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_FLAGS, &flags, sizeof flags) != DKIM_STAT_OK ||
        dkim_set_key_lookup(lib, look_up_key) != DKIM_STAT_OK ||
        dkim_set_prescreen(lib, screen_signatures) != DKIM_STAT_OK) {
        dkim_close(lib);
        return nullptr;
    }
    return lib;
}

// One library handle for the process, made on first use.
DKIM_LIB* library() {
    static const std::unique_ptr<DKIM_LIB, LibraryClose> lib(opened_library());
    return lib.get();
}

ssize_t read_block(int file, char* block, std::size_t size) {
    ssize_t got;
    do got = read(file, block, size);
    while (got < 0 && errno == EINTR);
    return got;
}

// The mail's bytes to the library in blocks, in the form its signer sent
// them (DkimWireForm); the signatures in the header are counted on the way,
// for a mail the library cannot take.
DKIM_STAT feed_mail(DKIM* dkim, int file, DkimWireForm& wire_form) {
    char block[limits::dkim_read_block];
    std::string wire;
    DKIM_STAT status = dkim != nullptr ? DKIM_STAT_OK : DKIM_STAT_INTERNAL;
    // A piece of no bytes would tell the library that the mail has ended.
    const auto give = [&] {
        if (status == DKIM_STAT_OK && !wire.empty())
            status = dkim_chunk(dkim, reinterpret_cast<u_char*>(wire.data()), wire.size());
        wire.clear();
    };
    ssize_t got;
    while ((got = read_block(file, block, sizeof block)) > 0) {
        wire_form.add(std::string_view(block, static_cast<std::size_t>(got)), wire);
        give();
    }
    if (got < 0) return DKIM_STAT_INTERNAL;
    wire_form.finish(wire);
    give();
    // "No signature" comes at the header's end when none is usable: the
    // body is not wanted then, and the handle takes no more input.
    return status == DKIM_STAT_OK ? dkim_chunk(dkim, nullptr, 0) : status;
}

// RFC 8601's result for a signature the library judged. A signature whose
// x= has passed (or whose t= lies ahead) is "policy": it may well be sound,
// but RFC 6376 leaves it to the verifier whether to take it, and this one
// declines. A signature that cannot be read is "neutral"; one that can
// never verify as published (no key, an unusable key, a kind of key or
// algorithm not verified here, a header field it must sign left out) is
// "permerror".
DkimOutcome judged(DKIM* dkim, DKIM_SIGINFO* sig, const Verification& verification) {
    DkimOutcome outcome;
    if (const u_char* domain = dkim_sig_getdomain(sig)) outcome.domain = reinterpret_cast<const char*>(domain);
    if (const u_char* selector = dkim_sig_getselector(sig)) outcome.selector = reinterpret_cast<const char*>(selector);
    ssize_t signed_length = -1;
    if (dkim_sig_getcanonlen(dkim, sig, nullptr, nullptr, &signed_length) == DKIM_STAT_OK && signed_length >= 0)
        outcome.body_length = signed_length;
    const auto give = [&outcome](AuthResult result, const char* reason) {
        outcome.result = result;
        outcome.reason = reason;
        return outcome;
    };
    if (signed_with_sha1(sig)) return give(AuthResult::permerror, "rsa-sha1 is not verified");
    if (const auto lookup = verification.lookups.find(sig); lookup != verification.lookups.end()) {
        switch (lookup->second) {
            case KeyLookup::found: break;
            case KeyLookup::no_record: return give(AuthResult::permerror, "no key record");
            case KeyLookup::temporary_failure: return give(AuthResult::temperror, "key lookup failed");
            case KeyLookup::unusable_record: return give(AuthResult::permerror, "key record unusable");
            case KeyLookup::unusable_name: return give(AuthResult::neutral, "key name unusable");
        }
    }
    switch (dkim_sig_geterror(sig)) {
        case DKIM_SIGERROR_OK: break;
        case DKIM_SIGERROR_EXPIRED: return give(AuthResult::policy, "signature expired");
        case DKIM_SIGERROR_FUTURE: return give(AuthResult::policy, "signature made in the future");
        case DKIM_SIGERROR_KEYTOOSMALL: return give(AuthResult::policy, "key too small");
        case DKIM_SIGERROR_MBSFAILED: return give(AuthResult::policy, "header field not signed");
        case DKIM_SIGERROR_BADSIG: return give(AuthResult::fail, "signature does not verify");
        case DKIM_SIGERROR_TOOLARGE_L: return give(AuthResult::fail, "body shorter than l=");
        case DKIM_SIGERROR_KEYFAIL: return give(AuthResult::temperror, "key lookup failed");
        case DKIM_SIGERROR_NOKEY: return give(AuthResult::permerror, "no key record");
        case DKIM_SIGERROR_INVALID_A: return give(AuthResult::permerror, "algorithm not supported");
        case DKIM_SIGERROR_INVALID_H: return give(AuthResult::permerror, "From not signed");
        case DKIM_SIGERROR_SUBDOMAIN: return give(AuthResult::permerror, "key not for a subdomain");
        case DKIM_SIGERROR_DNSSYNTAX:
        case DKIM_SIGERROR_MULTIREPLY:
        case DKIM_SIGERROR_KEYVERSION:
        case DKIM_SIGERROR_KEYUNKNOWNHASH:
        case DKIM_SIGERROR_KEYHASHMISMATCH:
        case DKIM_SIGERROR_NOTEMAILKEY:
        case DKIM_SIGERROR_KEYTYPEMISSING:
        case DKIM_SIGERROR_KEYTYPEUNKNOWN:
        case DKIM_SIGERROR_KEYREVOKED:
        case DKIM_SIGERROR_KEYDECODE: return give(AuthResult::permerror, "key record unusable");
        default: return give(AuthResult::neutral, "signature not readable");
    }
    const unsigned int flags = dkim_sig_getflags(sig);
    if ((flags & DKIM_SIGFLAG_PROCESSED) == 0) return give(AuthResult::neutral, "signature not processed");
    if ((flags & DKIM_SIGFLAG_PASSED) == 0) return give(AuthResult::fail, "signature does not verify");
    if (dkim_sig_getbh(sig) != DKIM_SIGBH_MATCH) return give(AuthResult::fail, "body hash does not match");
    return give(AuthResult::pass, "");
}

// A mail the library could not take whole (a header it cannot read, no
// From: field, no memory), or one it would misread: every signature gets
// the mail's result, with its d= and s= where the library listed it, else
// as counted in the header.
std::vector<DkimOutcome> judged_alike(DKIM_SIGINFO** sigs, std::size_t listed, std::size_t counted,
                                      AuthResult result, const char* reason) {
    DkimOutcome alike;
    alike.result = result;
    alike.reason = reason;
    std::vector<DkimOutcome> outcomes(std::min(listed > 0 ? listed : counted, limits::dkim_signatures_checked),
                                      alike);
    for (std::size_t index = 0; index < listed && index < outcomes.size(); ++index) {
        if (const u_char* domain = dkim_sig_getdomain(sigs[index]))
            outcomes[index].domain = reinterpret_cast<const char*>(domain);
        if (const u_char* selector = dkim_sig_getselector(sigs[index]))
            outcomes[index].selector = reinterpret_cast<const char*>(selector);
    }
    return outcomes;
}

// Statuses of a whole verification after which each signature has its own
// result; any other means the mail was not taken whole.
bool verified_whole(DKIM_STAT status) {
    switch (status) {
        case DKIM_STAT_OK:
        case DKIM_STAT_BADSIG:
        case DKIM_STAT_NOSIG:
        case DKIM_STAT_NOKEY:
        case DKIM_STAT_CANTVRFY:
        case DKIM_STAT_REVOKED:
        case DKIM_STAT_KEYFAIL:
        case DKIM_STAT_MULTIDNSREPLY: return true;
        default: return false;
    }
}

}  // namespace

std::vector<DkimOutcome> verify_dkim_signatures(DnsSource& dns, const std::string& mail_path) {
    UniqueFd file(open(mail_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return {};
    DkimWireForm wire_form;
    Verification verification{dns, {}};
    DKIM_STAT status = DKIM_STAT_INTERNAL;
    DKIM_LIB* lib = library();
    Handle dkim(lib != nullptr ? dkim_verify(lib, reinterpret_cast<const u_char*>("mail"), nullptr, &status)
                               : nullptr);
    if (dkim) dkim_set_user_context(dkim.get(), &verification);
    status = feed_mail(dkim.get(), file.get(), wire_form);
    if (status == DKIM_STAT_OK) status = dkim_eom(dkim.get(), nullptr);
    DKIM_SIGINFO** sigs = nullptr;
    int listed = 0;
    if (!dkim || dkim_getsiglist(dkim.get(), &sigs, &listed) != DKIM_STAT_OK || sigs == nullptr) listed = 0;
    const auto sig_count = static_cast<std::size_t>(listed);
    if (status == DKIM_STAT_SYNTAX)
        return judged_alike(sigs, sig_count, wire_form.signatures(), AuthResult::permerror, "mail not readable");
    if (!verified_whole(status))
        return judged_alike(sigs, sig_count, wire_form.signatures(), AuthResult::temperror, "verifier failed");
    if (wire_form.misread_header())
        return judged_alike(sigs, sig_count, wire_form.signatures(), AuthResult::neutral, "control byte in the header");
    std::vector<DkimOutcome> outcomes;
    const auto checked = std::min(static_cast<std::size_t>(listed), limits::dkim_signatures_checked);
    for (std::size_t index = 0; index < checked; ++index)
        outcomes.push_back(judged(dkim.get(), sigs[index], verification));
    return outcomes;
}

}  // namespace tarnwick
