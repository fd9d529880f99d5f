// Arbitrary replies of the host's list of acknowledged entries: the entries kept, each read into an item, its
// AcknowledgeAlarm body and its confirming entry; and the same bytes handed over as one control-message
// entry.
#include <cstdint>
#include <string>
#include <vector>

#include "lenel_ack.hpp"
#include "lenel_fuzz_state.hpp"

namespace {

void acknowledge(zarn_json* entry) {
    auto item = lenel::new_ack_item(entry);
    if (!item || lenel::parse_ack_event(*item.get()) != 0) return;
    lenel::ack_request_body(*item.get());
    lenel::push_ack_confirmation("00000b01", *item.get(), lenel_fuzz::inspect_push);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lenel_fuzz::state();
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (auto& entry : lenel::poll_reply_entries(text.c_str(), "00000b01")) acknowledge(entry.get());
    lenel::Json single(zarn_json_load_string(text.c_str(), 0));
    if (single) acknowledge(single.get());
    return 0;
}
