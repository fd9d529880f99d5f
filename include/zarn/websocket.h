/* Websocket client (ws and wss). */
#ifndef ZARN_WEBSOCKET_H
#define ZARN_WEBSOCKET_H

#include "common.h"

ZARN_BEGIN_DECLS

struct zarn_websocket;

/* TLS settings for wss. flags: ZARN_TLS_NO_VERIFY (2) skips certificate checks. */
#define ZARN_TLS_NO_VERIFY 2
struct zarn_tls_config {
    unsigned int flags;
    const char* ca_file; /* borrowed; NULL for the system store */
};

/* Connects and upgrades (url "ws://..." or "wss://...", protocols a comma list or NULL, tls may be NULL). A
 * new websocket (release with zarn_websocket_unref) or NULL with *result set to a non-zero reason. */
ZARN_API struct zarn_websocket* zarn_websocket_client_create(const char* url, const char* protocols,
                                                             struct zarn_tls_config* tls, int* result);
ZARN_API void zarn_websocket_unref(struct zarn_websocket* ws);
/* Descriptor to wait on. */
ZARN_API int zarn_websocket_fd(struct zarn_websocket* ws);
/* > 0: a message is waiting (possibly already buffered); 0: nothing within timeout_ms; -1: connection failed.
 */
ZARN_API int zarn_websocket_wait_for_input(struct zarn_websocket* ws, int timeout_ms);
/* Reads one text message into *text (new, freed with __zarn_free). 0 or -1. */
ZARN_API int zarn_websocket_read_string(struct zarn_websocket* ws, char** text);
/* Sends one text message. 0 or -1. */
ZARN_API int zarn_websocket_write_string(struct zarn_websocket* ws, const char* text);

ZARN_END_DECLS

#endif
