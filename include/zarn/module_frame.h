/* The frame lines of a plug-in's main source file: the module information record, its registration at load
 * and unload, and the exported self accessor. Use once per plug-in, after declaring load_module and
 * unload_module:
 *
 *     ZARN_MODULE_FRAME(hiksensor, "Hikvision sensors support")
 */
#ifndef ZARN_MODULE_FRAME_H
#define ZARN_MODULE_FRAME_H

#include "cli.h"
#include "device.h"
#include "discovery.h"
#include "module.h"
#include "optional_api.h"

#ifdef __cplusplus
#define ZARN_EXTERN_C extern "C"
#else
#define ZARN_EXTERN_C
#endif

// One level of indirection, so that a short name given by a macro is expanded before it is pasted.
#define ZARN_MODULE_FRAME(short_name, description_text) ZARN_MODULE_FRAME_IMPL(short_name, description_text)
#define ZARN_MODULE_FRAME_IMPL(short_name, description_text)                           \
    static int load_module(void);                                                      \
    static int unload_module(void);                                                    \
    static struct zarn_module_info __mod_info = {NULL,                                 \
                                                 load_module,                          \
                                                 NULL,                                 \
                                                 unload_module,                        \
                                                 ZARN_MODULE,                          \
                                                 description_text,                     \
                                                 ZARN_MODFLAG_LOAD_ORDER,              \
                                                 ZARN_MODULE_BUILDOPT_SUM,             \
                                                 ZARN_MODPRI_DEVICE_DRIVER,            \
                                                 "extconfig",                          \
                                                 {NULL, NULL, NULL, NULL, NULL, NULL}, \
                                                 ZARN_MODULE_SUPPORT_EXTENDED};        \
    __attribute__((constructor(101))) static void __reg_module(void) {                 \
        zarn_module_register(&__mod_info);                                             \
    }                                                                                  \
    __attribute__((destructor(101))) static void __unreg_module(void) {                \
        zarn_module_unregister(&__mod_info);                                           \
    }                                                                                  \
    ZARN_EXTERN_C ZARN_API void* __internal_##short_name##_self(void) {                \
        return __mod_info.self;                                                        \
    }

#endif
