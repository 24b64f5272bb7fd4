#pragma once
// Where the sandbox's pages are seen from, which alone may send its control requests.

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace paydemo::sandbox {

// The origins a browser can show a page of the sandbox under: each address it is reached at,
// with localhost for the loopback address that name stands for, and for a wildcard address
// every address of this machine's interfaces.
std::vector<std::string> OriginsServed(const boost::asio::ip::address& bound, int port);

}  // namespace paydemo::sandbox
