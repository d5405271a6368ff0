// The simulated PTZ head. Three axes (pan, tilt, field of view) run toward their commanded
// targets at fixed speeds on a 10 ms motion timer. It plays three roles on the bus:
// - the PTZ service: PtzAction when a move starts and ends, PresetConfigurationChanged when the
//   stored presets change;
// - the head behind the PTZ control library: status and preset-string queries;
// - a control interface for people and tests: move, presets, and injected query failures.
// Angles are degrees; pan grows clockwise seen from above, tilt grows upward.
#include "ptz_head.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// The control and the query interface are both registered on this path under their own interface
// names, so a client reaches them through one object. Signals leave from SIGNAL_PATH, where
// nothing is registered for calls.
constexpr const char *OBJECT_PATH = "/org/vistabar/CameraSim";
constexpr const char *SIGNAL_PATH = "/org/vistabar/CameraSim/Ptz";
constexpr const char *CONTROL_INTERFACE = "org.vistabar.CameraSim1.Ptz";
constexpr const char *ERROR_PREFIX = "org.vistabar.CameraSim1.Ptz.Error.";

// The pan axis does not wrap at its ends: a move from 170 to -170 runs back through 0, 340 degrees
// in a little under 3.8 s, instead of 20 degrees across the back.
constexpr double PAN_MIN = -180.0, PAN_MAX = 180.0, PAN_SPEED = 90.0;
constexpr double TILT_MIN = -90.0, TILT_MAX = 90.0, TILT_SPEED = 45.0;
constexpr double FOV_MIN = 2.0, FOV_MAX = 120.0, FOV_SPEED = 30.0;
constexpr double HOME_FOV = 60.0;
constexpr guint MOTION_INTERVAL_MS = 10;
// A real head settles for a moment after its axes stop before it reports the move as done.
constexpr gint64 SETTLE_US = 100 * 1000;
constexpr int32_t PTZ_CHANNEL = 1;
// The limit counts the built-in presets too. It blocks new names only; at 256 presets an existing
// one can still be overwritten.
constexpr size_t MAX_PRESETS = 256;

// The number is assigned when a name is first stored and stays with it. It is not the place in the
// vector, so removing a neighbour does not renumber it.
struct stored_preset {
    unsigned number;
    sim_ptz_preset where;
};

// A position changes only in step(), which ends by assigning the target itself. That makes the
// exact comparison of doubles in at_target() reliable, with no tolerance needed.
struct axis {
    double position;
    double target;
    double speed; // degrees per second at full travel

    bool at_target() const { return position == target; }
    // Advances toward the target; true once there.
    bool step(double seconds)
    {
        // With 90 degrees per second and 0.01 s, reach is 0.9: from 0 toward 10 the axis goes to
        // 0.9, and from 9.9 the remaining 0.1 is within reach, so it lands on 10 without
        // overshoot. copysign gives the step the direction of the target.
        double room = target - position;
        double reach = speed * seconds;
        position = fabs(room) <= reach ? target : position + copysign(reach, room);
        return at_target();
    }
};

// The member initialisers are the state at start, and sim_ptz_exit returns to it by assigning a
// fresh object. A new field therefore needs an initialiser to be reset as well.
struct head_state {
    axis pan{0.0, 0.0, PAN_SPEED};
    axis tilt{0.0, 0.0, TILT_SPEED};
    axis fov{HOME_FOV, HOME_FOV, FOV_SPEED};
    // Stays true through the settling time after the axes have stopped. It is true exactly while
    // motion_timer is running.
    bool moving = false;
    guint motion_timer = 0;
    gint64 last_step_us = 0;
    gint64 arrived_us = 0; // when all axes reached their targets; 0 while on the way
    // A few places around the head, so that a first look at the strip shows tags; the first
    // preset, "Home", is the head's own and never one.
    std::vector<stored_preset> presets{{1, {"Home", 0.0, 0.0, HOME_FOV}},
                                       {2, {"Gate", -20.0, -5.0, 40.0}},
                                       {3, {"Harbour", 75.0, -10.0, 30.0}},
                                       {4, {"Ridge", 160.0, 5.0, 20.0}},
                                       {5, {"Tower", -110.0, 10.0, 50.0}}};
    // Follows the five built-in presets and only counts up, so a number freed by a removal is not
    // given to another preset.
    unsigned next_number = 6;
    // Armed by FailNextQuery and cleared by the query that reports the failure, so one arming
    // fails one query. The flags are separate, so a status query does not use up a failure meant
    // for presets.
    bool fail_status = false;
    bool fail_presets = false;
    std::string fail_status_message;
    std::string fail_presets_message;
    // Both counters include queries answered with an injected failure, as they are raised before
    // the failure is checked.
    guint32 status_queries = 0;
    guint32 preset_queries = 0;
};

