/* Optional host functions. Every source file that includes this header owns private slots for them, filled at
 * load time (the host's implementation, or a stub returning 0) and released at unload. ZARN_MODULE must name
 * the module. */
#ifndef ZARN_OPTIONAL_API_H
#define ZARN_OPTIONAL_API_H

#include "module.h"

#ifndef ZARN_MODULE
#error "ZARN_MODULE must be defined to the module name"
#endif

#define ZARN_OPTIONAL_SLOT(fn)                                                \
    static int __stub__##fn(void) {                                           \
        return 0;                                                             \
    }                                                                         \
    static zarn_optional_fn __slot__##fn = __stub__##fn;                      \
    __attribute__((constructor(102))) static void __init__##fn(void) {        \
        zarn_optional_api_use(#fn, &__slot__##fn, __stub__##fn, ZARN_MODULE); \
    }                                                                         \
    __attribute__((destructor(102))) static void __dtor__##fn(void) {         \
        zarn_optional_api_unuse(#fn, &__slot__##fn, ZARN_MODULE);             \
    }

ZARN_OPTIONAL_SLOT(zarn_create_webrtc_channel)
ZARN_OPTIONAL_SLOT(zarn_device_still_image_impl)

#endif
