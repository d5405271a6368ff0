// What every suite that runs the overlay library against the camera simulator needs: one
// private system bus for the suite, a folder for the simulator's output, the process's shared
// system bus connection, and the simulator's control interface.
#pragma once

#include "testsupport.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

namespace qvotest
{

// Started in SetUpTestSuite and stopped in TearDownTestSuite; so a static instance costs
// nothing before its suite runs.
class SimBus
{
  public:
    void start();
    void stop();

    const std::string &address() const { return bus_->address(); }
    std::string file(const std::string &name) const { return dir_->file(name); }
    // The connection the library uses too (the process's system bus connection).
    GDBusConnection *system() const { return system_; }

    // Starts the simulator with `argv` (its path first, output into this suite's folder) and
    // waits until it owns its bus names.
    void start_sim(vbtest::Process *sim, const std::vector<std::string> &argv) const;

    // A method of the simulator's control interface; null, with a test failure, when it fails.
    GVariant *control(const char *method, GVariant *parameters) const;
    // The same, for an answer that is not needed.
    void call(const char *method, GVariant *parameters = nullptr) const;

  private:
    std::unique_ptr<vbtest::TempDir> dir_;
    std::unique_ptr<vbtest::PrivateBus> bus_;
    GDBusConnection *system_ = nullptr;
};

} // namespace qvotest
