// mod_urlcam: cameras reached by a URL. For now the plug-in carries its module frame and the KLV metadata
// library (MISB ST 0601 decoding and the analytics record), exported for the host's tools; the device
// interface joins it with the stream path.
#include "zarn/module_frame.h"

ZARN_MODULE_FRAME(urlcam, "URL cameras support")

static int load_module(void) {
    return 0;
}

static int unload_module(void) {
    return 0;
}
