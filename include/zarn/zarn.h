/* The whole host interface. */
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include "ao2.h"
#include "api.h"
#include "audit.h"
#include "cli.h"
#include "codec.h"
#include "common.h"
#include "config.h"
#include "device.h"
#include "discovery.h"
#include "frame.h"
#include "json.h"
#include "logger.h"
#include "memory.h"
#include "module.h"
#include "queue.h"
#include "strings.h"
#include "uri.h"
#include "utils.h"
#include "websocket.h"
#include "xml.h"

#endif
