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

/* Reasons stored in *result when a connection cannot be made. */
#define ZARN_WS_ERR_URL 1     /* not a ws:// or wss:// URL */
#define ZARN_WS_ERR_RESOLVE 2 /* host name not found */
#define ZARN_WS_ERR_CONNECT 3 /* TCP connection refused or failed */
#define ZARN_WS_ERR_TLS 4     /* TLS handshake failed (certificate refused, ...) */
#define ZARN_WS_ERR_UPGRADE 5 /* the server did not accept the websocket upgrade */
#define ZARN_WS_ERR_TIMEOUT 6 /* no connection within the time-out */

/* Connects and upgrades (url "ws://..." or "wss://...", protocols a comma list or NULL, tls may be NULL:
 * borrowed, not kept). Certificates are checked against the system store (or tls->ca_file) and the host name
 * unless tls->flags has ZARN_TLS_NO_VERIFY. The whole connection, and later each write, must finish within
 * 10 s (host variable "websocket_timeout_ms" changes that). A new websocket (release with
 * zarn_websocket_unref) or NULL with *result set to a ZARN_WS_ERR_* reason (logged as a WARNING).
 *
 * A websocket is used by one thread at a time (each operation is serialised); pings are answered and a
 * close from the server is answered while a wait or read runs. */
ZARN_API struct zarn_websocket* zarn_websocket_client_create(const char* url, const char* protocols,
                                                             struct zarn_tls_config* tls, int* result);
ZARN_API void zarn_websocket_unref(struct zarn_websocket* ws);
/* The connection's descriptor (for its flags; waiting is zarn_websocket_wait_for_input's job, since messages
 * may already be buffered behind it). */
ZARN_API int zarn_websocket_fd(struct zarn_websocket* ws);
/* > 0: a message is waiting (possibly already buffered inside the connection, with nothing left to read on
 * the descriptor); 0: nothing within timeout_ms (0: only what is already there); -1: the connection failed
 * or was closed (messages that came before the close are handed out first). */
ZARN_API int zarn_websocket_wait_for_input(struct zarn_websocket* ws, int timeout_ms);
/* Reads one message (text, or binary taken as text) into *text (new, freed with __zarn_free). Waits for one
 * when none is buffered (up to the time-out). 0 or -1 (nothing came, or the connection is gone). */
ZARN_API int zarn_websocket_read_string(struct zarn_websocket* ws, char** text);
/* Sends one text message. 0 or -1. */
ZARN_API int zarn_websocket_write_string(struct zarn_websocket* ws, const char* text);

ZARN_END_DECLS

#endif
