// mod_urlcam: cameras reached by a URL. For now the plug-in carries its module frame, the KLV metadata
// library (MISB ST 0601 decoding and the analytics record) and the CLI command "klv decode"; the device
// interface joins it with the stream path.
//
// This file holds the module's records and the C entry points the host calls; they only translate to the C++
// behind them and never let an exception through.
#include "klv_cli.hpp"
#include "zarn/cxx/boundary.hpp"
#include "zarn/module_frame.h"
#include "zarn/zarn.h"

ZARN_MODULE_FRAME(urlcam, "URL cameras support")

namespace {

char* cli_handle_klv(struct zarn_cli_entry* entry, int cmd, struct zarn_cli_args* args) {
    switch (cmd) {
        case CLI_INIT:
            entry->command = zarn::urlcam::kKlvDecodeCommand;
            entry->usage = zarn::urlcam::kKlvDecodeUsage;
            return CLI_SUCCESS;
        case CLI_GENERATE:
            return CLI_SUCCESS;
        default: {
            return zarn::cxx::cli_result(zarn::cxx::guarded(
                2, __func__, [&] { return zarn::urlcam::run_klv_decode(args->fd, args->argc, args->argv); }));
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