head_state head;
GDBusConnection *connection = nullptr; // owned; null before sim_ptz_init
guint control_registration = 0;
guint query_registration = 0;

// Declared here because sim_ptz_init uses the text before its definition at the end; extern is
// needed since a const array would otherwise have to be defined on the spot.
extern const char INTROSPECTION_XML[];

// Broadcasts a signal and takes over a floating body, whether or not it can be sent. Without a
// connection the head still moves and stores presets, just silently.
void emit(const char *interface, const char *member, GVariant *body)
{
    if (!connection) {
        // A fresh GVariant is floating. Sinking the reference and dropping it frees the body that
        // no send will consume.
        if (body)
            g_variant_unref(g_variant_ref_sink(body));
        return;
    }
    g_dbus_connection_emit_signal(connection, nullptr, SIGNAL_PATH, interface, member, body,
                                  nullptr);
}

void emit_ptz_action(bool moving)
{
    emit("com.orvex.PTZ.Coordinator", "PtzAction", g_variant_new("(ib)", PTZ_CHANNEL, moving));
}

// The signal carries no body, so a listener learns what changed by querying the preset strings
// again.
void emit_preset_change()
{
    emit("com.orvex.Ptz1", "PresetConfigurationChanged", nullptr);
}

// Speed is either full or zero, with no ramp. While tilt is still travelling and pan has arrived,
// pan reports 0 and tilt 45; during the settling time all axes report 0 although the head still
// counts as moving.
double axis_speed(const axis &a)
{
    return head.moving && !a.at_target() ? a.speed : 0.0;
}

// Each step covers the measured time since the last one, not the nominal 10 ms. A tick that comes
// 50 ms late moves pan by 4.5 degrees, so a busy main loop does not slow the head.
gboolean on_motion_tick(gpointer)
{
    gint64 now = g_get_monotonic_time();
    double seconds = double(now - head.last_step_us) / G_USEC_PER_SEC;
    head.last_step_us = now;
    // All three axes are stepped before the results are combined. Calling step() inside the &&
    // chain would hold tilt and fov still until pan had arrived.
    bool pan_done = head.pan.step(seconds);
    bool tilt_done = head.tilt.step(seconds);
    bool fov_done = head.fov.step(seconds);
    if (!(pan_done && tilt_done && fov_done)) {
        // A new target given while the head settles puts an axis back on its way; clearing the
        // arrival time makes the settling start over once it gets there.
        head.arrived_us = 0;
        return G_SOURCE_CONTINUE;
    }
    if (head.arrived_us == 0)
        head.arrived_us = now;
    // The timer keeps running for about ten more ticks after arrival, which leaves room for a new
    // target to prolong the same move.
    if (now - head.arrived_us < SETTLE_US)
        return G_SOURCE_CONTINUE;
    // The state is brought to rest before the signal goes out. The timer id is zeroed because
    // returning G_SOURCE_REMOVE destroys the source, and sim_ptz_exit must not remove a dead id.
    head.arrived_us = 0;
    head.moving = false;
    head.motion_timer = 0;
    emit_ptz_action(false);
    return G_SOURCE_REMOVE;
}

// Callers must pass finite angles or stored ones: clamp lets NaN through, and an axis with a NaN
// target never arrives, so the move would never end. Other values are cut to the range, such as
// pan 200 to 180.
void start_move(double pan, double tilt, double fov)
{
    head.pan.target = std::clamp(pan, PAN_MIN, PAN_MAX);
    head.tilt.target = std::clamp(tilt, TILT_MIN, TILT_MAX);
    head.fov.target = std::clamp(fov, FOV_MIN, FOV_MAX);
    // Neither a second timer nor a second start signal is made, so listeners see one start and one
    // end around a chain of retargeted moves.
    if (head.moving)
        return; // the running move simply heads for the new target
    // A command to the place where the head already stands sends no PtzAction at all, neither
    // start nor end.
    if (head.pan.at_target() && head.tilt.at_target() && head.fov.at_target())
        return;
    head.moving = true;
    // Without this the first tick would count the time since the previous move ended, and the axes
    // would jump to their targets.
    head.last_step_us = g_get_monotonic_time();
    head.motion_timer = g_timeout_add(MOTION_INTERVAL_MS, on_motion_tick, nullptr);
    emit_ptz_action(true);
}

