// Subcommands of the zarn runner. Each returns the process exit code.
#pragma once

namespace zarn::runner {

// zarn klv [--count N] [--timeout SECONDS] FILE|-|URL: runs the URL camera plug-in's CLI command "klv decode"
// (raw metadata local sets, or the KLV data streams of MPEG-TS or a stream URL; one JSON object a line).
// modules_dir: the folder whose plug-ins are loaded.
int cmd_klv(int argc, char** argv, const char* modules_dir);

// zarn audit -c FILE list [--history]: prints the audit entries, one JSON object a line; zarn audit -c FILE
// ack CONTEXT [NOTE]: an operator's acknowledgement of an entry.
int cmd_audit(int argc, char** argv);

// zarn probe ...: a device kind's probe or discovery, discovery items printed as JSON lines.
int cmd_probe(int argc, char** argv);

}  // namespace zarn::runner
