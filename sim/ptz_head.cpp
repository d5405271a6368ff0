// Placeholder until the simulated head lands: a head that never moves.
#include "ptz_head.h"

void sim_ptz_init(GDBusConnection *) {}
void sim_ptz_exit(void) {}
double sim_ptz_pan(void)
{
    return 0.0;
}
double sim_ptz_tilt(void)
{
    return 0.0;
}
double sim_ptz_fov(void)
{
    return 60.0;
}
void sim_ptz_move_to(double, double, double) {}
bool sim_ptz_goto_preset(const char *)
{
    return false;
}
void sim_ptz_store_preset(const char *) {}
bool sim_ptz_remove_preset(const char *)
{
    return false;
}
std::vector<sim_ptz_preset> sim_ptz_presets(void)
{
    return {};
}
