// The runner's private C++ interface of libzarn. ZARN_API marks the C interface plug-ins use; ZARN_HOST_API
// marks what only the runner (and the host's own tests) call: exported under a version node of its own
// (generated from the interface headers by cmake/HostSymbols.cmake) that no plug-in may import.
#pragma once

#define ZARN_HOST_API __attribute__((visibility("default")))
