/*
 * Gives integration tests temporary folders, child processes, a message bus of their own, and
 * calls to a simulated camera over D-Bus. A child is forked with a prepared environment, then
 * polled without blocking until it is reaped, and destruction stops one still running. The bus
 * daemon is such a child; its address comes back through a pipe and is exported, so programs
 * started later find it. Waits compare the monotonic clock with a deadline, and wait_until_impl
 * and run_main_context also dispatch the default main context meanwhile.
 */
#include "testsupport.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace vbtest
{

TempDir::TempDir()
{
    g_autoptr(GError) error = nullptr;
    g_autofree char *dir = g_dir_make_tmp("vistabar-test-XXXXXX", &error);
    if (!dir)
        throw std::runtime_error(error->message);
    path_ = dir;
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    // Depth-first removal; the folders are small.
    std::vector<std::string> stack{path_};
    std::vector<std::string> dirs;
    while (!stack.empty()) {
        std::string dir = stack.back();
        stack.pop_back();
        dirs.push_back(dir);
        GDir *handle = g_dir_open(dir.c_str(), 0, nullptr);
        if (!handle)
            continue;
        while (const char *name = g_dir_read_name(handle)) {
            std::string child = dir + "/" + name;
            // A symbolic link to a folder is unlinked, not followed, so what it points to outside
            // the temporary folder survives.
            if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
                !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
                stack.push_back(child);
            else
                unlink(child.c_str());
        }
        g_dir_close(handle);
    }
    // A folder is recorded before those found in it, so the reverse order empties parents first:
    // recorded as t, t/a, t/a/b, they go as t/a/b, t/a, t. rmdir refuses a folder that still has
    // entries.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        rmdir(it->c_str());
}

namespace
{

// A cross-built test runs under user-mode emulation, and the kernel cannot start the
// project's other programs (built for the same target) unless binfmt_misc knows the
// emulator; such programs are started through it instead. VBTEST_EMULATOR overrides the
// emulator the build was configured with; set it empty to turn this off.
std::vector<std::string> emulator_argv()
{
    const char *value = g_getenv("VBTEST_EMULATOR");
#ifdef VBTEST_DEFAULT_EMULATOR
    if (!value)
        value = VBTEST_DEFAULT_EMULATOR;
#endif
    std::vector<std::string> words;
    g_auto(GStrv) parsed = nullptr;
    // Splits by shell quoting rules, so "emu -L /root" becomes three words. Text that cannot be
    // parsed leaves the list empty, the same as having no emulator.
    if (value && *value && g_shell_parse_argv(value, nullptr, &parsed, nullptr)) {
        for (char **w = parsed; *w; ++w)
            words.emplace_back(*w);
    }
    return words;
}

} // namespace

Process::~Process()
{
    stop(500);
}

Process::Process(Process &&other) noexcept : pid_(other.pid_), status_(other.status_)
{
    // The moved-from object must forget the child, or its destructor would stop a process it no
    // longer owns.
    other.pid_ = -1;
}

Process &Process::operator=(Process &&other) noexcept
{
    if (this != &other) {
        // The child held so far is ended and reaped first; overwriting its pid would leave it
        // running with no owner.
        stop(500);
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

void Process::start(const std::vector<std::string> &argv,
                    const std::map<std::string, std::string> &env, const std::string &stdout_path,
                    const std::string &stderr_path)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        // An inherited entry is dropped when the caller names the same key, so the child sees one
        // value per key: with A=1 inherited and A given as 2, just A=2 is passed.
        if (env.find(key) == env.end())
            envs.push_back(entry);
    }
    for (const auto &[key, value] : env)
        envs.push_back(key + "=" + value);

    std::vector<char *> cargv, cenv;
    // These pointers refer to the strings in argv, and cenv's to those in envs, so neither list
    // may change before execve.
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    // Prepared before fork: the child of a process with threads may only make system calls.
    std::vector<std::string> emulator = emulator_argv();
    std::vector<char *> emulated_argv;
    if (!emulator.empty()) {
        for (const auto &a : emulator)
            emulated_argv.push_back(const_cast<char *>(a.c_str()));
        // The terminating null is copied too: emulator {e} and program {/p, x} give {e, /p, x,
        // null}.
        emulated_argv.insert(emulated_argv.end(), cargv.begin(), cargv.end());
    }
    for (const auto &e : envs)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers a parent that dies after prctl. If it died between fork and
        // prctl, the child already has another parent and would outlive the test, hence the
        // comparison with the pid taken before fork.
        if (getppid() != parent)
            _exit(127);
        // In a process group of its own, the child does not get the terminal's interrupt meant for
        // the test's group.
        setpgid(0, 0);
        if (!stdout_path.empty()) {
            int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // The copy made by dup2 lacks the close-on-exec flag, so descriptor 1 survives execve
            // while fd itself is closed.
            if (fd >= 0)
                dup2(fd, 1);
        }
        if (!stderr_path.empty()) {
            int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0)
                dup2(fd, 2);
        }
        // Children must not inherit the test's blocked signals (GLib blocks some for its
        // Unix signal sources).
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        // execve returns only on failure. ENOEXEC means the kernel does not recognise the
        // program's format, the case for the emulator; other failures end as exit code 127, which
        // the parent learns through wait, not as an exception from start.
        if (errno == ENOEXEC && !emulated_argv.empty())
            execve(emulated_argv[0], emulated_argv.data(), cenv.data());
        _exit(127);
    }
    pid_ = pid;
    status_ = -1;
}

