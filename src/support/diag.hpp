#pragma once
#include <cstdarg>

namespace tarnwick {

// Diagnostics of the support library, on standard error as "unknown: LEVEL:
// TEXT" ("unknown: TEXT" for info). Every character of the text that is not
// printable becomes "?"; "%m" is the text of the errno of the call. A fatal
// diagnostic ends the process with status 1, a panic aborts it; only the
// first of them prints.
enum DiagLevel { diag_level_info, diag_level_warning, diag_level_error, diag_level_fatal, diag_level_panic };

using diag_output_fn = void (*)(int level, const char* text);

// Formats are not checked as printf formats: "%m" is not one.
void diag_info(const char* format, ...);
void diag_warn(const char* format, ...);
[[noreturn]] void diag_fatal(const char* format, ...);
[[noreturn]] void diag_panic(const char* format, ...);
void diag_vprint(int level, const char* format, va_list ap);
void diag_output_add(diag_output_fn output);

}  // namespace tarnwick
