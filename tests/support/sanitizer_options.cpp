// Linked into every test program of a sanitizer build (-DNAX_SANITIZE=ON):
// the runtime reads these defaults before main, also when ctest lists the
// tests, so no environment has to be set by hand. ASAN_OPTIONS, LSAN_OPTIONS
// and UBSAN_OPTIONS given in the environment still add to them.

extern "C" {

const char* __asan_default_options() { return "detect_stack_use_after_return=0:strict_string_checks=1"; }

const char* __lsan_default_options() { return "suppressions=" NAX_SANITIZER_DIR "/lsan.supp"; }

const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1:suppressions=" NAX_SANITIZER_DIR "/ubsan.supp";
}
}
