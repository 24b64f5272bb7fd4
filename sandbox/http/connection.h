#pragma once
// One client's connection: its TLS handshake, its requests read and framed, each exchange with
// the service (held checks, answers from elsewhere, a failure scenario's delivery included), and
// its answers written back, each phase within its deadline.

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "sandbox/http/server_state.h"

namespace paydemo::sandbox {

class Connection;

// An accepted socket's connection, counted open and started on its own executor, a strand of
// `handshakeLoop`. `counted`: it counts against the connection limits; `refuse`: it is past
// them and answered 503.
void StartConnection(ServerState& server, boost::asio::ip::tcp::socket socket, std::string peer,
                     bool counted, bool refuse, ServerState::Loop& handshakeLoop);

// The server is stopping: the connection is told so on its own executor. Called with the
// server's mutex held, for each connection still open.
void StopConnection(Connection& connection);

}  // namespace paydemo::sandbox
