/* Variables (named texts), categories and configuration files.
 *
 * Files are INI-style: "[category]" lines, "NAME = value" lines, ";" comments. Values may hold JSON. */
#ifndef ZARN_CONFIG_H
#define ZARN_CONFIG_H

#include "common.h"

ZARN_BEGIN_DECLS

/* One named text. A device's attribute list and a probe's argument list are chains of these. name and value
 * belong to the variable. The fields after `next` are the host's. */
struct zarn_variable {
    const char* name;
    const char* value;
    struct zarn_variable* next;
    const char* file; /* file the variable was read from ("" when none) */
    int lineno;       /* line in that file (0 when none) */
};

struct zarn_category;
struct zarn_config;

/* New variable holding copies of name, value and filename (all borrowed). Released with
 * zarn_variables_destroy unless appended to a category, which then owns it. */
ZARN_API struct zarn_variable* _zarn_variable_new(const char* name, const char* value, const char* filename,
                                                  const char* file, int line, const char* function);
#define zarn_variable_new(name, value, filename) _zarn_variable_new((name), (value), (filename), ZARN_POS)
/* Releases a whole chain (var transferred). */
ZARN_API void zarn_variables_destroy(struct zarn_variable* var);
/* Value of the first variable named `name` in the chain (borrowed, valid while the variable lives), or NULL.
 */
ZARN_API const char* zarn_variable_find(const struct zarn_variable* list, const char* name);
/* Appends var (transferred, may be a chain) at the end of the category. */
ZARN_API void zarn_variable_append(struct zarn_category* category, struct zarn_variable* var);
/* Replaces the first variable of the same name in the category (keeping its place), or appends; var
 * transferred. */
ZARN_API void zarn_variable_upsert(struct zarn_category* category, struct zarn_variable* var);
/* Replaces or appends in a bare chain (*head may change); var transferred. */
ZARN_API void zarn_variable_list_upsert(struct zarn_variable** head, struct zarn_variable* var);

/* New category named `name` (copied), read from `in_file` at `lineno` (-1: none). Released with
 * zarn_category_destroy unless appended to a configuration. */
ZARN_API struct zarn_category* zarn_category_new(const char* name, const char* in_file, int lineno);
ZARN_API void zarn_category_destroy(struct zarn_category* category);
/* Name of the category (borrowed). */
ZARN_API const char* zarn_category_get_name(const struct zarn_category* category);
/* Line of the category's "[name]" in its file (-1 when none). */
ZARN_API int zarn_category_get_lineno(const struct zarn_category* category);
/* First variable of the category (borrowed; follow `next`), or NULL. */
ZARN_API struct zarn_variable* zarn_category_first(struct zarn_category* category);
/* Appends category (transferred) to the configuration. */
ZARN_API void zarn_category_append(struct zarn_config* config, struct zarn_category* category);
/* Category named `name` (borrowed), or NULL. filter: NULL. */
ZARN_API struct zarn_category* zarn_category_get(const struct zarn_config* config, const char* name,
                                                 const char* filter);
/* The category after `prev` (NULL: the first), or NULL at the end (iteration). */
ZARN_API struct zarn_category* zarn_category_browse(struct zarn_config* config,
                                                    const struct zarn_category* prev);

/* New empty configuration; released with zarn_config_destroy. */
ZARN_API struct zarn_config* zarn_config_new(void);
ZARN_API void zarn_config_destroy(struct zarn_config* config);

/* Never returned by this host: a file that does not exist gives NULL (callers test NULL and FILEINVALID).
 * Kept so that code written against other hosts compiles; zarn_config_destroy ignores it. */
#define ZARN_CONFIG_FILEMISSING ((struct zarn_config*)-1)
#define ZARN_CONFIG_FILEINVALID ((struct zarn_config*)-2)
/* Loads a configuration file (path borrowed; relative paths are taken from the current directory). Returns a
 * new configuration, NULL when the file does not exist, or ZARN_CONFIG_FILEINVALID (-2) when it is malformed
 * (the reason, with file and line, is logged). who_asked: the caller's name, for the log. flags: 0. */
ZARN_API struct zarn_config* zarn_config_load2(const char* path, const char* who_asked, int flags);
/* Like zarn_config_load2, with the reason of a failure in *error (a new text, freed with __zarn_free). */
ZARN_API struct zarn_config* zarn_config_load_verbose(const char* path, char** error);
/* Writes the configuration to path: first the line "; <comment>", then every category and variable.
 * The file is replaced atomically. 0 or -1. */
ZARN_API int zarn_config_text_file_save(const char* path, const struct zarn_config* config,
                                        const char* comment);

ZARN_END_DECLS

#endif
