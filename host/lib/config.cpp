// Variables, categories and INI-style configuration files.
//
// Format: "[category]" lines, "NAME = value" lines, and comments starting with ";" or "#": on a line of their
// own, or after a value when whitespace comes before them outside a double-quoted string (so JSON values keep
// their ";" and "#").
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "zarn/config.h"
#include "zarn/logger.h"
#include "zarn/memory.h"

struct zarn_category {
    std::string name;
    std::string file;
    int lineno = -1;
    struct zarn_variable* root = nullptr;
    struct zarn_variable* last = nullptr;
};

struct zarn_config {
    std::list<zarn_category*> categories;
};

namespace {

// A variable and its texts live in one block.
struct zarn_variable* make_variable(const char* name, const char* value, const char* filename, int lineno) {
    size_t nl = std::strlen(name) + 1, vl = std::strlen(value) + 1, fl = std::strlen(filename) + 1;
    auto* block = static_cast<char*>(std::calloc(1, sizeof(struct zarn_variable) + nl + vl + fl));
    if (!block) return nullptr;
    auto* var = reinterpret_cast<struct zarn_variable*>(block);
    char* p = block + sizeof(struct zarn_variable);
    std::memcpy(p, name, nl);
    var->name = p;
    p += nl;
    std::memcpy(p, value, vl);
    var->value = p;
    p += vl;
    std::memcpy(p, filename, fl);
    var->file = p;
    var->lineno = lineno;
    return var;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Where a trailing comment starts in a value text, or npos.
size_t comment_start(std::string_view value) {
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && quoted) {
            ++i;  // an escaped character inside a string, a quote included
        } else if (c == '"') {
            quoted = !quoted;
        } else if ((c == ';' || c == '#') && !quoted && i > 0 &&
                   (value[i - 1] == ' ' || value[i - 1] == '\t')) {
            return i;
        }
    }
    return std::string_view::npos;
}

void link_last(zarn_category* cat, struct zarn_variable* var) {
    while (var) {
        struct zarn_variable* next = var->next;
        var->next = nullptr;
        if (cat->last)
            cat->last->next = var;
        else
            cat->root = var;
        cat->last = var;
        var = next;
    }
}

struct ParseResult {
    std::unique_ptr<zarn_config, void (*)(zarn_config*)> config{nullptr, zarn_config_destroy};
    std::string error;
};

ParseResult parse(std::istream& in, const std::string& path) {
    ParseResult result;
    result.config.reset(zarn_config_new());
    zarn_category* current = nullptr;
    std::string raw;
    int lineno = 0;
    auto fail = [&](const std::string& why) {
        result.error = path + ":" + std::to_string(lineno) + ": " + why;
        result.config.reset();
        return std::move(result);
    };
    while (std::getline(in, raw)) {
        ++lineno;
        if (raw.find('\0') != std::string::npos) return fail("zero byte in line");
        std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string::npos) return fail("category line without ']'");
            std::string rest = trim(line.substr(close + 1));
            if (!rest.empty() && rest[0] != ';' && rest[0] != '#') return fail("text after category name");
            std::string name = trim(line.substr(1, close - 1));
            if (name.empty()) return fail("empty category name");
            current = zarn_category_new(name.c_str(), path.c_str(), lineno);
            if (!current) return fail("out of memory");
            zarn_category_append(result.config.get(), current);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("expected 'NAME = value' or '[category]'");
        std::string name = trim(line.substr(0, eq));
        std::string value = line.substr(eq + 1);
        if (size_t comment = comment_start(value); comment != std::string::npos) value.resize(comment);
        value = trim(value);
        if (name.empty()) return fail("empty variable name");
        if (!current) return fail("variable outside of a category");
        struct zarn_variable* var = make_variable(name.c_str(), value.c_str(), path.c_str(), lineno);
        if (!var) return fail("out of memory");
        link_last(current, var);
    }
    return result;
}

}  // namespace

