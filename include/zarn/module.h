/* The module information record a plug-in registers when its file is loaded, and the optional host functions
 * it may use. */
#ifndef ZARN_MODULE_H
#define ZARN_MODULE_H

#include "common.h"

ZARN_BEGIN_DECLS

#define ZARN_MODFLAG_LOAD_ORDER 2
#define ZARN_MODULE_BUILDOPT_SUM "da6642af068ee5e6490c5b1d2cc1d238"
#define ZARN_MODPRI_DEVICE_DRIVER 40
#define ZARN_MODULE_SUPPORT_EXTENDED 2

struct zarn_module_info {
    void* self;              /* the host stores the module's handle here at registration */
    int (*load)(void);       /* required */
    int (*reload)(void);     /* optional */
    int (*unload)(void);     /* required */
    const char* name;        /* required: the module name, e.g. "mod_hiksensor" */
    const char* description; /* required */
    unsigned int flags;      /* ZARN_MODFLAG_LOAD_ORDER */
    char buildopt_sum[33];   /* must equal ZARN_MODULE_BUILDOPT_SUM */
    unsigned char load_pri;  /* ZARN_MODPRI_DEVICE_DRIVER */
    const char* requirement; /* "extconfig" */
    void* reserved[6];       /* host fields, zero */
    int support_level;       /* ZARN_MODULE_SUPPORT_EXTENDED */
};

/* Called by a plug-in's load-time constructor (info kept until zarn_module_unregister). While the plug-in's
 * load function runs, the host notes everything it registers (device interfaces, CLI entries); a plug-in that
 * is refused or unloaded has all of it withdrawn. */
ZARN_API void zarn_module_register(struct zarn_module_info* info);
ZARN_API void zarn_module_unregister(struct zarn_module_info* info);

/* ---- optional functions ---- */
typedef int (*zarn_optional_fn)(void);
/* Points *slot at the host's implementation of symname when there is one, else at stub. symname, module:
 * borrowed; slot kept until unuse. */
ZARN_API void zarn_optional_api_use(const char* symname, zarn_optional_fn* slot, zarn_optional_fn stub,
                                    const char* module);
ZARN_API void zarn_optional_api_unuse(const char* symname, zarn_optional_fn* slot, const char* module);
/* Host side: offers an implementation (NULL withdraws it); every slot in use is updated. */
ZARN_API void zarn_optional_api_provide(const char* symname, zarn_optional_fn impl);

ZARN_END_DECLS

#endif
