// The "subscribe" and "unsubscribe" requests. Both release the session table before they lock the
// session's SharedLog; the "subscribed" reply is written after every lock is released, while the
// replay is written by the new subscriber's own sender thread, so the two may reach the client in
// either order. Called on the requesting connection's thread.
#pragma once

#include "daemon/core/handler.hpp"

namespace zor::broker {

// Remembers the session for the connection's clean-up whatever the outcome.
Handled handle_subscribe(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
// Unsubscribing from a session that is gone is not an error: it prints a DBG line.
Handled handle_unsubscribe(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);

}  // namespace zor::broker
