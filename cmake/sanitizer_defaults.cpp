// Defaults of the sanitizer runtimes, compiled into every program of a
// sanitizer build: the tests, their discovery at build time and runs by hand
// then behave alike, with no environment to set. No leak suppressions: the
// suites run clean without any.

extern "C" {

// Leak checking stays on; a report ends the program with a failure.
const char* __asan_default_options() { return "detect_leaks=1:check_initialization_order=1:strict_init_order=1"; }

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

}