bool Process::running()
{
    if (pid_ <= 0)
        return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        // Once reaped, the pid may be given to another process, so it is forgotten here and later
        // signal or stop calls do nothing.
        pid_ = -1;
        return false;
    }
    return true;
}

void Process::signal(int signum)
{
    if (pid_ > 0)
        kill(pid_, signum);
}

int Process::wait(int timeout_ms)
{
    // A child reaped earlier still reports its stored status. The value is raw: exit code 1 reads
    // as 256 and needs WEXITSTATUS. Before any start it is -1, like a timeout.
    if (pid_ <= 0)
        return status_;
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (g_get_monotonic_time() < deadline) {
        if (!running())
            return status_;
        g_usleep(5000);
    }
    return -1;
}

void Process::stop(int grace_ms)
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // A child that ends within the grace period is reaped inside wait. Otherwise SIGKILL, which
    // cannot be caught or ignored, lets the blocking waitpid below finish.
    if (wait(grace_ms) == -1) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        status_ = status;
        pid_ = -1;
    }
}

PrivateBus::~PrivateBus()
{
    stop();
}

void PrivateBus::start()
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    // dbus-daemon writes the address on the given descriptor; keep the write end open in the
    // child only.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // The write end has no close-on-exec flag, so it stays open in the daemon under the same
    // number: descriptor 7 is passed as --print-address=7.
    daemon_.start({"/usr/bin/dbus-daemon", "--config-file=" VBTEST_BUS_CONFIG, "--nofork",
                   "--nopidfile", "--print-address=" + std::to_string(fds[1])});
    // With the parent's copy closed, a daemon that exits early makes read return 0 instead of
    // blocking for good.
    close(fds[1]);
    std::string address;
    char buf[512];
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    // The address may arrive in pieces; the newline marks it as complete.
    while (address.find('\n') == std::string::npos && g_get_monotonic_time() < deadline) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        address.append(buf, size_t(n));
    }
    close(fds[0]);
    if (address.find('\n') == std::string::npos)
        throw std::runtime_error("dbus-daemon did not print its address");
    address_ = address.substr(0, address.find('\n'));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

void PrivateBus::stop()
{
    daemon_.stop(1000);
}

