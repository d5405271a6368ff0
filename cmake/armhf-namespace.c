/* armhf-namespace INTERPRETER COMMAND [ARGS...]: runs COMMAND in a user and mount namespace
 * of its own whose private binfmt_misc instance starts every 32-bit ARM executable through
 * INTERPRETER. Built with the host's compiler; used by armhf-emulator.
 *
 * Test programs running under user-mode emulation start other ARM programs (the simulator,
 * the service) and re-execute themselves (death tests); the kernel can do that only through
 * binfmt_misc. A private instance (Linux 6.7 or later) leaves the host's settings alone.
 *
 * The namespace maps every user and group to itself when run as root, so that tests which
 * drop privileges behave as outside; otherwise it maps the caller only. The process keeps
 * its process id, so signals and the parent-death signal still reach COMMAND. When the
 * namespace or the binfmt_misc instance cannot be had, COMMAND runs as it is, and
 * VBTEST_EMULATOR is left for the test fixtures to start ARM programs through the emulator
 * themselves; with the instance in place it is set empty. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

static const char BINFMT_DIR[] = "/proc/sys/fs/binfmt_misc";

/* Any 32-bit little-endian ARM executable, position-independent or not; the kernel decodes
 * the escapes. */
static const char ARM_MAGIC[] =
    "\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00";
static const char ARM_MASK[] = "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\"
                               "xff\\xff\\xff\\xfe\\xff\\xff\\xff";

static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    int saved = errno;
    close(fd);
    errno = saved;
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* Runs in a child that stayed in the parent namespace: only a process there may write maps
 * wider than its own id. */
static int write_maps(pid_t pid, uid_t uid, gid_t gid)
{
    char path[64], map[64];
    snprintf(path, sizeof path, "/proc/%d/uid_map", (int)pid);
    if (write_file(path, "0 0 4294967295\n") != 0) {
        snprintf(map, sizeof map, "%u %u 1\n", (unsigned)uid, (unsigned)uid);
        if (write_file(path, map) != 0)
            return -1;
        snprintf(path, sizeof path, "/proc/%d/setgroups", (int)pid);
        if (write_file(path, "deny") != 0)
            return -1;
        snprintf(path, sizeof path, "/proc/%d/gid_map", (int)pid);
        snprintf(map, sizeof map, "%u %u 1\n", (unsigned)gid, (unsigned)gid);
        return write_file(path, map);
    }
    snprintf(path, sizeof path, "/proc/%d/gid_map", (int)pid);
    return write_file(path, "0 0 4294967295\n");
}

/* Returns 0 once the process is in its own namespaces with the ids mapped. On failure
 * before the unshare, nothing has changed; after it there is no way back, so the child's
 * failure to map is fatal. */
static int enter_namespace(void)
{
    int sync[2];
    if (pipe2(sync, O_CLOEXEC) != 0)
        return -1;
    pid_t self = getpid();
    uid_t uid = geteuid();
    gid_t gid = getegid();
    pid_t child = fork();
    if (child < 0) {
        close(sync[0]);
        close(sync[1]);
        return -1;
    }
    if (child == 0) {
        close(sync[1]);
        char go;
        if (read(sync[0], &go, 1) != 1)
            _exit(2);
        _exit(write_maps(self, uid, gid) == 0 ? 0 : 1);
    }
    close(sync[0]);
    int unshared = unshare(CLONE_NEWUSER | CLONE_NEWNS);
    if (unshared == 0 && write(sync[1], "g", 1) != 1)
        unshared = -1;
    close(sync[1]);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (unshared != 0)
        return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "armhf-namespace: could not map user and group ids\n");
        exit(125);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: armhf-namespace INTERPRETER COMMAND [ARGS...]\n");
        return 2;
    }
    const char *interpreter = argv[1];
    char **command = argv + 2;

    if (enter_namespace() == 0 && mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0 &&
        mount("vistabar-binfmt", BINFMT_DIR, "binfmt_misc", 0, NULL) == 0) {
        size_t len = strlen(ARM_MAGIC) + strlen(ARM_MASK) + strlen(interpreter) + 64;
        char *rule = malloc(len);
        char path[sizeof BINFMT_DIR + 16];
        snprintf(path, sizeof path, "%s/register", BINFMT_DIR);
        if (rule) {
            snprintf(rule, len, ":vistabar-arm:M::%s:%s:%s:F", ARM_MAGIC, ARM_MASK, interpreter);
            if (write_file(path, rule) == 0)
                setenv("VBTEST_EMULATOR", "", 1);
            free(rule);
        }
    }
    execvp(command[0], command);
    fprintf(stderr, "armhf-namespace: %s: %s\n", command[0], strerror(errno));
    return 127;
}
