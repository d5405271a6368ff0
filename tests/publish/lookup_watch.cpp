// Preloaded into the service: notes every name lookup through getaddrinfo() in the file named
// by VBTEST_LOOKUP_LOG, one line each, "main <name>" when it ran on the main thread (where a
// lookup would block the loop) and "other <name>" elsewhere (a resolver's worker). Numeric
// addresses are no lookups and are left out.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

bool numeric(const char *node)
{
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, node, address) == 1 || inet_pton(AF_INET6, node, address) == 1;
}

void note(const char *node)
{
    const char *path = getenv("VBTEST_LOOKUP_LOG");
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool main_thread = syscall(SYS_gettid) == getpid();
    char line[300];
    const size_t length = static_cast<size_t>(
        snprintf(line, sizeof line, "%s %.255s\n", main_thread ? "main" : "other", node));
    const ssize_t written = write(fd, line, length < sizeof line ? length : sizeof line - 1);
    (void)written; // a line lost makes the test that reads the file fail, nothing else
    close(fd);
}

} // namespace

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **result)
{
    using lookup_fn =
        int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static lookup_fn next = reinterpret_cast<lookup_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && !numeric(node))
        note(node);
    if (!next)
        return EAI_SYSTEM;
    return next(node, service, hints, result);
}
