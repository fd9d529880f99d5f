#include "faults.hpp"

#include <array>
#include <charconv>

namespace isapi_sim {

namespace {

constexpr std::array kSwitches{
    FaultSwitch{"stall", &Faults::stall},
    FaultSwitch{"close-mid", &Faults::close_mid},
    FaultSwitch{"split", &Faults::split},
    FaultSwitch{"jpeg", &Faults::jpeg},
    FaultSwitch{"malformed", &Faults::malformed},
    FaultSwitch{"charset", &Faults::charset},
    FaultSwitch{"boundary-mismatch", &Faults::boundary_mismatch},
    FaultSwitch{"http10", &Faults::http10},
    FaultSwitch{"xml-charset", &Faults::xml_charset},
};

int parse_switch_value(std::string_view value) {
    if (value == "1" || value == "true" || value == "on" || value == "yes" || value.empty()) return 1;
    if (value == "0" || value == "false" || value == "off" || value == "no") return 0;
    return -1;
}

}  // namespace

std::span<const FaultSwitch> fault_switches() {
    return kSwitches;
}

std::string set_fault(Faults& faults, std::string_view name, std::string_view value) {
    if (name == "status") {
        int code = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
        if (ec != std::errc{} || end != value.data() + value.size() ||
            (code != 0 && (code < 100 || code > 599))) {
            return "status must be 0 (off) or an HTTP status code from 100 to 599";
        }
        faults.status = code;
        return {};
    }
    for (const auto& entry : kSwitches) {
        if (name != entry.name) continue;
        int on = parse_switch_value(value);
        if (on < 0) return std::string(name) + " takes 1/0, true/false or on/off";
        faults.*entry.member = on == 1;
        return {};
    }
    std::string known = "status";
    for (const auto& entry : kSwitches) known += std::string(", ") + entry.name;
    return "unknown fault '" + std::string(name) + "' (known: " + known + ")";
}

std::string describe_faults(const Faults& faults) {
    std::string text;
    for (const auto& entry : kSwitches) {
        if (!(faults.*entry.member)) continue;
        if (!text.empty()) text += ' ';
        text += entry.name;
    }
    if (faults.status != 0) {
        if (!text.empty()) text += ' ';
        text += "status=" + std::to_string(faults.status);
    }
    return text.empty() ? "none" : text;
}

}  // namespace isapi_sim
