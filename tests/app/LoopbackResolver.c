/* The host's own name resolved to 127.0.0.1 whatever the machine's resolver says, so a test
 * of a clean start does not depend on the machine: a desktop resolves *.localhost to the
 * loopback address, a build container often does not. Linked into a test program, or
 * preloaded into the program a test starts (LD_PRELOAD); every other name goes on to the
 * real resolver. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <strings.h>

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res) {
    typedef int (*TGetAddrInfo)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static TGetAddrInfo real;
    if (!real) {
        void *found = dlsym(RTLD_NEXT, "getaddrinfo");
        memcpy(&real, &found, sizeof real); /* a data pointer to a function pointer, as POSIX allows */
    }
    if (node && strcasecmp(node, "kexo-plugin.localhost") == 0) node = "127.0.0.1";
    return real(node, service, hints, res);
}
