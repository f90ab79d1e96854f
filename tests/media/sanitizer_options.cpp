// Under the sanitizer build, undefined behaviour ends the media tests instead of scrolling past in
// the log: a null pointer handed to memcpy by a decoder's read callback must fail a test. The runtime
// calls this hook when it starts; the plain build never does.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
