#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace onguard_sim {

// One OpenAccess type that the simulator serves through `instances`.
struct CatalogueKind {
    const char* name;                   // as in the catalogue file and the /sim/catalogue endpoints
    const char* type_name;              // the OpenAccess type name
    std::vector<const char*> integers;  // required integer properties
    const char* text;                   // required text property
};

std::span<const CatalogueKind> catalogue_kinds();
// By catalogue name or OpenAccess type name (type names without regard to case).
const CatalogueKind* find_kind(std::string_view name);

// How many of each a generated catalogue holds.
struct CatalogueSize {
    int panels = 2;
    int readers_per_panel = 2;
    int inputs_per_panel = 2;
    int outputs_per_panel = 1;
    int event_subtypes = 0;  // 0: the built-in list of common event kinds
};

// Panels, readers, alarm inputs and outputs, event subtypes and the acknowledgement history,
// each kept as the property maps that `instances` answers with, in the order they were added.
class Catalogue {
  public:
    static Catalogue generated(const CatalogueSize& size);

    // Replaces the kinds that the object names (each a list of property maps); the reason when
    // the object is not a valid catalogue, in which case nothing changed.
    std::string replace(const json_t* object);
    // Appends one property map or a list of them to a kind.
    std::string add(const CatalogueKind& kind, const json_t* items);
    void clear(const CatalogueKind& kind);

    const std::vector<JsonPtr>& items(const CatalogueKind& kind) const;
    JsonPtr to_json() const;
    // The properties that items of a kind have (the required ones and any an item carries).
    std::vector<std::string> known_properties(const CatalogueKind& kind) const;

  private:
    std::size_t index(const CatalogueKind& kind) const;
    std::vector<std::vector<JsonPtr>> items_ = std::vector<std::vector<JsonPtr>>(catalogue_kinds().size());
};

// Why a property map is not a valid item of the kind; empty when it is.
std::string check_item(const CatalogueKind& kind, const json_t* item);

}  // namespace onguard_sim
