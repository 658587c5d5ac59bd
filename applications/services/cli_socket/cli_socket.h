/* The shell over TCP port 23: a listener on lwIP's raw TCP interface and, per connection, a
 * thread "CliSocketClient" bridging the connection and a pipe with a shell on its other end. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Start hook: waits for the IP stack and the USB network, then starts the listener. */
void cli_socket_on_system_start(void);

#ifdef __cplusplus
}
#endif
