/* Default run-time options of the sanitizers, compiled into every sanitized program of this
 * build so that they hold however the program is started (test script, ctest, by hand).
 * Options given in ASAN_OPTIONS still win, flag by flag.
 *
 * intercept_tls_get_addr=0: the __tls_get_addr interceptor of the AddressSanitizer runtime
 * shipped with GCC up to 13 takes a dynamic TLS block (a plugin's thread_local, say) for one
 * with an old glibc header when the block's address falls at a certain offset within a page.
 * The leak check at exit then scans a garbage range and dies with SIGSEGV. Whether it
 * happens depends only on the heap layout (the length of paths and environment), so a test
 * program could pass in one folder and fail in another. Without the interceptor the leak
 * check ignores dynamic TLS blocks, which hold nothing of ours that is only reachable there. */
const char* __asan_default_options(void);
const char* __asan_default_options(void) { return "intercept_tls_get_addr=0"; }
