#include "catalogue.hpp"

#include <algorithm>

#include "query.hpp"

namespace onguard_sim {

namespace {

const std::vector<CatalogueKind> kKinds = {
    {"panels", "Lnl_Panel", {"ID"}, "Name"},
    {"readers", "Lnl_Reader", {"PanelID", "ReaderID"}, "Name"},
    {"alarm_inputs", "Lnl_AlarmInput", {"PanelID", "AlarmPanelID", "InputID"}, "Name"},
    {"alarm_outputs", "Lnl_AlarmOutput", {"PanelID", "AlarmPanelID", "OutputID"}, "Name"},
    {"event_subtypes", "Lnl_EventSubtypeDefinition", {"TypeID", "SubtypeID"}, "Description"},
    {"ack_history", "Lnl_AlarmAckHistory", {"SerialNumber", "AckStatus"}, "AckNote"},
};

struct Subtype {
    int type;
    int subtype;
    const char* description;
};

// Common OnGuard event kinds; a generated catalogue numbers its own instead.
constexpr Subtype kSubtypes[] = {
    {4, 13, "Access Granted"},     {4, 14, "Access Denied"},
    {5, 1, "Door Forced Open"},    {5, 2, "Door Held Open"},
    {8, 1, "Alarm Active"},        {8, 2, "Alarm Restored"},
    {9, 1, "Communications Lost"}, {9, 2, "Communications Restored"},
};

JsonPtr item(std::initializer_list<std::pair<const char*, int>> integers, const char* text_name,
             const std::string& text) {
    JsonPtr object = json_own(json_object());
    for (auto [name, value] : integers) json_object_set_new(object.get(), name, json_integer(value));
    json_object_set_new(object.get(), text_name, json_string(text.c_str()));
    return object;
}

}  // namespace

std::span<const CatalogueKind> catalogue_kinds() {
    return kKinds;
}

const CatalogueKind* find_kind(std::string_view name) {
    for (const auto& kind : kKinds) {
        if (name == kind.name || iequals(name, kind.type_name)) return &kind;
    }
    return nullptr;
}

std::string check_item(const CatalogueKind& kind, const json_t* item) {
    if (!json_is_object(item)) return std::string("an item of ") + kind.name + " must be a JSON object";
    for (const char* name : kind.integers) {
        if (!json_is_integer(json_object_get(item, name))) {
            return std::string(kind.name) + " items need an integer \"" + name + "\"";
        }
    }
    if (!json_is_string(json_object_get(item, kind.text))) {
        return std::string(kind.name) + " items need a text \"" + kind.text + "\"";
    }
    return {};
}

Catalogue Catalogue::generated(const CatalogueSize& size) {
    Catalogue c;
    auto& panels = c.items_[0];
    auto& readers = c.items_[1];
    auto& inputs = c.items_[2];
    auto& outputs = c.items_[3];
    auto& subtypes = c.items_[4];
    auto& history = c.items_[5];
    for (int p = 1; p <= size.panels; ++p) {
        panels.push_back(item({{"ID", p}}, "Name", "Panel " + std::to_string(p)));
        for (int r = 1; r <= size.readers_per_panel; ++r) {
            readers.push_back(item({{"PanelID", p}, {"ReaderID", r}}, "Name",
                                   "Reader " + std::to_string(r) + " of panel " + std::to_string(p)));
        }
        for (int i = 1; i <= size.inputs_per_panel; ++i) {
            inputs.push_back(item({{"PanelID", p}, {"AlarmPanelID", 1}, {"InputID", i}}, "Name",
                                  "Input " + std::to_string(i) + " of panel " + std::to_string(p)));
        }
        for (int o = 1; o <= size.outputs_per_panel; ++o) {
            outputs.push_back(item({{"PanelID", p}, {"AlarmPanelID", 1}, {"OutputID", o}}, "Name",
                                   "Output " + std::to_string(o) + " of panel " + std::to_string(p)));
        }
    }
    if (size.event_subtypes == 0) {
        for (const auto& s : kSubtypes) {
            subtypes.push_back(
                item({{"TypeID", s.type}, {"SubtypeID", s.subtype}}, "Description", s.description));
        }
    } else {
        for (int n = 0; n < size.event_subtypes; ++n) {
            subtypes.push_back(item({{"TypeID", 1 + n / 100}, {"SubtypeID", n % 100}}, "Description",
                                    "Event kind " + std::to_string(n + 1)));
        }
    }
    JsonPtr ack = item({{"SerialNumber", 900}, {"AckStatus", 2}}, "AckNote", "Checked on site");
    json_object_set_new(ack.get(), "AckTimeUTC", json_string("2024-01-01T08:00:00Z"));
    json_object_set_new(ack.get(), "PanelID", json_integer(1));
    json_object_set_new(ack.get(), "AlarmID", json_integer(8));
    history.push_back(std::move(ack));
    return c;
}

std::size_t Catalogue::index(const CatalogueKind& kind) const {
    return static_cast<std::size_t>(&kind - kKinds.data());
}

std::string Catalogue::replace(const json_t* object) {
    if (!json_is_object(object)) return "a catalogue must be a JSON object of lists";
    std::vector<std::pair<std::size_t, std::vector<JsonPtr>>> replaced;
    const char* key = nullptr;
    json_t* value = nullptr;
    json_object_foreach(const_cast<json_t*>(object), key, value) {
        const CatalogueKind* kind = find_kind(key);
        if (!kind) {
            std::string known;
            for (const auto& k : kKinds) known += std::string(known.empty() ? "" : ", ") + k.name;
            return std::string("unknown catalogue kind '") + key + "' (known: " + known + ")";
        }
        if (!json_is_array(value)) return std::string("'") + key + "' must be a list";
        std::vector<JsonPtr> items;
        std::size_t i = 0;
        json_t* element = nullptr;
        json_array_foreach(value, i, element) {
            if (auto why = check_item(*kind, element); !why.empty()) return why;
            items.push_back(json_own(json_deep_copy(element)));
        }
        replaced.emplace_back(index(*kind), std::move(items));
    }
    for (auto& [at, items] : replaced) items_[at] = std::move(items);
    return {};
}

std::string Catalogue::add(const CatalogueKind& kind, const json_t* items) {
    std::vector<JsonPtr> added;
    if (json_is_array(items)) {
        std::size_t i = 0;
        json_t* element = nullptr;
        json_array_foreach(items, i, element) {
            if (auto why = check_item(kind, element); !why.empty()) return why;
            added.push_back(json_own(json_deep_copy(element)));
        }
    } else {
        if (auto why = check_item(kind, items); !why.empty()) return why;
        added.push_back(json_own(json_deep_copy(items)));
    }
    auto& list = items_[index(kind)];
    for (auto& element : added) list.push_back(std::move(element));
    return {};
}

void Catalogue::clear(const CatalogueKind& kind) {
    items_[index(kind)].clear();
}

const std::vector<JsonPtr>& Catalogue::items(const CatalogueKind& kind) const {
    return items_[index(kind)];
}

JsonPtr Catalogue::to_json() const {
    JsonPtr object = json_own(json_object());
    for (const auto& kind : kKinds) {
        json_t* list = json_array();
        for (const auto& element : items(kind)) json_array_append(list, element.get());
        json_object_set_new(object.get(), kind.name, list);
    }
    return object;
}

std::vector<std::string> Catalogue::known_properties(const CatalogueKind& kind) const {
    std::vector<std::string> names(kind.integers.begin(), kind.integers.end());
    names.emplace_back(kind.text);
    for (const auto& element : items(kind)) {
        const char* key = nullptr;
        json_t* value = nullptr;
        json_object_foreach(element.get(), key, value) {
            if (std::find(names.begin(), names.end(), key) == names.end()) names.emplace_back(key);
        }
    }
    return names;
}

}  // namespace onguard_sim
