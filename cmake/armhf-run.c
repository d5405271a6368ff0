/* Runs 32-bit ARM programs under user-mode emulation the way they would run on the camera.
 * Built with the host's compiler, statically, into the cross build's armhf-host folder; the
 * cross build's tests run through it.
 *
 *   armhf-run QEMU PROGRAM [ARGS...]   run PROGRAM under QEMU (qemu-arm)
 *   armhf-binfmt PROGRAM [ARGS...]     the same, as the kernel calls it (a link to armhf-run)
 *
 * - The kernel cannot start ARM programs by itself, so an emulated test could not start our
 *   other ARM programs (the simulator, the service) nor re-execute itself (death tests). The
 *   program therefore runs in a user and mount namespace of its own, whose private
 *   binfmt_misc instance (Linux 6.7 or later) starts every ARM executable through
 *   armhf-binfmt; the host's settings stay untouched. Run as root, the namespace maps every
 *   user and group to itself, so tests that drop privileges behave as outside; otherwise it
 *   maps the caller only, and the instance cannot be had. The process keeps its id, so
 *   signals and the parent-death signal still reach the program. Without the instance,
 *   VBTEST_EMULATOR is left alone and the test fixtures start ARM programs through this
 *   program themselves; with it, VBTEST_EMULATOR is set empty.
 * - armhf-quiet.so, from the same folder, is preloaded into the emulator to drop the line
 *   the emulator prints when the program dies by a signal.
 * - The program's own LD_PRELOAD (an ARM library) reaches the program, not the emulator.
 *   Being static, this program itself is not disturbed by it either. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static const char BINFMT_DIR[] = "/proc/sys/fs/binfmt_misc";
static const char QEMU_VAR[] = "VB_ARMHF_QEMU";

/* Any 32-bit little-endian ARM executable, position-independent or not; the kernel decodes
 * the escapes. */
static const char ARM_MAGIC[] =
    "\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00";
static const char ARM_MASK[] = "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff"
                               "\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff";

static char self_dir[PATH_MAX];

static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* Runs in a child that stayed in the parent namespace: only a process there may map more
 * than its own ids. */
static int write_maps(pid_t pid, uid_t uid, gid_t gid)
{
    char path[64], map[64];
    snprintf(path, sizeof path, "/proc/%d/uid_map", (int)pid);
    if (write_file(path, "0 0 4294967295\n") == 0) {
        snprintf(path, sizeof path, "/proc/%d/gid_map", (int)pid);
        return write_file(path, "0 0 4294967295\n");
    }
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

/* Returns 0 once the process is in namespaces of its own with its ids mapped. A failure
 * before the unshare changes nothing; after it there is no way back, so a failure to map
 * ends the process. */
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
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (unshared != 0)
        return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "armhf-run: could not map user and group ids\n");
        exit(125);
    }
    return 0;
}

static void register_binfmt(void)
{
    if (enter_namespace() != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("vistabar-binfmt", BINFMT_DIR, "binfmt_misc", 0, NULL) != 0)
        return;
    char path[sizeof BINFMT_DIR + 16];
    snprintf(path, sizeof path, "%s/register", BINFMT_DIR);
    char rule[sizeof ARM_MAGIC + sizeof ARM_MASK + PATH_MAX + 64];
    snprintf(rule, sizeof rule, ":vistabar-arm:M::%s:%s:%s/armhf-binfmt:F", ARM_MAGIC, ARM_MASK,
             self_dir);
    if (write_file(path, rule) == 0)
        setenv("VBTEST_EMULATOR", "", 1);
}

static int run(const char *qemu, char **program)
{
    int count = 0;
    while (program[count])
        ++count;
    char **argv = calloc((size_t)count + 4, sizeof *argv);
    if (!argv)
        return 127;
    int n = 0;
    argv[n++] = (char *)qemu;
    const char *guest_preload = getenv("LD_PRELOAD");
    char *preload_arg = NULL;
    if (guest_preload && *guest_preload) {
        if (asprintf(&preload_arg, "LD_PRELOAD=%s", guest_preload) < 0)
            return 127;
        argv[n++] = "-E";
        argv[n++] = preload_arg;
    }
    for (int i = 0; i < count; ++i)
        argv[n++] = program[i];

    char quiet[PATH_MAX + 32];
    snprintf(quiet, sizeof quiet, "%s/armhf-quiet.so", self_dir);
    if (access(quiet, R_OK) == 0)
        setenv("LD_PRELOAD", quiet, 1);
    else
        unsetenv("LD_PRELOAD");
    /* The emulator writes the program's core into the working folder if it may. */
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execv(qemu, argv);
    fprintf(stderr, "armhf-run: %s: %s\n", qemu, strerror(errno));
    return 127;
}

int main(int argc, char **argv)
{
    char exe[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) {
        fprintf(stderr, "armhf-run: cannot find itself: %s\n", strerror(errno));
        return 127;
    }
    exe[len] = '\0';
    snprintf(self_dir, sizeof self_dir, "%s", dirname(exe));

    char *name = basename(argv[0]);
    if (strcmp(name, "armhf-binfmt") == 0) {
        const char *qemu = getenv(QEMU_VAR);
        if (argc < 2 || !qemu) {
            fprintf(stderr, "armhf-binfmt: run by the kernel only, under armhf-run\n");
            return 127;
        }
        return run(qemu, argv + 1);
    }
    if (argc < 3) {
        fprintf(stderr, "usage: armhf-run QEMU PROGRAM [ARGS...]\n");
        return 2;
    }
    setenv(QEMU_VAR, argv[1], 1);
    register_binfmt();
    return run(argv[1], argv + 2);
}
