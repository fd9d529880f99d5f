// The watchdog's view of the system's processes: list them with their executable names, terminate one.
// Each platform supplies its own implementation (process_table_posix.cpp here).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::pidwatch {

using process_id = long;

struct ProcessInfo {
    process_id pid = 0;
    std::string exe_name;  // base name of the executable, without directories
    // The system stores only a prefix of long names (POSIX comm); exe_name is then that prefix.
    bool name_truncated = false;
};

// A snapshot of the running processes. Processes that vanish while it is taken are left out; a snapshot
// that cannot be taken at all is empty.
std::vector<ProcessInfo> list_processes();

// Whether the process counts as running the program called name (e.g. "zarn.exe").
bool process_matches(const ProcessInfo& process, std::string_view name);

// Terminates the process at once (no chance to clean up). False when it could not be done.
bool terminate_process(process_id pid);

process_id current_process_id();

}  // namespace zarn::pidwatch
