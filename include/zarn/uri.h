/* URIs: parsing of http(s)-style URLs and percent-encoding. */
#ifndef ZARN_URI_H
#define ZARN_URI_H

#include "common.h"

ZARN_BEGIN_DECLS

/* A parsed URI is a reference-counted object (release with __ao2_ref(uri, -1, ...)). */
struct zarn_uri;

/* Parses "scheme://[user[:password]@]host[:port][/path][?query]". Only http and https (and ws, wss) schemes
 * are accepted; a missing scheme means http. A new object, or NULL on bad input. */
ZARN_API struct zarn_uri* zarn_uri_parse_http(const char* uri);
/* Parses any "scheme://authority/path" URI (scheme required). */
ZARN_API struct zarn_uri* zarn_uri_parse(const char* uri);
/* Parts (borrowed, valid while the object lives; NULL when absent). The port is NULL when none was given. */
ZARN_API const char* zarn_uri_scheme(const struct zarn_uri* uri);
ZARN_API const char* zarn_uri_user_info(const struct zarn_uri* uri);
ZARN_API const char* zarn_uri_host(const struct zarn_uri* uri);
ZARN_API const char* zarn_uri_port(const struct zarn_uri* uri);
ZARN_API const char* zarn_uri_path(const struct zarn_uri* uri);
ZARN_API const char* zarn_uri_query(const struct zarn_uri* uri);

/* Encoding rules. */
struct zarn_flags {
    unsigned int flags;
};
#define ZARN_URI_ALPHANUM (1 << 0) /* letters and digits stay */
#define ZARN_URI_MARK (1 << 1)     /* - _ . ! ~ * ' ( ) stay */
#define ZARN_URI_UNRESERVED (ZARN_URI_ALPHANUM | ZARN_URI_MARK)
#define ZARN_URI_SIP_USER_UNRESERVED (1 << 20)
#define ZARN_URI_LEGACY_SPACE (1 << 2) /* a space becomes "+" */
/* HTTP rules: RFC 3986 unreserved characters (letters, digits, - . _ ~) stay, everything else is %XX. */
ZARN_API extern const struct zarn_flags zarn_uri_http;
/* Legacy form encoding: as zarn_uri_http, a space becomes "+". */
ZARN_API extern const struct zarn_flags zarn_uri_http_legacy;

/* Percent-encodes string into outbuf (buflen bytes, NUL included; 3 * strlen + 1 always fits). The output is
 * cut at a whole escape when it does not fit. Returns outbuf. */
ZARN_API char* zarn_uri_encode(const char* string, char* outbuf, int buflen, struct zarn_flags rules);
/* Decodes %XX escapes in place ("+" stays unless legacy). */
ZARN_API void zarn_uri_decode(char* s, struct zarn_flags rules);

ZARN_END_DECLS

#endif
