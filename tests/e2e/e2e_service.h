// Starting the whole service on the simulated camera, shared by the end-to-end tests and the
// whole-service benchmarks: camera-sim on the private bus, vistabar with its HTTP API on a free
// port, and what the kernel counts for a running process.
#pragma once

#include "testsupport.h"

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace e2e
{

struct stream_def {
    int id;
    int width, height;
};

// A loopback port nobody listens on right now. The kernel does not hand it out again at once,
// so the service can take it a moment later. 0 when none could be had.
uint16_t free_port();

// The body of an API request for `method`, with `params_json` (JSON text) when not null.
std::string api_request_body(const char *method, const char *params_json);

// POSTs `body` to the service's API path; false when no HTTP answer came.
bool api_post(uint16_t port, const std::string &body, long *status, std::string *answer);

// camera-sim on the bus of this process (vbtest::PrivateBus), without its preview page, with
// `streams` or, when empty, the simulator's default five. Waits until its name is on the bus;
// false with the reason in `problem` otherwise.
bool start_sim(vbtest::Process *sim, const vbtest::TempDir &dir,
               const std::vector<stream_def> &streams, std::string *problem);

// vistabar with `env` added, its API on a free loopback port (written to `port`), output into
// `dir`/`name`.out and .err. `wrapper` (e.g. a profiler's command line) runs in front of the
// program when not empty. Waits up to `timeout_ms` until the API answers, which happens once
// the main loop runs after the first redraw; tries another port when the chosen one was taken
// in between. False with the reason in `problem` otherwise.
bool start_vistabar(vbtest::Process *service, const vbtest::TempDir &dir, const std::string &name,
                    std::map<std::string, std::string> env, uint16_t *port, std::string *problem,
                    const std::vector<std::string> &wrapper = {}, int timeout_ms = 15000);

// What the kernel has counted for a process so far.
struct process_usage {
    uint64_t cpu_ticks = 0;        // utime + stime of all its threads, in clock ticks
    uint64_t kernel_ticks = 0;     // stime alone
    uint64_t context_switches = 0; // voluntary + involuntary, summed over its threads
    uint64_t preemptions = 0;      // the involuntary ones alone
    uint64_t rss_kb = 0;           // VmRSS
    uint64_t hwm_kb = 0;           // VmHWM
};

// False when the process is gone or its files do not read.
bool read_process_usage(pid_t pid, process_usage *usage);

} // namespace e2e
