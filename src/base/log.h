// The one text log. Each line starts with the local date and time
// ("2026/12/15 11:25:05 ") and ends with a line break; there are no levels.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tandemoor {

// Appends to `path` from now on (created with `mode` when missing). A link
// in place of the file is refused, and so is anything but a regular file; an
// existing log that others may read is made the owner's alone.
Status SetLogFile(const std::string& path, unsigned mode = 0600);
// Back to standard error (closing any log file).
void ResetLogOutput();

void LogLine(std::string_view text);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tandemoor