GDBusConnection *connect_bus(const std::string &address, GError **error)
{
    // The message bus flag makes GDBus say Hello and obtain a unique name, without which the bus
    // would not route calls. The connection is a new one, not the shared one from g_bus_get, and
    // the caller owns it.
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

namespace
{

bool name_has_owner(GDBusConnection *conn, const std::string &name)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    // Must be a gboolean: g_variant_get stores an int-sized value for "b". A failed call leaves
    // FALSE, so it counts as no owner.
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

bool wait_name(const std::string &address, const std::string &name, bool present, int timeout_ms)
{
    g_autoptr(GDBusConnection) conn = connect_bus(address);
    if (!conn)
        return false;
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    // The name is checked at least once, even with a timeout of 0. The default main context is not
    // iterated here.
    do {
        if (name_has_owner(conn, name) == present)
            return true;
        g_usleep(10000);
    } while (g_get_monotonic_time() < deadline);
    return false;
}

} // namespace

bool wait_for_bus_name(const std::string &address, const std::string &name, int timeout_ms)
{
    return wait_name(address, name, true, timeout_ms);
}

bool wait_for_bus_name_gone(const std::string &address, const std::string &name, int timeout_ms)
{
    return wait_name(address, name, false, timeout_ms);
}

bool wait_until_impl(bool (*predicate)(void *), void *data, int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    for (;;) {
        // FALSE keeps the iteration from blocking; the loop ends when no source is ready, so the
        // predicate sees the effects of pending events.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (predicate(data))
            return true;
        // Tested after the predicate, so a condition that became true during the last sleep still
        // counts, and a timeout of 0 gives one check.
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(10000);
    }
}

void run_main_context(int ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(ms) * 1000;
    while (g_get_monotonic_time() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A missing or empty file inserts nothing, and the result is an empty string rather than an
    // error.
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

namespace
{

GVariant *sim_control_call(GDBusConnection *bus, const char *method, GVariant *args,
                           const char *reply_type, GError **error)
{
    // The call consumes a floating args. The caller owns the reply, which is null with error set
    // on failure or after 5 s; a null reply_type accepts a reply of any type.
    return g_dbus_connection_call_sync(bus, "org.vistabar.CameraSim", "/org/vistabar/CameraSim",
                                       "org.vistabar.CameraSim1", method, args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
}

} // namespace

bool sim_set_optics(GDBusConnection *bus, const sim_truth &truth, GError **error)
{
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
    // An empty table leaves the key out altogether, while the three angles below are sent even at
    // 0.0.
    if (!truth.fov_table.empty()) {
        GVariantBuilder table;
        g_variant_builder_init(&table, G_VARIANT_TYPE("a(dd)"));
        for (const auto &pair : truth.fov_table)
            g_variant_builder_add(&table, "(dd)", pair.first, pair.second);
        g_variant_builder_add(&dict, "{sv}", "fovTable", g_variant_builder_end(&table));
    }
    g_variant_builder_add(&dict, "{sv}", "mountTilt", g_variant_new_double(truth.mount_tilt));
    g_variant_builder_add(&dict, "{sv}", "mountToward", g_variant_new_double(truth.mount_toward));
    g_variant_builder_add(&dict, "{sv}", "tiltOffset", g_variant_new_double(truth.tilt_offset));
    g_autoptr(GError) local = nullptr;
    // Building the tuple also ends and consumes dict. The local error stands in when the caller
    // passed none, so the failure message below has a text to show.
    g_autoptr(GVariant) reply = sim_control_call(bus, "SetOptics", g_variant_new("(a{sv})", &dict),
                                                 nullptr, error ? error : &local);
    if (!reply && !error)
        ADD_FAILURE() << "SetOptics: " << local->message;
    return reply != nullptr;
}

bool sim_project(GDBusConnection *bus, int stream, double azimuth, double elevation, double *x,
                 double *y)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = sim_control_call(
        bus, "Project", g_variant_new("(idd)", stream, azimuth, elevation), "(bdd)", &error);
    if (!reply) {
        ADD_FAILURE() << "Project: " << error->message;
        return false;
    }
    gboolean visible = FALSE;
    // x and y are written even when the point is not visible; a refused call leaves them
    // untouched.
    g_variant_get(reply, "(bdd)", &visible, x, y);
    return visible;
}

bool sim_unproject(GDBusConnection *bus, int stream, double x, double y, double *azimuth,
                   double *elevation)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        sim_control_call(bus, "Unproject", g_variant_new("(idd)", stream, x, y), "(dd)", &error);
    if (!reply) {
        ADD_FAILURE() << "Unproject: " << error->message;
        return false;
    }
    g_variant_get(reply, "(dd)", azimuth, elevation);
    return true;
}

} // namespace vbtest
