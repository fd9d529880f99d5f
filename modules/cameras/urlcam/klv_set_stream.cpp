// Decoding local sets as a stream delivers them.
#include "klv_set_stream.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "klv_set_line.hpp"
#include "misb/klv_framing.hpp"

namespace zarn::urlcam {
namespace {

// A pending buffer grown for a large set gives its memory back once that set is done.
constexpr size_t kKeptCapacity = 1 << 20;

// The items of one set, freed at the end of the scope (unpack_misb allocates them with malloc).
struct SetItems {
    // Slots are indexed by tag and start null; unpack_misb fills the tags it finds, and std::free
    // on a null slot does nothing, so the destructor may free every slot.
    std::array<klv_item*, MISB_TAG_COUNT> slots{};
    SetItems() = default;
    // Copying is deleted so two owners can never free the same items.
    SetItems(const SetItems&) = delete;
    SetItems& operator=(const SetItems&) = delete;
    ~SetItems() {
        for (klv_item* item : slots) std::free(item);
    }
};

// Builds the error text for a stream that ends inside a set, picked by the part frame_local_set
// found missing. For a cut value it compares the declared length with the bytes after the header:
// 50 pending bytes behind an 18-byte header report 32 available.
std::string truncated(const misb::SetFrame& frame, size_t available) {
    switch (frame.missing) {
        case misb::SetPart::key:
            return "truncated local set (incomplete universal key)";
        case misb::SetPart::length:
            return "truncated local set (no length)";
        case misb::SetPart::length_field:
            return "truncated local set (length)";
        case misb::SetPart::value:
            break;
    }
    return "truncated local set (" + std::to_string(frame.declared) + " bytes declared, " +
           std::to_string(available - frame.header) + " available)";
}

}  // namespace

KlvSetStream::KlvSetStream(Clock clock, uint64_t max_set_length)
    : clock_(std::move(clock)), max_set_length_(max_set_length) {}

// offset_ advances only past decoded sets, so it is the offset of the set that failed. The pending
// bytes and their memory are dropped, and a set error_ makes feed and finish refuse anything more.
void KlvSetStream::fail(const std::string& reason) {
    error_ = "offset " + std::to_string(offset_) + ": " + reason;
    pending_.clear();
    pending_.shrink_to_fit();
}

size_t KlvSetStream::decode_sets(const uint8_t* data, size_t n, std::string& out) {
    size_t used = 0;
    while (used < n) {
        const misb::SetFrame frame = misb::frame_local_set(data + used, n - used, max_set_length_);
        // An incomplete set ends the loop without an error; its bytes stay unused, for feed to
        // keep until more arrive.
        if (frame.status == misb::SetFraming::incomplete) break;
        if (frame.status == misb::SetFraming::not_a_set) {
            fail("not a MISB ST 0601 local set (no universal key)");
            break;
        }
        if (frame.status == misb::SetFraming::too_long) {
            // A header of 0 marks a length field over 8 bytes; otherwise the declared length
            // exceeded max_set_length_.
            fail(frame.header == 0
                     ? std::string("bad local set length (more than 8 length bytes)")
                     : "bad local set length (" + std::to_string(frame.declared) +
                           " bytes declared, more than " + std::to_string(max_set_length_) + ")");
            break;
        }
        // A fresh SetItems for each set, so one set's items are freed before the next set is
        // unpacked.
        SetItems items;
        // The rc goes into the line as it is: a set that unpacks badly still gives a line, and the
        // stream moves on by frame.size.
        const int rc = unpack_misb(data + used, frame.size, items.slots.data());
        append_set_line(out, rc, items.slots.data(), clock_());
        used += frame.size;
        offset_ += frame.size;
    }
    return used;
}

bool KlvSetStream::feed(const uint8_t* data, size_t n, std::string& out) {
    if (!error_.empty()) return false;
    seen_ += n;
    if (pending_.empty()) {
        // The usual case: whole sets straight from the caller's bytes, only a cut set's start is copied.
        const size_t used = decode_sets(data, n, out);
        // Only the unused tail is copied. After a failure, fail has already emptied pending_ and
        // nothing is kept.
        if (error_.empty()) pending_.assign(data + used, data + n);
    } else {
        pending_.insert(pending_.end(), data, data + n);
        // The kept start of a cut set comes first, so it decodes whole once its last bytes arrive.
        // With 10 bytes pending and 100 fed, a 60-byte first set leaves 50 bytes pending.
        const size_t used = decode_sets(pending_.data(), pending_.size(), out);
        if (error_.empty())
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    // The buffer keeps its memory for reuse unless a large set grew it past kKeptCapacity.
    if (pending_.empty() && pending_.capacity() > kKeptCapacity) pending_.shrink_to_fit();
    return error_.empty();
}

bool KlvSetStream::finish() {
    if (!error_.empty()) return false;
    if (pending_.empty()) return true;
    // Any byte still pending at the end is a cut set; framing it again tells which part is
    // missing.
    const misb::SetFrame frame = misb::frame_local_set(pending_.data(), pending_.size(), max_set_length_);
    fail(truncated(frame, pending_.size()));
    return false;
}

}  // namespace zarn::urlcam
