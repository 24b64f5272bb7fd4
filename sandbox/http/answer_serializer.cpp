/*
 * Turns an answer into HTTP/1.1 bytes in one pass: it sums the lengths first, reserves once, then
 * appends status line, headers, blank line and body in wire order.
 */
#include "sandbox/http/answer_serializer.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string_view>

namespace paydemo::sandbox {
namespace {

namespace http = boost::beast::http;

std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

void SerializeAnswer(const HttpAnswer& answer, bool headOnly, bool keepAlive, std::string& out) {
  const auto status = static_cast<unsigned>(answer.status);
  const std::string_view reason = View(http::obsolete_reason(http::int_to_status(status)));
  const auto standard = StandardHeaders();
  std::size_t size = 96 + reason.size() + answer.contentType.size();
  for (const auto& [name, value] : answer.headers) size += name.size() + value.size() + 4;
  for (const auto& [name, value] : standard) size += name.size() + value.size() + 4;
  if (!headOnly) size += answer.body.size();
  // Drops earlier content but keeps the capacity, so a second call can replace an answer already
  // written here.
  out.clear();
  out.reserve(size);
  const auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  char number[24];
  // The view points into `number` and lasts until the next call; 24 characters hold the 20 digits
  // of a 64-bit size.
  const auto text = [&number](std::size_t n) {
    return std::string_view(number, std::to_chars(number, number + sizeof number, n).ptr);
  };
  out.append("HTTP/1.1 ").append(text(status)).append(" ").append(reason).append("\r\n");
  field("Server", "paydemo_sandbox");
  if (!answer.contentType.empty()) field("Content-Type", answer.contentType);
  for (const auto& [name, value] : answer.headers) field(name, value);
  for (const auto& [name, value] : standard) field(name, value);
  // Counts the body even for HEAD: 120 bytes are announced as 120, though none follow.
  field("Content-Length", text(answer.body.size()));
  // HTTP/1.1 connections persist by default, so only closing is announced.
  if (!keepAlive) field("Connection", "close");
  out.append("\r\n");
  if (!headOnly) out.append(answer.body);
}

}  // namespace paydemo::sandbox
