// The few start-up details that differ between Windows and Linux.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace printagent::agent {

// The folder that holds the boot log: the system's temporary folder.
std::string bootLogDir();

// Appends the line to the boot log at path, creating it with mode 0644; any
// failure skips the line silently (standard error is not the place for it).
void appendBootLine(const std::string& path, const std::string& line);

// The command line as UTF-8 strings, program path first.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// Standard output and error write line feeds unchanged (the Windows C
// runtime would write each as CR LF).
void useBinaryStdio();

// The allocator set up so that memory taken for a large job goes back to
// the system once the job is done.
void tuneMemory();

}  // namespace printagent::agent
