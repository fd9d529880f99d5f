// The plug-in's CLI command "klv decode [--count N] [--timeout SECONDS] FILE|-|URL": decodes MISB ST 0601
// local sets, raw and back to back or from the KLV data streams of an MPEG-TS file or a stream URL, and
// prints one JSON line per set as the input arrives. The runner's `zarn klv` is an alias of it.
#pragma once

namespace zarn::urlcam {

inline constexpr const char* kKlvDecodeCommand = "klv decode";
inline constexpr const char* kKlvDecodeSummary = "Decode MISB ST 0601 KLV local sets";
extern const char* const kKlvDecodeUsage;

// Runs the command (argv: "klv", "decode", options, FILE; borrowed), printing through zarn_cli on fd. Returns
// the CLI result code: 0 done, 1 wrong arguments (the host shows the usage), 2 input that cannot be read or
// is not back-to-back local sets (after the lines of the sets before the fault).
int run_klv_decode(int fd, int argc, const char* const* argv);

}  // namespace zarn::urlcam