// Matches the name exactly, including case. The pointer goes into the vector and is valid only
// until a preset is added or removed.
stored_preset *find_preset(const char *name)
{
    for (stored_preset &p : head.presets)
        if (p.where.name == name)
            return &p;
    return nullptr;
}

// g_ascii_formatd writes a decimal point whatever the locale, so the string stays parseable: -20
// becomes "-20.000".
std::string format_angle(double value)
{
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_formatd(buf, sizeof buf, "%.3f", value);
}

// The preset string format of the PTZ library: ":"-separated fields.
std::string preset_string(const stored_preset &p)
{
    // The second built-in preset gives "presetposno2=Gate:pan=-20.000:tilt=-5.000:fov=40.000".
    return "presetposno" + std::to_string(p.number) + "=" + p.where.name +
           ":pan=" + format_angle(p.where.pan) + ":tilt=" + format_angle(p.where.tilt) +
           ":fov=" + format_angle(p.where.fov);
}

// Completes the invocation under the prefixed name, so "NoSuchPreset" arrives as
// "org.vistabar.CameraSim1.Ptz.Error.NoSuchPreset". The caller must return right after, since a
// call may be answered only once.
void return_error(GDBusMethodInvocation *invocation, const char *error, const std::string &text)
{
    std::string name = std::string(ERROR_PREFIX) + error;
    g_dbus_method_invocation_return_dbus_error(invocation, name.c_str(), text.c_str());
}

void return_invalid_args(GDBusMethodInvocation *invocation, const std::string &text)
{
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                               text.c_str());
}

// No branch for other names is needed: GDBus turns away methods that the introspection XML does
// not list before they get here.
void handle_query(const char *method, GDBusMethodInvocation *invocation)
{
    if (g_str_equal(method, "GetStatus")) {
        head.status_queries++;
        if (head.fail_status) {
            head.fail_status = false;
            return_error(invocation, "QueryFailed", head.fail_status_message);
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(dddddb)", head.pan.position, axis_speed(head.pan), head.tilt.position,
                          axis_speed(head.tilt), head.fov.position, gboolean(head.moving)));
    } else if (g_str_equal(method, "GetPresetStrings")) {
        head.preset_queries++;
        if (head.fail_presets) {
            head.fail_presets = false;
            return_error(invocation, "QueryFailed", head.fail_presets_message);
            return;
        }
        // The "as" format in g_variant_new ends the builder, and the automatic clear afterwards
        // finds nothing left to free. The strings keep the order of head.presets.
        g_auto(GVariantBuilder) list = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("as"));
        for (const stored_preset &p : head.presets)
            g_variant_builder_add(&list, "s", preset_string(p).c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    }
}

