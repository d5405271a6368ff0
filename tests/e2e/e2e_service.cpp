/*
 * Starts camera-sim and vistabar as child processes and gives tests the means to talk to them and
 * measure them. The simulator must be up on the bus named by DBUS_SYSTEM_BUS_ADDRESS before the
 * service is started. Service start-up picks a port, launches the program and polls with real API
 * requests until one is answered, the process ends or the time runs out. Failures come back as
 * false, with the child's error output in the caller's problem text. Resource usage is read from
 * /proc, summed over threads where the kernel counts per thread.
 */
#include "e2e_service.h"

#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e
{

namespace
{

const char *const SIM_NAME = "org.vistabar.CameraSim";
const char *const API_PATH = "/vistabar/api.cgi";

// curl hands over the answer in pieces, so each is appended. Returning any other number than the
// bytes offered would make curl abort the transfer.
size_t collect(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

// The value of a "Name:  123 kB" line of a /proc status file; 0 when it is missing.
uint64_t status_field(const std::string &status, const char *name)
{
    // The leading newline ties the name to the start of a line; without it
    // "voluntary_ctxt_switches" would also match inside "nonvoluntary_ctxt_switches".
    const std::string key = std::string("\n") + name + ":";
    const size_t at = status.find(key);
    if (at == std::string::npos)
        return 0;
    // strtoull skips the blanks before the number and stops at the unit after it.
    return strtoull(status.c_str() + at + key.size(), nullptr, 10);
}

} // namespace

uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    // The port stays zero here, which makes bind() choose a free one; getsockname() then tells
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Both arguments are pasted in unescaped, so `params_json` must be complete JSON: "getTags" with
// {"a":1} gives {"apiVersion":"1.0","method":"getTags","params":{"a":1}}.
std::string api_request_body(const char *method, const char *params_json)
{
    std::string body = std::string(R"({"apiVersion":"1.0","method":")") + method + "\"";
    if (params_json)
        body += std::string(R"(,"params":)") + params_json;
    return body + "}";
}

// An HTTP error status still returns true, so callers must look at `status`. `answer` is appended
// to, not cleared.
bool api_post(uint16_t port, const std::string &body, long *status, std::string *answer)
{
    CURL *curl = curl_easy_init();
    if (!curl)
        return false;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + API_PATH;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl keeps only the pointer, so `body` must stay alive until the transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // With the size given, curl does not look for a terminating NUL, and a body holding one is
    // sent whole.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    // Keeps curl from using signals for its timeouts, which could disturb the test process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(curl);
    return result == CURLE_OK;
}

bool start_sim(vbtest::Process *sim, const vbtest::TempDir &dir,
               const std::vector<stream_def> &streams, std::string *problem)
{
    std::vector<std::string> argv{CAMERA_SIM_PATH, "--http", "off"};
    for (const stream_def &s : streams) {
        argv.push_back("--stream");
        // Stream 1 at 1920 by 1080 becomes "1=1920x1080".
        argv.push_back(std::to_string(s.id) + "=" + std::to_string(s.width) + "x" +
                       std::to_string(s.height));
    }
    sim->start(argv, {}, "", dir.file("sim.err"));
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address && vbtest::wait_for_bus_name(address, SIM_NAME, 10000))
        return true;
    *problem = "camera-sim did not start:\n" + vbtest::read_file(dir.file("sim.err"));
    return false;
}

bool start_vistabar(vbtest::Process *service, const vbtest::TempDir &dir, const std::string &name,
                    std::map<std::string, std::string> env, uint16_t *port, std::string *problem,
                    const std::vector<std::string> &wrapper, int timeout_ms)
{
    const std::string errors = dir.file(name + ".err");
    std::vector<std::string> argv = wrapper;
    argv.push_back(VISTABAR_PATH);
    // The free port may be taken by someone else before the service binds it; then it ends
    // at once, and another port is tried.
    for (int attempt = 0; attempt < 3; attempt++) {
        *port = free_port();
        if (*port == 0) {
            *problem = "no free port";
            return false;
        }
        // `env` is a by-value copy, so each attempt overwrites the address without touching the
        // caller's map.
        env["VISTABAR_HTTP"] = "127.0.0.1:" + std::to_string(*port);
        service->start(argv, env, dir.file(name + ".out"), errors);
        bool port_taken = false;
        bool answered = vbtest::wait_until(
            [&] {
                long status = 0;
                std::string answer;
                port_taken =
                    vbtest::read_file(errors).find("Failed to serve HTTP") != std::string::npos;
                // An ended process stops the wait too, rather than using up the whole timeout. Any
                // HTTP answer counts as ready, whatever its status.
                return port_taken || !service->running() ||
                       api_post(*port, R"({"apiVersion":"1.0","method":"getCompassState"})",
                                &status, &answer);
            },
            timeout_ms);
        // It may have said so and ended between the two looks above.
        port_taken = vbtest::read_file(errors).find("Failed to serve HTTP") != std::string::npos;
        if (port_taken) {
            service->stop();
            continue;
        }
        // The wait also succeeds when the process has ended, so `answered` alone does not prove
        // that it is up.
        if (answered && service->running())
            return true;
        *problem = (service->running() ? "the API did not answer in time\n"
                                       : "the service ended during start-up\n") +
                   vbtest::read_file(errors);
        return false;
    }
    *problem = "no free port for the API";
    return false;
}

// Fields are filled in as they are read, so after false `usage` may be partly updated.
bool read_process_usage(pid_t pid, process_usage *usage)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = vbtest::read_file(proc + "/stat");
    // The command name in parentheses may hold spaces; the fields after it are plain.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    unsigned long long utime = 0, stime = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
    if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
               &utime, &stime) != 2)
        return false;
    // With utime 120 and stime 30 this gives 150 ticks, 30 of them in the kernel.
    usage->cpu_ticks = utime + stime;
    usage->kernel_ticks = stime;

    const std::string status = vbtest::read_file(proc + "/status");
    usage->rss_kb = status_field(status, "VmRSS");
    usage->hwm_kb = status_field(status, "VmHWM");

    // The process's own status counts the switches of its main thread only.
    usage->context_switches = 0;
    usage->preemptions = 0;
    DIR *tasks = opendir((proc + "/task").c_str());
    if (tasks == nullptr)
        return false;
    while (dirent *entry = readdir(tasks)) {
        // Skips "." and ".."; the other entries are thread ids.
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = vbtest::read_file(proc + "/task/" + entry->d_name + "/status");
        const uint64_t preempted = status_field(task, "nonvoluntary_ctxt_switches");
        // The kernel counts the two kinds separately, so 40 voluntary and 5 involuntary switches
        // add 45 here and 5 to the preemptions.
        usage->context_switches += status_field(task, "voluntary_ctxt_switches") + preempted;
        usage->preemptions += preempted;
    }
    closedir(tasks);
    return true;
}

} // namespace e2e
