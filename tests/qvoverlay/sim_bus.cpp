/*
 * Gives a test suite a bus, a scratch folder and a simulator to drive. start() must come first,
 * because the other methods use the folder, bus and connection it creates. control() and call()
 * need the simulator's name on the bus, which start_sim() waits for.
 */
#include "sim_bus.h"

#include "overlay_iface.h"

#include <gtest/gtest.h>

namespace qvotest
{

namespace
{

const char *const SIM_NAME = "org.vistabar.CameraSim";

} // namespace

void SimBus::start()
{
    dir_ = std::make_unique<vbtest::TempDir>();
    bus_ = std::make_unique<vbtest::PrivateBus>();
    bus_->start();
    // The library shares this connection; the private bus going away at the end must not end
    // the test process.
    system_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(system_, nullptr);
    g_dbus_connection_set_exit_on_close(system_, FALSE);
}

void SimBus::stop()
{
    bus_.reset();
    // Drops only this object's reference; the shared connection lives on while others hold theirs.
    g_clear_object(&system_);
    dir_.reset();
}

void SimBus::start_sim(vbtest::Process *sim, const std::vector<std::string> &argv) const
{
    sim->start(argv, {}, file("sim.out"), file("sim.err"));
    // A failed assertion returns from this function only, so the caller carries on unless it
    // checks.
    for (const char *name : {GRAPHICS_BUS_NAME, OVERLAY_BUS_NAME, SIM_NAME})
        ASSERT_TRUE(vbtest::wait_for_bus_name(address(), name, 10000)) << name;
}

// The caller must unref the reply; floating `parameters` are consumed.
GVariant *SimBus::control(const char *method, GVariant *parameters) const
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        system_, SIM_NAME, "/org/vistabar/CameraSim", "org.vistabar.CameraSim1", method, parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    return reply;
}

void SimBus::call(const char *method, GVariant *parameters) const
{
    // g_autoptr frees the reply on return and skips null.
    g_autoptr(GVariant) reply G_GNUC_UNUSED = control(method, parameters);
}

} // namespace qvotest