// Failing branches send their own error and return; the others fall through to the one empty reply
// at the end. Names read with "&s" point into parameters and are used only during the call.
void handle_control(const char *method, GVariant *parameters, GDBusMethodInvocation *invocation)
{
    if (g_str_equal(method, "MoveTo")) {
        double pan, tilt, fov;
        g_variant_get(parameters, "(ddd)", &pan, &tilt, &fov);
        // sim_ptz_move_to drops such values silently, so the check is made here as well to give
        // the caller an error.
        if (!isfinite(pan) || !isfinite(tilt) || !isfinite(fov)) {
            return_invalid_args(invocation, "Angles must be finite numbers");
            return;
        }
        sim_ptz_move_to(pan, tilt, fov);
    } else if (g_str_equal(method, "GotoPreset")) {
        const char *name;
        g_variant_get(parameters, "(&s)", &name);
        if (!sim_ptz_goto_preset(name)) {
            return_error(invocation, "NoSuchPreset", std::string("No preset named ") + name);
            return;
        }
    } else if (g_str_equal(method, "StorePreset")) {
        const char *name;
        g_variant_get(parameters, "(&s)", &name);
        // A ":" would split the preset string into fields of its own.
        if (strchr(name, ':')) {
            return_invalid_args(invocation, "Preset names cannot contain ':'");
            return;
        }
        // sim_ptz_store_preset ignores a new name past the limit without a word; checking first
        // lets the caller hear of it.
        if (!find_preset(name) && head.presets.size() >= MAX_PRESETS) {
            return_error(invocation, "TooManyPresets",
                         "At most " + std::to_string(MAX_PRESETS) + " presets");
            return;
        }
        sim_ptz_store_preset(name);
    } else if (g_str_equal(method, "RemovePreset")) {
        const char *name;
        g_variant_get(parameters, "(&s)", &name);
        if (!sim_ptz_remove_preset(name)) {
            return_error(invocation, "NoSuchPreset", std::string("No preset named ") + name);
            return;
        }
    } else if (g_str_equal(method, "FailNextQuery")) {
        const char *query, *message;
        g_variant_get(parameters, "(&s&s)", &query, &message);
        // An empty message selects the default text. Arming the same query twice before it runs
        // leaves one failure, with the later text.
        std::string text = *message ? message : "Simulated failure";
        if (g_str_equal(query, "status")) {
            head.fail_status = true;
            head.fail_status_message = text;
        } else if (g_str_equal(query, "presets")) {
            head.fail_presets = true;
            head.fail_presets_message = text;
        } else {
            return_invalid_args(invocation, "Query must be \"status\" or \"presets\"");
            return;
        }
    }
    // The reply to a move means that the target was accepted, not reached; the end of the move is
    // told by PtzAction.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Both interfaces share one VTABLE, so the interface name decides which handler gets the call.
void on_method_call(GDBusConnection *, const char *, const char *, const char *interface,
                    const char *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer)
{
    if (g_str_equal(interface, CONTROL_INTERFACE))
        handle_control(method, parameters, invocation);
    else
        handle_query(method, invocation);
}

// Values are read at the moment of the call, also in mid-move. No change signal is sent for them,
// so a client has to poll.
GVariant *on_get_property(GDBusConnection *, const char *, const char *, const char *,
                          const char *name, GError **error, gpointer)
{
    if (g_str_equal(name, "Pan"))
        return g_variant_new_double(head.pan.position);
    if (g_str_equal(name, "Tilt"))
        return g_variant_new_double(head.tilt.position);
    if (g_str_equal(name, "Fov"))
        return g_variant_new_double(head.fov.position);
    if (g_str_equal(name, "Moving"))
        return g_variant_new_boolean(head.moving);
    if (g_str_equal(name, "StatusQueries"))
        return g_variant_new_uint32(head.status_queries);
    if (g_str_equal(name, "PresetQueries"))
        return g_variant_new_uint32(head.preset_queries);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
}

const GDBusInterfaceVTable VTABLE = {on_method_call, on_get_property, nullptr, {}};

} // namespace

// A failure is only logged and leaves connection null, so emit drops the signals while the head
// itself keeps working. A second call after success does nothing.
void sim_ptz_init(GDBusConnection *bus)
{
    if (connection)
        return;
    g_autoptr(GError) error = nullptr;
    // The XML is a constant of the program, so a parse error is a programming mistake and aborts.
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(INTROSPECTION_XML, &error);
    g_assert_no_error(error);
    guint control = g_dbus_connection_register_object(
        bus, OBJECT_PATH, g_dbus_node_info_lookup_interface(node, CONTROL_INTERFACE), &VTABLE,
        nullptr, nullptr, &error);
    if (!control) {
        g_warning("sim_ptz_init: cannot register the PTZ control interface: %s", error->message);
        return;
    }
    guint queries = g_dbus_connection_register_object(
        bus, OBJECT_PATH,
        g_dbus_node_info_lookup_interface(node, "org.vistabar.CameraSim1.PtzQuery"), &VTABLE,
        nullptr, nullptr, &error);
    if (!queries) {
        g_warning("sim_ptz_init: cannot register the PTZ query interface: %s", error->message);
        // Registers both interfaces or neither; the globals are set only after both succeed, so
        // sim_ptz_exit can go by connection alone.
        g_dbus_connection_unregister_object(bus, control);
        return;
    }
    connection = G_DBUS_CONNECTION(g_object_ref(bus));
    control_registration = control;
    query_registration = queries;
}

