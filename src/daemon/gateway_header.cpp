/*
 * Composes the gateway header once in the daemon, before run_daemon forks a child, so that
 * sessions inherit the finished text.
 */
#include "daemon/gateway_header.hpp"

#include <cstdio>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/replies.hpp"
#include "trace/process_values.hpp"
#include "platform/unique_file.hpp"

namespace tarnwick {

void build_gateway_header_from(const char* id_file) {
    char id[limits::appliance_id_read] = {};
    if (const UniqueFile file{std::fopen(id_file, "re")}) {
        // Reads at most 15 characters, keeping a line feed if one comes sooner; an empty file
        // gives an empty id, not the default.
        if (!std::fgets(id, sizeof id, file.get())) id[0] = '\0';
    } else {
        std::snprintf(id, sizeof id, "%s", replies::default_appliance_id);
    }
    std::snprintf(process_values.gateway_header, sizeof process_values.gateway_header, "%s%s",
                  replies::gateway_header_prefix, id);
}

void build_gateway_header() { build_gateway_header_from(paths::appliance_id_file); }

}  // namespace tarnwick