extern "C" {

ZARN_API struct zarn_variable* _zarn_variable_new(const char* name, const char* value, const char* filename,
                                                  const char* file, int line, const char* function) {
    if (!name || !*name) return nullptr;
    struct zarn_variable* var = make_variable(name, value ? value : "", filename ? filename : "", 0);
    if (!var)
        zarn_log(ZARN_LOG_LEVEL_ERROR, file ? file : "?", line, function ? function : "?",
                 "Could not allocate variable '%s'", name);
    return var;
}

ZARN_API void zarn_variables_destroy(struct zarn_variable* var) {
    while (var) {
        struct zarn_variable* next = var->next;
        std::free(var);
        var = next;
    }
}

ZARN_API const char* zarn_variable_find(const struct zarn_variable* list, const char* name) {
    if (!name) return nullptr;
    for (; list; list = list->next)
        if (std::strcmp(list->name, name) == 0) return list->value;
    return nullptr;
}

ZARN_API void zarn_variable_append(struct zarn_category* category, struct zarn_variable* var) {
    if (!category) {
        zarn_variables_destroy(var);
        return;
    }
    link_last(category, var);
}

ZARN_API void zarn_variable_upsert(struct zarn_category* category, struct zarn_variable* var) {
    if (!category || !var) {
        zarn_variables_destroy(var);
        return;
    }
    struct zarn_variable* rest = var->next;
    var->next = nullptr;
    struct zarn_variable** link = &category->root;
    struct zarn_variable* prev = nullptr;
    for (struct zarn_variable* cur = category->root; cur; prev = cur, link = &cur->next, cur = cur->next) {
        if (std::strcmp(cur->name, var->name) == 0) {
            var->next = cur->next;
            *link = var;
            if (category->last == cur) category->last = var;
            cur->next = nullptr;
            zarn_variables_destroy(cur);
            zarn_variable_upsert(category, rest);
            return;
        }
    }
    (void)prev;
    link_last(category, var);
    zarn_variable_upsert(category, rest);
}

ZARN_API void zarn_variable_list_upsert(struct zarn_variable** head, struct zarn_variable* var) {
    if (!head || !var) {
        zarn_variables_destroy(var);
        return;
    }
    zarn_category tmp;
    tmp.root = *head;
    for (tmp.last = tmp.root; tmp.last && tmp.last->next;) tmp.last = tmp.last->next;
    zarn_variable_upsert(&tmp, var);
    *head = tmp.root;
}

ZARN_API struct zarn_category* zarn_category_new(const char* name, const char* in_file, int lineno) {
    auto* cat = new (std::nothrow) zarn_category();
    if (!cat) return nullptr;
    cat->name = name ? name : "";
    cat->file = in_file ? in_file : "";
    cat->lineno = lineno;
    return cat;
}

ZARN_API void zarn_category_destroy(struct zarn_category* category) {
    if (!category) return;
    zarn_variables_destroy(category->root);
    delete category;
}

ZARN_API const char* zarn_category_get_name(const struct zarn_category* category) {
    return category ? category->name.c_str() : nullptr;
}

ZARN_API int zarn_category_get_lineno(const struct zarn_category* category) {
    return category ? category->lineno : -1;
}

ZARN_API struct zarn_variable* zarn_category_first(struct zarn_category* category) {
    return category ? category->root : nullptr;
}

ZARN_API void zarn_category_append(struct zarn_config* config, struct zarn_category* category) {
    if (!config || !category) return;
    config->categories.push_back(category);
}

ZARN_API struct zarn_category* zarn_category_get(const struct zarn_config* config, const char* name,
                                                 const char*) {
    if (!config || !name) return nullptr;
    for (auto* cat : config->categories)
        if (cat->name == name) return cat;
    return nullptr;
}

ZARN_API struct zarn_category* zarn_category_browse(struct zarn_config* config,
                                                    const struct zarn_category* prev) {
    if (!config || config->categories.empty()) return nullptr;
    if (!prev) return config->categories.front();
    for (auto it = config->categories.begin(); it != config->categories.end(); ++it)
        if (*it == prev) return ++it == config->categories.end() ? nullptr : *it;
    return nullptr;
}

ZARN_API struct zarn_config* zarn_config_new(void) {
    return new (std::nothrow) zarn_config();
}

ZARN_API void zarn_config_destroy(struct zarn_config* config) {
    if (!config || config == ZARN_CONFIG_FILEINVALID || config == ZARN_CONFIG_FILEMISSING) return;
    for (auto* cat : config->categories) zarn_category_destroy(cat);
    delete config;
}

ZARN_API struct zarn_config* zarn_config_load_verbose(const char* path, char** error) {
    auto set_error = [&](const std::string& text) {
        if (error) *error = __zarn_strdup(text.c_str(), __FILE__, __LINE__, __func__);
    };
    if (error) *error = nullptr;
    if (!path || !*path) {
        set_error("no configuration file given");
        return nullptr;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        set_error(std::string(path) + ": " + std::strerror(errno ? errno : ENOENT));
        return nullptr;
    }
    ParseResult result = parse(in, path);
    if (!result.config) {
        set_error(result.error);
        return ZARN_CONFIG_FILEINVALID;
    }
    return result.config.release();
}

ZARN_API struct zarn_config* zarn_config_load2(const char* path, const char* who_asked, int) {
    char* error = nullptr;
    struct zarn_config* cfg = zarn_config_load_verbose(path, &error);
    if (cfg == ZARN_CONFIG_FILEINVALID)
        zarn_log(LOG_ERROR, "Invalid configuration file for %s: %s", who_asked ? who_asked : "?", error);
    else if (!cfg)
        zarn_debug(1, "Configuration file for %s not loaded: %s", who_asked ? who_asked : "?", error);
    __zarn_free(error, __FILE__, __LINE__, __func__);
    return cfg;
}

ZARN_API int zarn_config_text_file_save(const char* path, const struct zarn_config* config,
                                        const char* comment) {
    if (!path || !config || config == ZARN_CONFIG_FILEINVALID) return -1;
    std::ostringstream out;
    if (comment && *comment) out << "; " << comment << "\n";
    for (const auto* cat : config->categories) {
        out << "\n[" << cat->name << "]\n";
        for (const struct zarn_variable* v = cat->root; v; v = v->next) {
            // One line per variable: a line end inside a value could not be read back.
            if (std::strpbrk(v->value, "\r\n") || std::strpbrk(v->name, "\r\n=[]")) {
                zarn_log(LOG_ERROR, "Cannot save '%s' to '%s': its text has a line end", v->name, path);
                return -1;
            }
            // Nor could a value that reads as one followed by a comment (the saved line has " = " before it).
            if (comment_start(std::string(" ") + v->value) != std::string_view::npos) {
                zarn_log(LOG_ERROR, "Cannot save '%s' to '%s': its value holds a comment mark after a space",
                         v->name, path);
                return -1;
            }
            out << v->name << " = " << v->value << "\n";
        }
    }
    std::string tmp = std::string(path) + ".tmp" + std::to_string(getpid());
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        if (!file) return -1;
        file << out.str();
        file.flush();
        if (!file) {
            std::remove(tmp.c_str());
            return -1;
        }
    }
    if (std::rename(tmp.c_str(), path) != 0) {
        std::remove(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // extern "C"