// Also works when init failed or never ran. The objects are unregistered while the connection
// reference is still held.
void sim_ptz_exit(void)
{
    if (connection) {
        g_dbus_connection_unregister_object(connection, control_registration);
        g_dbus_connection_unregister_object(connection, query_registration);
    }
    control_registration = query_registration = 0;
    g_clear_object(&connection);
    // The timer has to go before the state is replaced, as its id lives in head; otherwise it
    // would keep ticking with no way to remove it.
    g_clear_handle_id(&head.motion_timer, g_source_remove);
    head = head_state{};
}

double sim_ptz_pan(void)
{
    return head.pan.position;
}

double sim_ptz_tilt(void)
{
    return head.tilt.position;
}

double sim_ptz_fov(void)
{
    return head.fov.position;
}

void sim_ptz_move_to(double pan, double tilt, double fov)
{
    if (!isfinite(pan) || !isfinite(tilt) || !isfinite(fov))
        return;
    start_move(pan, tilt, fov);
}

// True means the preset exists, even if the head is already there and no move starts.
bool sim_ptz_goto_preset(const char *name)
{
    const stored_preset *p = find_preset(name);
    if (!p)
        return false;
    start_move(p->where.pan, p->where.tilt, p->where.fov);
    return true;
}

// Stores where the head is now, not where it is heading: during a move from pan 0 to 90, a call
// halfway stores about 45.
void sim_ptz_store_preset(const char *name)
{
    if (strchr(name, ':'))
        return;
    sim_ptz_preset where{name, head.pan.position, head.tilt.position, head.fov.position};
    if (stored_preset *p = find_preset(name))
        p->where = where;
    else if (head.presets.size() < MAX_PRESETS)
        head.presets.push_back({head.next_number++, where});
    else
        return;
    emit_preset_change();
}

bool sim_ptz_remove_preset(const char *name)
{
    auto it = std::find_if(head.presets.begin(), head.presets.end(),
                           [name](const stored_preset &p) { return p.where.name == name; });
    if (it == head.presets.end())
        return false;
    // The remaining presets keep their order and numbers. After removing number 3 the list holds
    // 1, 2, 4 and 5, and the next new name gets 6.
    head.presets.erase(it);
    emit_preset_change();
    return true;
}

std::vector<sim_ptz_preset> sim_ptz_presets(void)
{
    std::vector<sim_ptz_preset> out;
    for (const stored_preset &p : head.presets)
        out.push_back(p.where);
    return out;
}

namespace
{

// Names and signatures here must match the string comparisons and GVariant formats above;
// GetStatus, for one, answers "(dddddb)", five doubles and a flag.
const char INTROSPECTION_XML[] = R"(<node>
  <interface name="org.vistabar.CameraSim1.Ptz">
    <method name="MoveTo">
      <arg direction="in" type="d" name="pan"/>
      <arg direction="in" type="d" name="tilt"/>
      <arg direction="in" type="d" name="fov"/>
    </method>
    <method name="GotoPreset"><arg direction="in" type="s" name="name"/></method>
    <method name="StorePreset"><arg direction="in" type="s" name="name"/></method>
    <method name="RemovePreset"><arg direction="in" type="s" name="name"/></method>
    <method name="FailNextQuery">
      <arg direction="in" type="s" name="query"/>
      <arg direction="in" type="s" name="message"/>
    </method>
    <property name="Pan" type="d" access="read"/>
    <property name="Tilt" type="d" access="read"/>
    <property name="Fov" type="d" access="read"/>
    <property name="Moving" type="b" access="read"/>
    <property name="StatusQueries" type="u" access="read"/>
    <property name="PresetQueries" type="u" access="read"/>
  </interface>
  <interface name="org.vistabar.CameraSim1.PtzQuery">
    <method name="GetStatus">
      <arg direction="out" type="d" name="pan"/>
      <arg direction="out" type="d" name="pan_speed"/>
      <arg direction="out" type="d" name="tilt"/>
      <arg direction="out" type="d" name="tilt_speed"/>
      <arg direction="out" type="d" name="fov"/>
      <arg direction="out" type="b" name="moving"/>
    </method>
    <method name="GetPresetStrings">
      <arg direction="out" type="as" name="presets"/>
    </method>
  </interface>
</node>)";

} // namespace
