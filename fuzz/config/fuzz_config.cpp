// Fuzzes the configuration-file reader: any bytes give a configuration or a clear error, never a crash or
// leak, and whatever loads saves and loads back to the same variables.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zarn/config.h"
#include "zarn/logger.h"
#include "zarn/memory.h"

namespace {

std::string dump(zarn_config* cfg) {
    std::string out;
    for (zarn_category* c = zarn_category_browse(cfg, nullptr); c; c = zarn_category_browse(cfg, c)) {
        out += "[" + std::string(zarn_category_get_name(c)) + "]";
        for (zarn_variable* v = zarn_category_first(c); v; v = v->next)
            out += std::string(v->name) + "=" + v->value + ";";
    }
    return out;
}

const std::string& scratch_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/zarn-fuzz-config-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        zarn_log_set_stderr(0);
        return true;
    }();
    (void)quiet;
    std::string in = scratch_dir() + "/in.conf", out = scratch_dir() + "/out.conf";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    char* error = nullptr;
    zarn_config* cfg = zarn_config_load_verbose(in.c_str(), &error);
    if (cfg == ZARN_CONFIG_FILEINVALID || !cfg) {
        if (!error) std::abort();  // a refusal always says why
        zarn_free(error);
        return 0;
    }
    if (error) std::abort();
    if (zarn_config_text_file_save(out.c_str(), cfg, "fuzz") == 0) {
        zarn_config* back = zarn_config_load2(out.c_str(), "fuzz", 0);
        if (!back || back == ZARN_CONFIG_FILEINVALID || dump(back) != dump(cfg)) std::abort();
        zarn_config_destroy(back);
    }
    zarn_config_destroy(cfg);
    return 0;
}
