// Arbitrary pages of logged events (translated like live ones), the same bytes as a timestamp read from a
// buffer of exactly their size, and as pages of the catalogue listings.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lenel_catalogue.hpp"
#include "lenel_fuzz_state.hpp"
#include "lenel_logged.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy: a read past the end is a sanitizer report, not a lucky terminator.
    std::unique_ptr<char[]> exact(new char[size ? size : 1]);
    if (size) std::memcpy(exact.get(), data, size);
    lenel::parse_logged_timestamp(std::string_view(exact.get(), size));

    const lenel::Reply reply{200, std::string("application/json"),
                             std::string(reinterpret_cast<const char*>(data), size)};
    lenel::handle_logged_events_page(lenel_fuzz::state(), reply);

    auto page = lenel::read_page(reply, "Could not get events information. Response code: %ld");
    if (page) {
        std::string error;
        lenel::ArrayText out;
        for (const char* kind : {"Lnl_Panel", "Lnl_Reader", "Lnl_AlarmInput", "Lnl_AlarmOutput"})
            lenel::add_device_items(kind, *page.value, out, error);
        lenel::add_event_category_items(*page.value, out, error);
        lenel::add_ack_history_items(*page.value, out, error);
        lenel::PageSequence pages;
        pages.after(page.value->count, reply.body, error);
    }
    return 0;
}
