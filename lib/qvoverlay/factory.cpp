/*
 * Keeps overlay descriptions in a hash table that exists between factory_init and factory_cleanup;
 * creation copies the caller's fields into an entry the table owns, and lookups hand out borrowed
 * pointers to it.
 */
#include "factory.h"

namespace
{
// GINT_TO_POINTER(id) -> factory_overlay (g_free'd by the table). No lock: see factory.h.
GHashTable *overlays;
// Not lowered on destroy: after creating 0 and 1 and destroying 0, the next id is 2.
int next_id;
} // namespace

void factory_init(void)
{
    if (overlays == nullptr)
        overlays = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
}

void factory_cleanup(void)
{
    // Also nulls the pointer, so a repeated call does nothing and factory_init can build a new
    // table.
    g_clear_pointer(&overlays, g_hash_table_destroy);
    next_id = 0;
}

int factory_create_overlay(const qvoverlay_overlay_data *description)
{
    g_return_val_if_fail(description != nullptr, -1);
    g_return_val_if_fail(overlays != nullptr, -1);

    int id = next_id++;
    factory_overlay *entry = g_new0(factory_overlay, 1);
    entry->id = id;
    g_hash_table_insert(overlays, GINT_TO_POINTER(id), entry);
    entry->anchor_point = description->anchor_point;
    entry->position_type = description->position_type;
    entry->x = description->x;
    entry->y = description->y;
    entry->width = description->width;
    entry->height = description->height;
    entry->z_index = description->z_index;
    entry->scale_to_stream = description->scale_to_stream;
    entry->colorspace = description->colorspace;
    return id;
}

void factory_destroy_overlay(int id)
{
    // Removal frees the entry, so pointers obtained from factory_get_overlay for this id dangle
    // afterwards.
    if (overlays != nullptr)
        g_hash_table_remove(overlays, GINT_TO_POINTER(id));
}

factory_overlay *factory_get_overlay(int id)
{
    if (overlays == nullptr)
        return nullptr;
    return static_cast<factory_overlay *>(g_hash_table_lookup(overlays, GINT_TO_POINTER(id)));
}

GHashTable *factory_get_overlays(void)
{
    return overlays;
}
