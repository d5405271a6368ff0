// Host isolation for integration tests. Every child started here gets SIGKILL when the test
// process dies, so a crashed or timed-out test leaves no bus or simulator behind.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vbtest
{

// A folder under $TMPDIR removed with its contents on destruction.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A child process. Standard output and error go to files (or are inherited when empty).
class Process
{
  public:
    Process() = default;
    ~Process();
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) noexcept;

    // argv[0] is the program path. `env` entries are added to (or replace) this process's
    // environment for the child only.
    void start(const std::vector<std::string> &argv,
               const std::map<std::string, std::string> &env = {},
               const std::string &stdout_path = "", const std::string &stderr_path = "");
    pid_t pid() const { return pid_; }
    bool running();
    void signal(int signum);
    // Waits for the child to end; returns its raw wait status, or -1 on timeout.
    int wait(int timeout_ms);
    // SIGTERM, a grace period, then SIGKILL; reaps the child.
    void stop(int grace_ms = 2000);

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A private system bus. start() exports DBUS_SYSTEM_BUS_ADDRESS into this process's
// environment, so GDBus, sd-bus and every child started afterwards use it.
class PrivateBus
{
  public:
    ~PrivateBus();
    void start();
    void stop();
    const std::string &address() const { return address_; }

  private:
    Process daemon_;
    std::string address_;
};

// A client connection to the bus at `address`, null with `error` set when none can be made.
GDBusConnection *connect_bus(const std::string &address, GError **error = nullptr);

// Polls the bus at `address` until `name` has an owner. False on timeout.
bool wait_for_bus_name(const std::string &address, const std::string &name, int timeout_ms);
// Polls until `name` has no owner. False on timeout.
bool wait_for_bus_name_gone(const std::string &address, const std::string &name, int timeout_ms);

// Polls `predicate` every 10 ms, iterating the default main context in between.
template <typename F>
bool wait_until(F predicate, int timeout_ms);

// The simulated camera's true optics, as its control interface's SetOptics takes them (see
// sim/README.md). An empty table: the lens's field of view is the reported one.
struct sim_truth {
    std::vector<std::pair<double, double>> fov_table; // (reported, true), both increasing
    double mount_tilt = 0.0;
    double mount_toward = 0.0;
    double tilt_offset = 0.0;
};

// Sets camera-sim's optics over `bus`. False when refused, with `error` set when given (and a
// test failure when not).
bool sim_set_optics(GDBusConnection *bus, const sim_truth &truth, GError **error = nullptr);
// Where the direction (azimuth, elevation) appears in `stream`'s picture now, in the picture
// coordinates bearingAt takes: true when it is in the picture. A refused call is a test
// failure and answers false.
bool sim_project(GDBusConnection *bus, int stream, double azimuth, double elevation, double *x,
                 double *y);
// The true direction seen at picture point (x, y) of `stream` now; false (and a test failure)
// when refused.
bool sim_unproject(GDBusConnection *bus, int stream, double x, double y, double *azimuth,
                   double *elevation);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

// Runs the default main context for `ms` milliseconds.
void run_main_context(int ms);

// Returns true when the default main context is iterated in between.
bool wait_until_impl(bool (*predicate)(void *), void *data, int timeout_ms);

template <typename F>
bool wait_until(F predicate, int timeout_ms)
{
    return wait_until_impl([](void *p) -> bool { return (*static_cast<F *>(p))(); }, &predicate,
                           timeout_ms);
}

} // namespace vbtest
