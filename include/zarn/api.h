/* Statistics texts and the host's own HTTP API. */
#ifndef ZARN_API_H
#define ZARN_API_H

#include "common.h"

ZARN_BEGIN_DECLS

/* Publishes statistics texts for a device: key, value, key, value, ..., NULL (all borrowed, copied). 0 or -1.
 */
ZARN_API int zarn_stats_insert_strings(const char* objid, const char* key, const char* value, ...)
    __attribute__((sentinel));
/* Value of a published statistics text (new, freed with __zarn_free) or NULL. */
ZARN_API char* zarn_stats_get_string(const char* objid, const char* key);

/* Performs a request on the host's own HTTP API, in process (no listener or token is needed): method 0 GET,
 * 1 POST, 2 PUT, 3 DELETE; service e.g. "auditlog-reader"; path either the full one ("/api/<service>/...",
 * with its query) or the part below the service; body (POST) or "" (all borrowed). *reply gets the reply's
 * JSON text (new, freed with __zarn_free), *code the HTTP status (404 for an unknown service or path).
 * headers: NULL; flags: 0. Returns 0 when the request was not sent (bad arguments), else non-zero. Safe from
 * any thread. */
ZARN_API int zarn_api_call(int method, const char* service, const char* path, const char* body, char** reply,
                           void* headers, long* code, int flags);

ZARN_END_DECLS

#endif
