// Fuzzes the configuration-file reader: any bytes give a configuration or a clear error, never a crash or
// leak, and whatever loads saves and loads back to the same variables.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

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

// A folder of its own for each input, removed with its files when the input is done: a run that ends (or is
// interrupted) between inputs leaves nothing behind.
class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/zarn-fuzz-config-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    bool ok() const { return !path_.empty(); }
    std::string operator/(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        zarn_log_set_stderr(0);
        return true;
    }();
    (void)quiet;
    const ScratchDir scratch;
    if (!scratch.ok()) return 0;
    const std::string in = scratch / "in.conf", out = scratch / "out.conf";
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
