// The text of an error that the socket library reports, as the agent puts it
// into a JSON answer or the log: English where the system has it, UTF-8.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace printagent::base {

// On Windows, Boost's text for a system error is in the user's language and
// ANSI code page; this gives the system's English text in UTF-8 instead.
// Elsewhere it is Boost's own text.
std::string systemErrorText(const boost::system::error_code& ec);

}  // namespace printagent::base
