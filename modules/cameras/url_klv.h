/* What the URL camera plug-in exports for tools that decode KLV local sets themselves (the runner's "klv"
 * command), besides the MISB functions of misb/misb.h. */
#ifndef ZARN_URL_KLV_H
#define ZARN_URL_KLV_H

#include <stdint.h>

#include "misb/misb.h"
#include "zarn/strings.h"

ZARN_BEGIN_DECLS

/* Appends the analytics record of a decoded local set (items: 96 pointers by tag, as unpack_misb fills them;
 * borrowed) to *out exactly as the camera collects records: "[" before the first record of the string, ","
 * before the others. time_us: the record time in microseconds since 1970. Returns 1 when a record was
 * appended, 0 when the set holds nothing a record shows, -1 when the string could not grow. */
ZARN_API int url_klv_record(struct zarn_str** out, struct klv_item* const* items, int64_t time_us);
typedef int (*url_klv_record_fn)(struct zarn_str** out, struct klv_item* const* items, int64_t time_us);

ZARN_END_DECLS

#endif
