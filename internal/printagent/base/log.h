// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" in local time,
// each line written whole under one lock.
#pragma once

#include <cstdio>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::base {

// Where log lines go; standard error until set. The stream is not owned.
void setLogOutput(std::FILE* stream);

void logLine(std::string_view message);
void logf(const char* format, ...) PRINTAGENT_PRINTF(1, 2);

}  // namespace printagent::base
