// Thread start with a name and an optional stack size.
#include <pthread.h>

#include <cstring>
#include <new>
#include <string>

#include "zarn/logger.h"
#include "zarn/utils.h"

namespace {
// Allocated by zarn_pthread_create_stack and handed to the new thread, whose trampoline deletes
// it.
struct Start {
    void* (*routine)(void*);
    void* data;
    std::string name;
};

void* trampoline(void* arg) {
    auto* start = static_cast<Start*>(arg);
    // Routine and data are copied out first because start is deleted before the routine runs.
    auto routine = start->routine;
    void* data = start->data;
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    delete start;
    return routine(data);
}
}  // namespace

extern "C" {

ZARN_API int zarn_pthread_create_stack(pthread_t* thread, pthread_attr_t* attr, void* (*start_routine)(void*),
                                       void* data, size_t stacksize, const char* file, const char* caller,
                                       int line, const char* start_fn) {
    if (!thread || !start_routine) return -1;
    pthread_attr_t local;
    pthread_attr_t* use = attr;
    if (!use) {
        pthread_attr_init(&local);
        use = &local;
    }
    // A caller-supplied attr also gets the stack size set on it.
    if (stacksize) pthread_attr_setstacksize(use, stacksize);
    auto* start = new (std::nothrow) Start{start_routine, data, start_fn ? start_fn : "zarn"};
    // A failed allocation is reported as ENOMEM.
    int rc = start ? pthread_create(thread, use, trampoline, start) : ENOMEM;
    if (!attr) pthread_attr_destroy(&local);
    if (rc != 0) {
        // pthread_create failed, so the trampoline never ran and start is still owned here;
        // deleting null is a no-op.
        delete start;
        zarn_log(ZARN_LOG_LEVEL_WARNING, file ? file : "?", line, caller ? caller : "?",
                 "Could not start thread '%s': %s", start_fn ? start_fn : "?", strerror(rc));
        // Errors come back as negated error numbers, and success as 0.
        return -rc;
    }
    return 0;
}

}  // extern "C"
