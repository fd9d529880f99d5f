// Pushes held in memory (waiting for the writer, or for a retry), their texts back to back in blocks of a
// fixed size: once the blocks are there, adding a push allocates nothing, and a queue that grows during a
// burst takes new blocks instead of copying everything it holds into a larger buffer.
#pragma once

#include <algorithm>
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
        const size_t size = f.context.size() + f.source.size() + body.size();
        std::string& block = block_for(size);
        items_.push_back({used_ - 1, block.size(), f.context.size(), f.source.size(), body.size(), f.category,
                          f.note_ack, f.ack_confirm, pushed_at_ms});
        block.append(f.context).append(f.source).append(body);
        bytes_ += size;
    }
    void add(const Push& p) { add(p.facts, p.body, p.pushed_at_ms); }
    // Appends the pushes of another queue from index `from` on, in their order.
    void add_from(const PushQueue& other, size_t from) {
        for (size_t i = from; i < other.size(); ++i) add(other.at(i));
    }

    size_t size() const { return items_.size(); }
    size_t bytes() const { return bytes_; }
    bool empty() const { return items_.empty(); }

    // Push i, as views into this queue (valid until the queue changes).
    Push at(size_t i) const {
        const Item& item = items_[i];
        std::string_view all(blocks_[item.block]);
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
        PushQueue rest;
        rest.add_from(*this, n);
        *this = std::move(rest);
    }

    // Empties the queue; blocks past keep_bytes, taken during a burst, are given back.
    void clear(size_t keep_bytes = size_t{4} << 20) {
        items_.clear();
        bytes_ = 0;
        used_ = 0;
        size_t kept = 0, keep = 0;
        for (; keep < blocks_.size() && kept + blocks_[keep].capacity() <= keep_bytes; ++keep) {
            kept += blocks_[keep].capacity();
            blocks_[keep].clear();
        }
        blocks_.resize(keep);
    }

  private:
    static constexpr size_t kBlockBytes = size_t{1} << 20;

    // A block with room for `size` more bytes: the last one in use, else the next (spare or new).
    std::string& block_for(size_t size) {
        if (used_ > 0 && blocks_[used_ - 1].capacity() - blocks_[used_ - 1].size() >= size)
            return blocks_[used_ - 1];
        if (used_ == blocks_.size()) blocks_.emplace_back();
        std::string& block = blocks_[used_++];
        if (block.capacity() < size || block.capacity() < kBlockBytes)
            block.reserve(std::max(kBlockBytes, size));
        return block;
    }

    struct Item {
        size_t block, offset, context_size, source_size, body_size;
        std::optional<int64_t> category;
        bool note_ack, ack_confirm;
        int64_t pushed_at_ms;
    };
    std::vector<std::string> blocks_;  // [0, used_) hold pushes; the rest are empty spares
    size_t used_ = 0;
    size_t bytes_ = 0;  // bytes of the pushes' texts
    std::vector<Item> items_;
};

}  // namespace zarn::audit
