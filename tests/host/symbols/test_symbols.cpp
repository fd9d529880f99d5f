// Every function and variable the interface headers declare resolves in libzarn, so that a plug-in calling
// one is never refused at load time. Headers whose services are not built yet are listed below; the list is
// printed, and a listed header whose symbols all resolve must leave it.
// The other direction: libzarn exports nothing but that C interface and the runner's private C++ (its own
// version node), and no plug-in imports from the private node.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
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
    // Kept loaded to the end: the library's process-lifetime singletons would otherwise be reported as leaks
    // once its code is gone.
    void* lib = dlopen(ZARN_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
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

// The dynamic symbols `nm` lists for a file: "name@VERSION" (demangled), defined or undefined ones.
std::vector<std::string> dynamic_symbols(const std::string& file, bool defined) {
    const std::string command = std::string("nm -D -C --with-symbol-versions ") +
                                (defined ? "--defined-only" : "--undefined-only") + " '" + file + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> out;
    if (!pipe) return out;
    char line[8192];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // "ADDRESS TYPE NAME" for defined symbols, "         U NAME" for undefined ones.
        const auto type_at = text.find_first_not_of(' ', text.find(' '));
        if (type_at == std::string::npos || type_at + 2 > text.size()) continue;
        out.push_back(text.substr(type_at + 2));
    }
    return out;
}

std::string version_of(const std::string& symbol) {
    const auto at = symbol.rfind('@');
    return at == std::string::npos ? "" : symbol.substr(at + 1);
}

std::string name_of(const std::string& symbol) {
    return symbol.substr(0, symbol.find('@'));
}

TEST(HostSymbols, LibzarnExportsTheCInterfaceAndTheRunnersNodeOnly) {
    std::set<std::string> declared;
    for (const Symbol& s : kDeclared) declared.insert(s.name);
    const auto exported = dynamic_symbols(ZARN_LIBRARY, true);
    ASSERT_GT(exported.size(), 150u);
    for (const auto& symbol : exported) {
        const std::string version = version_of(symbol), name = name_of(symbol);
        if (name == "ZARN_1" || name == "ZARN_HOST_PRIVATE") continue;  // the version nodes themselves
        if (version == "ZARN_1") {
            EXPECT_TRUE(declared.count(name)) << name << " is exported but no interface header declares it";
        } else {
            EXPECT_EQ(version, "ZARN_HOST_PRIVATE") << symbol;
            EXPECT_TRUE(name.rfind("zarn::host::", 0) == 0 || name.rfind("zarn::audit::", 0) == 0 ||
                        name.rfind("zarn::api::", 0) == 0)
                << symbol << " is exported outside the runner's namespaces";
        }
    }
}

TEST(HostSymbols, PluginsImportOnlyTheCInterface) {
    size_t plugins = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZARN_MODULES_DIR)) {
        const std::string file = entry.path().string();
        if (entry.path().extension() != ".so") continue;
        ++plugins;
        for (const auto& symbol : dynamic_symbols(file, false))
            EXPECT_NE(version_of(symbol), "ZARN_HOST_PRIVATE")
                << entry.path().filename().string() << " imports the runner's private " << name_of(symbol);
    }
    EXPECT_GE(plugins, 4u) << "the four plug-ins are built before this test";
}

}  // namespace
