// Pushes held in memory (waiting for the writer, or for a retry), their texts back to back in one buffer:
// once the buffers have grown, adding a push allocates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit_store.hpp"

namespace zarn::audit {

class PushQueue {
  public:
    void add(const Facts& f, std::string_view body, int64_t pushed_at_ms) {
        items_.push_back({bytes_.size(), f.context.size(), f.source.size(), body.size(), f.category,
                          f.note_ack, f.ack_confirm, pushed_at_ms});
        bytes_.append(f.context).append(f.source).append(body);
    }
    void add(const Push& p) { add(p.facts, p.body, p.pushed_at_ms); }
    // Appends the pushes of another queue from index `from` on, in their order.
    void add_from(const PushQueue& other, size_t from) {
        for (size_t i = from; i < other.size(); ++i) add(other.at(i));
    }

    size_t size() const { return items_.size(); }
    size_t bytes() const { return bytes_.size(); }
    bool empty() const { return items_.empty(); }

    // Push i, as views into this queue (valid until the queue changes).
    Push at(size_t i) const {
        const Item& item = items_[i];
        std::string_view all(bytes_);
        Push p;
        p.facts.context = all.substr(item.offset, item.context_size);
        p.facts.source = all.substr(item.offset + item.context_size, item.source_size);
        p.facts.category = item.category;
        p.facts.note_ack = item.note_ack;
        p.facts.ack_confirm = item.ack_confirm;
        p.body = all.substr(item.offset + item.context_size + item.source_size, item.body_size);
        p.pushed_at_ms = item.pushed_at_ms;
        return p;
    }

    // The queued pushes, as views into this queue.
    void views(std::vector<Push>& out) const {
        out.clear();
        out.reserve(items_.size());
        for (size_t i = 0; i < items_.size(); ++i) out.push_back(at(i));
    }

    // Forgets the first n pushes (the ones stored).
    void drop_front(size_t n) {
        if (n >= items_.size()) {
            clear();
            return;
        }
        const size_t cut = items_[n].offset;
        bytes_.erase(0, cut);
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
        for (Item& item : items_) item.offset -= cut;
    }

    // Empties the queue; a buffer that grew past keep_bytes during a burst is given back.
    void clear(size_t keep_bytes = size_t{4} << 20) {
        items_.clear();
        if (bytes_.capacity() > keep_bytes)
            std::string().swap(bytes_);
        else
            bytes_.clear();
    }

  private:
    struct Item {
        size_t offset, context_size, source_size, body_size;
        std::optional<int64_t> category;
        bool note_ack, ack_confirm;
        int64_t pushed_at_ms;
    };
    std::string bytes_;
    std::vector<Item> items_;
};

}  // namespace zarn::audit
