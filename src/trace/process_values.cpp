/*
 * Holds the process-wide values and stores the spool path, cut to fit its array.
 */
#include "trace/process_values.hpp"

#include <cstdio>

namespace tarnwick {

ProcessValues process_values;

void set_current_spool_path(const char* path) {
    std::snprintf(process_values.current_spool_path, sizeof process_values.current_spool_path, "%s", path);
}

}  // namespace tarnwick
