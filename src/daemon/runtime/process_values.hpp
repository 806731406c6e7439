#pragma once
#include "common/limits.hpp"
// Values prepared in the daemon and inherited by every session child.
namespace tarnwick {

struct ProcessValues {
    char gateway_header[limits::text_field] = {};
    int bayes_ready = 0;
    // Spool file the child is capturing; empty when none. Read by the
    // time-out handler, so it is a plain array.
    char current_spool_path[limits::text_field] = {};
};

extern ProcessValues process_values;

void set_current_spool_path(const char* path);

}  // namespace tarnwick
