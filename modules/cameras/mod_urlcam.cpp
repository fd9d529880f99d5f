// mod_urlcam: cameras reached by a URL. For now the plug-in carries its module frame, the KLV metadata
// library (MISB ST 0601 decoding and the analytics record) and the CLI command "klv decode"; the device
// interface joins it with the stream path.
//
// This file holds the module's records and the C entry points the host calls; they only translate to the C++
// behind them and never let an exception through.
#include <cstdint>
#include <exception>

#include "klv_cli.hpp"
#include "zarn/module_frame.h"
#include "zarn/zarn.h"

ZARN_MODULE_FRAME(urlcam, "URL cameras support")

namespace {

// Runs fn; an exception becomes `failed` after logging it.
template <typename R, typename Fn>
R guarded(R failed, const char* where, Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::exception& e) {
        zarn_log(LOG_ERROR, "%s: %s", where, e.what());
    } catch (...) {
        zarn_log(LOG_ERROR, "%s: unexpected failure", where);
    }
    return failed;
}

char* cli_handle_klv(struct zarn_cli_entry* entry, int cmd, struct zarn_cli_args* args) {
    switch (cmd) {
        case CLI_INIT:
            entry->command = zarn::urlcam::kKlvDecodeCommand;
            entry->usage = zarn::urlcam::kKlvDecodeUsage;
            return CLI_SUCCESS;
        case CLI_GENERATE:
            return CLI_SUCCESS;
        default: {
            const int rc = guarded(
                2, __func__, [&] { return zarn::urlcam::run_klv_decode(args->fd, args->argc, args->argv); });
            return reinterpret_cast<char*>(static_cast<intptr_t>(rc));
        }
    }
}

// The handler fills in the command and usage texts; the other fields are the host's.
struct zarn_cli_entry cli[] = {
    {{}, zarn::urlcam::kKlvDecodeSummary, nullptr, 0, nullptr, nullptr, 0, 0, nullptr, cli_handle_klv, {}},
};

}  // namespace

static int load_module(void) {
    __zarn_cli_register_multiple(cli, 1, __mod_info.self);
    return 0;
}

static int unload_module(void) {
    zarn_cli_unregister_multiple(cli, 1);
    return 0;
}
