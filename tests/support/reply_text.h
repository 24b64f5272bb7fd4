#pragma once
// Reply bodies as the service writes them, for the tests of both programs.

#include <string>

namespace paydemo::testing {

// `rest` follows the description as it is, so that a test can give a datablock of any shape
// (or a tag the reader must not take for one).
inline std::string Reply(const std::string& response, const std::string& description,
                         const std::string& rest = "") {
  return "<?xml version=\"1.0\"?><reply><response>" + response + "</response><description>" +
         description + "</description>" + rest + "</reply>";
}

inline std::string Datablock(const std::string& fields) {
  return "<datablock>" + fields + "</datablock>";
}

}  // namespace paydemo::testing
