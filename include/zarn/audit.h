/* Audit entries (the host's event records) and the audit log.
 *
 * An entry is a reference-counted object around a JSON object with the members "objid" (source object id),
 * "category", "context" (the UUID text naming an event occurrence), "created" and "inited_at" (times),
 * "realm", "v2": {"classifiers": {name: value, ...}}, "witness": [object ids], "snapshots": [object ids]. */
#ifndef ZARN_AUDIT_H
#define ZARN_AUDIT_H

#include "common.h"
#include "json.h"

ZARN_BEGIN_DECLS

struct zarn_auditentry;

/* New entry for a source, category, context and time (all borrowed); NULL on failure. Release with
 * __ao2_ref(entry, -1, ...). */
ZARN_API struct zarn_auditentry* zarn_auditentry_alloc(const char* objid, int category, const char* context,
                                                       const struct timeval* time);
/* New entry that takes over a JSON object body (transferred, also on failure). kind: the producer's kind (3
 * for a sensor). NULL when the body is not an object. */
ZARN_API struct zarn_auditentry* zarn_auditentry_alloc_internal(int kind, struct zarn_json* body);
/* Adds or replaces classifier `name` with the JSON text `value` (e.g. "{\"value\":\"sensor\"}"). 0 or -1 (the
 * text is not a JSON object). */
ZARN_API int zarn_auditentry_add_classifier2(struct zarn_auditentry* entry, const char* name,
                                             const char* value);
/* Adds a witness object id (once). 0 or -1. */
ZARN_API int zarn_auditentry_add_witness(struct zarn_auditentry* entry, const char* objid);
/* Asks for a snapshot of a device to be attached to the entry. 0 or -1. */
ZARN_API int zarn_auditentry_add_snapshot(struct zarn_auditentry* entry, const char* objid);
/* The entry's JSON body (borrowed). */
ZARN_API struct zarn_json* zarn_auditentry_json(struct zarn_auditentry* entry);
/* Writes the entry to the log at DEBUG level. */
ZARN_API void zarn_auditentry_dump(struct zarn_auditentry* entry);

/* Stores the entry in the audit log (the log keeps what it needs; the caller keeps its reference). An entry
 * with a new context is added; a known context updates its entry (top-level members replaced, classifiers
 * merged by name, witnesses and snapshots united) and the push is kept in the history. 0 or -1. Safe from any
 * thread. */
ZARN_API int zarn_auditlog_push(struct zarn_auditentry* entry);
/* Opens the audit log database at path (created with WAL). 0 or -1. Called by the runner; without it pushes
 * go to "<data_dir>/audit.db" opened on first use. */
ZARN_API int zarn_auditlog_open(const char* path);
/* Writes every pending push to the database and closes it (nothing pushed before is lost). */
ZARN_API void zarn_auditlog_close(void);
/* Waits until every push made so far is in the database. */
ZARN_API void zarn_auditlog_flush(void);

ZARN_END_DECLS

#endif
