#pragma once

#include <span>
#include <string>
#include <string_view>

namespace isapi_sim {

// Ways the simulated device can misbehave. The header-level ones (stall, status, charset,
// boundary_mismatch, http10) are taken when a stream opens; the others apply to every document
// written from the moment they are switched on.
struct Faults {
    bool stall = false;              // send the stream's headers, then nothing
    bool close_mid = false;          // close the connection in the middle of the next document
    bool split = false;              // write each part in several pieces with small delays
    bool jpeg = false;               // an image/jpeg part after every document
    bool malformed = false;          // documents go out as broken XML
    bool charset = false;            // "multipart/mixed;boundary=...;charset=..." (no blank)
    bool boundary_mismatch = false;  // the body uses another boundary than the header announces
    bool http10 = false;             // the stream answers with HTTP/1.0
    bool xml_charset = false;        // ISAPI replies say "application/xml; charset=..."
    int status = 0;                  // answer the stream with this status (0: off)
};

struct FaultSwitch {
    const char* name;
    bool Faults::*member;
};

// The on/off switches by their command-line and query names ("close-mid", ...).
std::span<const FaultSwitch> fault_switches();

// Sets one fault by name ("status" or a switch name) from its text value ("1", "0", "true",
// "false", "on", "off"; a status code for "status"). Returns an empty text or the reason it refused.
std::string set_fault(Faults& faults, std::string_view name, std::string_view value);

// Short text for logs, e.g. "jpeg split status=503" or "none".
std::string describe_faults(const Faults& faults);

}  // namespace isapi_sim
