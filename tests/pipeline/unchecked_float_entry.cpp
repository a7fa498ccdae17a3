// The stages are built to report every entry into floating point code, for
// the stand-in's check that a driver routine saved the floating point state
// first. Called directly by these tests, outside any driver routine, there is
// nothing to check.
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void*, void*) {}
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
