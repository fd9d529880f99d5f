// A shared object named like a plug-in but without a module record: the loader must refuse it.
extern "C" __attribute__((visibility("default"))) int mod_norecord_answer(void) {
    return 42;
}
