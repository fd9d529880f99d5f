// Every function and variable the interface headers declare resolves in libzarn, so that a plug-in calling
// one is never refused at load time. Headers whose services are not built yet are listed below; the list is
// printed, and a listed header whose symbols all resolve must leave it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Symbol {
    const char* header;
    const char* name;
};

#define ZARN_SYMBOL(header, name) {header, name},
const Symbol kDeclared[] = {
#include "host_symbols.inc"
};
#undef ZARN_SYMBOL

// Not yet built: header, or "header:function" for a single function of a header.
const std::set<std::string> kNotYetBuilt = {};

bool listed(const Symbol& s) {
    return kNotYetBuilt.count(s.header) || kNotYetBuilt.count(std::string(s.header) + ":" + s.name);
}

TEST(HostSymbols, EveryDeclaredSymbolResolves) {
    void* lib = dlopen(ZARN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    ASSERT_GT(std::size(kDeclared), 150u) << "the header scan found too little";
    std::map<std::string, std::vector<std::string>> pending;  // list entry -> unresolved names
    std::set<std::string> listed_entries_seen;
    for (const Symbol& s : kDeclared) {
        const bool found = dlsym(lib, s.name) != nullptr;
        if (!listed(s)) {
            EXPECT_TRUE(found) << s.header << " declares " << s.name << ", which libzarn does not define";
            continue;
        }
        const std::string entry =
            kNotYetBuilt.count(s.header) ? std::string(s.header) : std::string(s.header) + ":" + s.name;
        listed_entries_seen.insert(entry);
        if (!found) pending[entry].push_back(s.name);
    }
    for (const auto& entry : kNotYetBuilt) {
        EXPECT_TRUE(listed_entries_seen.count(entry)) << entry << " is listed but declares nothing";
        EXPECT_TRUE(pending.count(entry))
            << entry << " is fully built now: take it off the not-yet-built list";
    }
    std::printf("Not yet built (declared, not in libzarn):\n");
    for (const auto& [entry, names] : pending) {
        std::printf("  %s: %zu function(s):", entry.c_str(), names.size());
        for (const auto& n : names) std::printf(" %s", n.c_str());
        std::printf("\n");
    }
    dlclose(lib);
}

}  // namespace
