#ifndef ORVEL_XIAOMI_REMOTE_REMOTE_BRIDGE_H
#define ORVEL_XIAOMI_REMOTE_REMOTE_BRIDGE_H
/* The shell reaches the remote bridge only through these five calls. Each may be called
 * from any thread: on the main thread the work is done before the call returns,
 * otherwise it is queued on the main loop behind what is already there, in call order.
 * None reports a result; everything the page must know arrives through the callback,
 * one NUL-terminated UTF-8 JSON text per call, valid only during the call. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*remote_bridge_callback)(const char* message_json);

/* Creates the bridge with this callback the first time; later calls change nothing. */
void remote_bridge_set_callback(remote_bridge_callback callback);
void remote_bridge_connect(void);
void remote_bridge_disconnect(void);
void remote_bridge_set_focused(bool focused);
/* The bytes are copied before the call returns. */
void remote_bridge_write(const uint8_t* bytes, size_t count);

#ifdef __cplusplus
}
#endif

#endif
