/*
 * Lets g_autoptr release sd-bus connections, messages and slots at scope exit.
 */
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

static inline void vb_sd_bus_close(sd_bus *bus)
{
    /* Writes out queued messages first, then closes the connection even if other references
       remain. */
    sd_bus_flush_close_unref(bus);
}
static inline void vb_sd_bus_message_unref(sd_bus_message *m)
{
    sd_bus_message_unref(m);
}
static inline void vb_sd_bus_slot_unref(sd_bus_slot *s)
{
    sd_bus_slot_unref(s);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(sd_bus, vb_sd_bus_close)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(sd_bus_message, vb_sd_bus_message_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(sd_bus_slot, vb_sd_bus_slot_unref)
