#include "daemon/operator_settings.hpp"

#include <string>
#include <utility>

#include "common/paths.hpp"
#include "net/tls.hpp"
#include "session/site_servers.hpp"
#include "support/setting_word.hpp"
#include "trace/process_values.hpp"

namespace tarnwick {

namespace {

constexpr const char* default_service_user = "tarnwick";

std::vector<std::string> problems;

std::string first_word(const char* path) { return setting_first_word(path); }

}  // namespace

void read_operator_settings_from(const char* unscanned_mail_file) {
    // "defer": a mail whose scan failed is refused for a later try; "deliver"
    // (also a missing file): it goes on unscanned, as the policy says. Any
    // other word defers: a mail no scanner saw is never let through on a
    // word the operator may have meant as "defer".
    process_values.defer_unscanned =
        read_setting_choice({unscanned_mail_file, {"deliver", "defer"}, 1,
                             "a mail whose scan failed is refused for a later try"},
                            problems) == 1
            ? 1
            : 0;
}

std::string service_user_name_from(const char* user_file) {
    const std::string name = first_word(user_file);
    return name.empty() ? default_service_user : name;
}

std::string service_user_name() { return service_user_name_from(paths::service_user_setting); }

bool service_user_named() { return !first_word(paths::service_user_setting).empty(); }

namespace {

// A setting that is one of two words (usual also when the file is missing):
// whether it chose the other one. Any third word is said on standard error
// and channel 1 at start, and the usual stands; otherwise says what it does.
bool chooses(const char* file, const char* usual, const char* chosen, const char* otherwise) {
    return read_setting_choice({file, {usual, chosen}, 0, otherwise}, problems) == 1;
}

}  // namespace

void read_verdict_marks_from(const char* verdict_marks_file) {
    process_values.verdict_marks_in_header =
        chooses(verdict_marks_file, "subject", "header", "the verdict stays in the Subject") ? 1 : 0;
}

void read_transparent_from(const char* transparent_file) {
    process_values.transparent_source =
        chooses(transparent_file, "off", "on", "servers see the appliance's address") ? 1 : 0;
}

void read_routed_recipients_from(const char* routed_recipients_file) {
    process_values.allow_routed_recipients =
        chooses(routed_recipients_file, "refuse", "allow",
                "routed recipients of the protected domains stay refused to clients that may not relay")
            ? 1
            : 0;
}

void read_operator_settings() {
    read_operator_settings_from(paths::unscanned_mail_setting);
    read_verdict_marks_from(paths::verdict_marks_setting);
    read_transparent_from(paths::transparent_setting);
    read_routed_recipients_from(paths::routed_recipients_setting);
    for (auto& problem : read_site_servers_from(paths::site_servers_setting)) problems.push_back(std::move(problem));
    const TlsSettings tls = load_tls_settings();
    problems.insert(problems.end(), tls.setting_problems.begin(), tls.setting_problems.end());
    if (!tls.problem.empty()) problems.push_back("TLS for clients is off: " + tls.problem);
}

std::string metrics_endpoint_text() { return first_word(paths::metrics_setting); }

const std::vector<std::string>& operator_setting_problems() { return problems; }

}  // namespace tarnwick
