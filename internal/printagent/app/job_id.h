// Ids of print jobs, as answers and log lines carry them.
#pragma once

#include <string>

namespace printagent::app {

// 16 URL-safe characters: the time in milliseconds, so ids sort by when the
// job came, then 48 random bits, so ids from restarts or from two agents
// never meet.
std::string NewJobID();

}  // namespace printagent::app
