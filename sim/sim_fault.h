// Failure injection: the next N calls of a named member (a D-Bus method such as "CreateOverlay"
// or a command-channel method such as "getBuffer") answer the way a test asked for instead of
// being served.
#pragma once

#include <string>

enum class sim_fault_mode {
    error,  // D-Bus error reply; channel: a JSON error object
    empty,  // D-Bus reply without arguments; channel: a zero-length reply
    text,   // channel only: `text` sent verbatim as the reply
    close,  // channel only: the channel is closed instead of answered
    silent, // channel only: the request is read and never answered; the channel stays open
};

struct sim_fault {
    sim_fault_mode mode = sim_fault_mode::error;
    std::string error_name = "org.vistabar.CameraSim.Error.Injected";
    int code = 9000;
    std::string message = "Injected failure";
    std::string text;
};

// Queues `count` faults for `member`, replacing what was queued for it; a count of 0 clears it.
void sim_fault_set(const std::string &member, unsigned count, const sim_fault &fault);
void sim_fault_clear(void);
// Takes one pending fault for `member`; false when the call should be served normally.
bool sim_fault_take(const char *member, sim_fault *out);
