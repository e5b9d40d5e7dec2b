/* Control entry points of the libmpv test double (besides the 14 mpv exports it offers).
 * A test reaches them by opening the same file with dlopen, which gives the module the
 * engine loaded. */
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the recorded calls, every setting and the event counters (cores already made stay
 * as they are, and so do the live counts). */
void tw_double_reset(void);
/* The recorded calls, one per line, fields separated by 0x1F: the export's name, then its
 * arguments as text (mpv_terminate_destroy: the calling thread's name). Allocated with malloc; the caller frees it. */
char* tw_double_calls(void);
/* Settings, by key:
 *   "fail_option" = option name      that mpv_set_option_string refuses
 *   "fail_property" = property name  that mpv_set_property_string refuses
 *   "fail_initialize", "create_null", "client_null", "fail_command", "fail_command_node" = "1"
 *   "terminate_delay_ms" = n         extra time mpv_terminate_destroy takes
 *   "record" = "0"                   stops recording calls (counters go on)
 *   "property:NAME" = value          what mpv_get_property_string gives (null value: none) */
void tw_double_set(const char* key, const char* value);
/* Queues a log message for every client that asked for log messages. */
void tw_double_emit_log(const char* prefix, const char* level, int log_level, const char* text);
/* Counters: "after_destroy" (calls that reached a core whose mpv_terminate_destroy had begun,
 * or a destroyed client), "terminate", "live_cores", "live_clients", "create". */
long tw_double_counter(const char* name);

#ifdef __cplusplus
}
#endif
