/* CLI commands that plug-ins add to the host. */
#ifndef ZARN_CLI_H
#define ZARN_CLI_H

#include "common.h"

ZARN_BEGIN_DECLS

#define CLI_INIT (-2)
#define CLI_GENERATE (-3)
#define CLI_SUCCESS ((char*)0)
#define CLI_SHOWUSAGE ((char*)1)
#define CLI_FAILURE ((char*)2)

struct zarn_cli_args {
    int fd;
    int argc;
    const char* const* argv; /* the command's words first */
    const char* line;
    const char* word;
    int pos;
    int n;
};

struct zarn_cli_entry;
typedef char* (*zarn_cli_handler_fn)(struct zarn_cli_entry* e, int cmd, struct zarn_cli_args* a);

struct zarn_cli_entry {
    const char* cmda[16]; /* host: the command's words */
    const char* summary;  /* set statically */
    const char* usage;    /* set by the handler at CLI_INIT */
    int inuse;            /* host */
    void* module;         /* host */
    char* _full_cmd;      /* host */
    int cmdlen;           /* host */
    int args;             /* host */
    const char* command;  /* set by the handler at CLI_INIT */
    zarn_cli_handler_fn handler;
    void* reserved[4]; /* host */
};

/* entries kept until unregistered. 0, or -1 when any entry was refused (no handler, no command text, or a
 * command already registered); the others are registered. */
ZARN_API int __zarn_cli_register_multiple(struct zarn_cli_entry* e, int len, void* module);
/* Withdraws the entries that are registered; others are left alone. */
ZARN_API int zarn_cli_unregister_multiple(struct zarn_cli_entry* e, int len);
/* Runs a command given as words (words borrowed); output goes to fd. Returns the handler's result code (0, 1
 * for usage, 2 failure), or -1 when no command matches. */
ZARN_API int zarn_cli_command_words(int fd, int argc, const char* const* argv);

ZARN_END_DECLS

#endif
