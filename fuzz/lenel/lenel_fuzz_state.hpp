// A gateway state for the fuzz targets: mapping tables over the devices and events the seeds use, pushes
// turned into JSON text (as the audit log would store them) and then dropped, and no log output.
#pragma once

#include "lenel_devices.hpp"
#include "lenel_events.hpp"
#include "lenel_state.hpp"
#include "zarn/logger.h"

namespace lenel_fuzz {

inline int inspect_push(zarn_auditentry* entry) {
    lenel::JsonText text(zarn_json_dump_string_format(zarn_auditentry_json(entry), 0));
    return text ? 0 : -1;
}

inline lenel_gateway_state& state() {
    static lenel_gateway_state* s = [] {
        zarn_log_set_stderr(0);
        auto* created = new lenel_gateway_state();
        created->settings.objid = "00000b01";
        created->audit_push = inspect_push;
        lenel::fill_devices(*created, R"({"007/012/000":["cam-a","cam-b"],"001/000/000":[]})");
        lenel::fill_events(*created, R"({"004/013":{"type":"ALERT"},"004/014":{"type":"INFO"}})");
        return created;
    }();
    return *s;
}

}  // namespace lenel_fuzz
