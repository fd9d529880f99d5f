// The paged OpenAccess reads: one page of a reply ("count" and "item_list"), the rule that decides whether
// another page follows, and the catalogue texts the probe returns (devices, event categories, acknowledgement
// history), every inserted text JSON-escaped.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "lenel_reply.hpp"
#include "lenel_state.hpp"

namespace lenel {

inline constexpr size_t kPageSize = 100;
// A listing longer than this is not a catalogue but a server that pages forever.
inline constexpr long kMaxPages = 10000;

// "&page_size=100&page_number=<n>".
std::string page_query(long page);

struct Page {
    Json json;
    const zarn_json* items = nullptr;  // the "item_list" array, borrowed from json
    size_t count = 0;
};

// One page of a listing. `status_format` is the request's text for a status other than 200 ("%ld").
Result<Page> read_page(const Reply& reply, const char* status_format);

// Follows the pages of one listing: a full page asks for the next one; a page that repeats the previous one,
// or a listing past kMaxPages, ends it with an error.
class PageSequence {
  public:
    enum class Next { fetch, done, failed };
    long number() const noexcept { return page_; }
    // After page number() was read with `count` items and the body `body`; on failed, `error` says why.
    Next after(size_t count, const std::string& body, std::string& error);

  private:
    long page_ = 1;
    std::string previous_;  // body of the previous full page
};

// A JSON array text built element by element.
class ArrayText {
  public:
    void add(const std::string& element) {
        if (!empty()) text_ += ',';
        text_ += element;
    }
    bool empty() const noexcept { return text_.size() == 1; }
    std::string close() const { return text_ + "]"; }

  private:
    std::string text_ = "[";
};

// Performs one GET: the reply, or libcurl's text for a transfer that failed. The REST client provides it.
using FetchFn = std::function<Result<Reply>(const std::string& url)>;

// ".../instances?version=<v>&type_name=<type>" of a catalogue listing.
std::string instances_url(const GatewaySettings& settings, const char* type_name);
// The acknowledgement history since the probe's timestamp (passed through unformatted).
std::string ack_history_url(const GatewaySettings& settings, const std::string& since);

// Reads every page of a listing (`fixed_url` plus the page query) and hands each page to `add`. With `trace`,
// each request and reply is a debug line. False with `error` set at the first failure.
using AddItemsFn = std::function<bool(const Page&, std::string& error)>;
bool read_listing(const std::string& fixed_url, const char* status_format, bool trace, const FetchFn& fetch,
                  const AddItemsFn& add, std::string& error);

// Adds the elements of one page of a device kind ("Lnl_Panel", "Lnl_Reader", "Lnl_AlarmInput",
// "Lnl_AlarmOutput") to `out`. False with `error` set (and the kind's failure logged) when an item cannot be
// read.
bool add_device_items(const char* kind, const Page& page, ArrayText& out, std::string& error);
// Event subtypes ("Lnl_EventSubtypeDefinition") as "{"id":"TTT/SSS","name":...}".
bool add_event_category_items(const Page& page, ArrayText& out, std::string& error);
// Acknowledgement history ("Lnl_AlarmAckHistory") as "{"serial_number":...,"status":...,"note":...}".
bool add_ack_history_items(const Page& page, ArrayText& out, std::string& error);

}  // namespace lenel
