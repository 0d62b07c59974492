// libwebsockets' own log records go to the host's log at level 4, as "libwebsockets: " + text.
// libwebsockets keeps one log setting for the whole process: the live view sets it (errors and
// warnings, to the host's log) whenever it opens, and puts libwebsockets' default back (errors,
// warnings and notices to standard error) when this library is unloaded, so that no record is
// sent to code that is gone.
#ifndef BLOCKSUPPORT_LIVEVIEW_LWS_LOG_H
#define BLOCKSUPPORT_LIVEVIEW_LWS_LOG_H

namespace blocksupport::liveview {

void route_lws_log();
void restore_lws_log();

}  // namespace blocksupport::liveview

#endif  // BLOCKSUPPORT_LIVEVIEW_LWS_LOG_H
