/* Audit entries (the host's event records) and the audit log.
 *
 * An entry is a reference-counted object around a JSON object with the members "objid" (source object id),
 * "category", "context" (the UUID text naming an event occurrence), "created" and "inited_at" (times),
 * "realm", "v2": {"classifiers": {name: value, ...}}, "witness": [object ids], "snapshots": [object ids].
 * An entry is built by one thread at a time. */
#ifndef ZARN_AUDIT_H
#define ZARN_AUDIT_H

#include "common.h"
#include "json.h"

ZARN_BEGIN_DECLS

struct zarn_auditentry;

/* New entry for a source, category, context and time (all borrowed); NULL on failure. "created" and
 * "inited_at" are the time in milliseconds since the epoch as decimal text (time NULL: now); "realm" is the
 * source's realm, else the global realm, else ""; the source is the first witness. Release with
 * __ao2_ref(entry, -1, ...). */
ZARN_API struct zarn_auditentry* zarn_auditentry_alloc(const char* objid, int category, const char* context,
                                                       const struct timeval* time);
/* New entry that takes over a JSON object body (transferred, also on failure). kind: the producer's kind (3
 * for a sensor). Missing "v2"/"classifiers", "witness" and "snapshots" are added, and a missing "objid" is
 * taken from the first witness. NULL when the body is not an object or one of those members has another type.
 */
ZARN_API struct zarn_auditentry* zarn_auditentry_alloc_internal(int kind, struct zarn_json* body);
/* Adds or replaces classifier `name` with the JSON text `value` (e.g. "{\"value\":\"sensor\"}"); texts placed
 * into `value` must be JSON-escaped by the caller. 0 or -1 (the text is not a JSON object; logged). */
ZARN_API int zarn_auditentry_add_classifier2(struct zarn_auditentry* entry, const char* name,
                                             const char* value);
/* Adds a witness object id (once). 0 or -1. */
ZARN_API int zarn_auditentry_add_witness(struct zarn_auditentry* entry, const char* objid);
/* Asks for a snapshot of a device to be attached to the entry (once per device). 0 or -1. */
ZARN_API int zarn_auditentry_add_snapshot(struct zarn_auditentry* entry, const char* objid);
/* The entry's JSON body (borrowed). */
ZARN_API struct zarn_json* zarn_auditentry_json(struct zarn_auditentry* entry);
/* Writes the entry to the log as a DEBUG line of level 3. */
ZARN_API void zarn_auditentry_dump(struct zarn_auditentry* entry);

/* Stores the entry in the audit log (the log keeps what it needs; the caller keeps its reference). An entry
 * with a new context is added; a known context updates its entry (top-level members replaced, classifiers
 * merged by name, witnesses and snapshots united) and the push is kept in the history. The entry is copied at
 * the call and stored shortly after by the log's writer thread (zarn_auditlog_flush waits for that); the call
 * waits only while a large backlog is queued. A push the database does not take (full disk, read-only or
 * damaged file) is logged with the database's reason and kept, in memory and then in the pending file
 * "<database>.pending" beside it, and tried again in push order (each push is stored once). 0, or -1 (no
 * "context" text, or the log cannot be opened). Safe from any thread. */
ZARN_API int zarn_auditlog_push(struct zarn_auditentry* entry);
/* Opens the audit log database at path (created with WAL, with its folder; NULL: the default path), closing
 * the one open before, and stores first what its pending file holds (then removes that file). 0 or -1 (logged
 * with the path; pushes then fail until an open succeeds). Called by the runner; without it pushes go to
 * "<data_dir>/audit.db" opened on first use. */
ZARN_API int zarn_auditlog_open(const char* path);
/* Writes every pending push to the database and closes it. What the database still does not take is kept in
 * the pending file and logged as an ERROR with its count. A later push opens the same database again. At
 * process exit the log is closed this way if it is still open. */
ZARN_API void zarn_auditlog_close(void);
/* Tries again at once to store what waits, and waits until every push made so far is in the database or,
 * when the database does not take it, kept for a later try. */
ZARN_API void zarn_auditlog_flush(void);

ZARN_END_DECLS

#endif
