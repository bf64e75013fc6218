#include "platform.h"

namespace printagent::agent {

// Linux hands the arguments over as bytes; they are UTF-8 already.
std::vector<std::string> commandLineArgs(int argc, char** argv) { return {argv, argv + argc}; }

void useBinaryStdio() {}

}  // namespace printagent::agent
