/* PTZ control library: synchronous queries for the head's status and its stored presets.
 *
 * Every call returns nonzero on success. Records handed out belong to the caller: the status
 * record, the preset array and each preset string are released with free(); an error record
 * with ptzvane_error_free().
 *
 * The record layouts are part of the library's binary interface. On the 32-bit target the
 * pan, tilt and field of view sit at bytes 0, 8 and 28 of the status record and the error
 * message pointer at byte 8 of the error record; the assertions below hold them there. */
#pragma once

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define PTZVANE_STATIC_ASSERT(expr, msg) static_assert(expr, msg)
#else
#define PTZVANE_STATIC_ASSERT(expr, msg) _Static_assert(expr, msg)
#endif

typedef struct ptzvane_status {
    float pan;        /* degrees */
    float pan_speed;  /* degrees per second, 0 while the pan axis stands */
    float tilt;       /* degrees */
    float tilt_speed; /* degrees per second */
    float zoom;       /* magnification against the widest field of view, 1 or more */
    float focus;      /* 0 (near) to 1 (far) */
    float iris;       /* 0 (closed) to 1 (open) */
    float fov;        /* horizontal field of view, degrees */
    int32_t moving;   /* nonzero while any axis moves */
} ptzvane_status;

typedef struct ptzvane_error {
    int32_t domain;
    int32_t code;
    char *message; /* NUL-terminated, owned by the record */
} ptzvane_error;

/* Error domains. */
enum {
    PTZVANE_ERROR_DOMAIN_LIBRARY = 1, /* not initialised, bad arguments */
    PTZVANE_ERROR_DOMAIN_HEAD = 2,    /* the head did not answer or refused the query */
};

PTZVANE_STATIC_ASSERT(offsetof(ptzvane_status, pan) == 0, "pan at byte 0");
PTZVANE_STATIC_ASSERT(offsetof(ptzvane_status, tilt) == 8, "tilt at byte 8");
PTZVANE_STATIC_ASSERT(offsetof(ptzvane_status, fov) == 28, "fov at byte 28");
PTZVANE_STATIC_ASSERT(sizeof(float) == 4, "32-bit floats");
PTZVANE_STATIC_ASSERT(offsetof(ptzvane_error, message) == 8, "message pointer at byte 8");
#if UINTPTR_MAX == 0xffffffff
PTZVANE_STATIC_ASSERT(sizeof(ptzvane_error) == 12, "32-bit error record");
PTZVANE_STATIC_ASSERT(sizeof(ptzvane_status) == 36, "32-bit status record");
#endif

/* Connects to the head. `context` is the main context of the calling thread; the queries are
 * synchronous and attach nothing to it. Calling it again while initialised succeeds. */
int ptzvane_init(GMainContext *context);

/* The stored presets, one string each: fields separated by ":", among them
 * "presetposno<number>=<name>" and "pan=<degrees>". `channel` is the video channel (1 for the
 * first), `app_name` names the caller, `request_id` only labels the request in debug output,
 * `version` is the query version (1). */
int ptzvane_query_presets(int channel, const char *app_name, int request_id, int version,
                          char ***presets, uint16_t *count, ptzvane_error **error);

/* The head's current status for `channel`. */
int ptzvane_get_ptz_status(int channel, ptzvane_status **status, ptzvane_error **error);

/* Drops the connection. Safe to call when not initialised and more than once. */
void ptzvane_cleanup(void);

void ptzvane_error_free(ptzvane_error *error);

#ifdef __cplusplus
}
#endif
