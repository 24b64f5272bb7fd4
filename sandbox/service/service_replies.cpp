#include "sandbox/service/service_replies.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "sandbox/pages/markup_writer.h"

namespace paydemo::sandbox {
namespace {

constexpr const char* kXml = "text/xml; charset=utf-8";
constexpr const char* kUnwritten =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reply><response>Error</response>"
    "<description>The sandbox could not write its reply</description></reply>\n";

std::optional<std::string> WriteReply(std::string_view response, std::string_view description,
                                      const ReplyFields* datablock) {
  MarkupWriter w(true, true);
  w.Start("reply");
  w.Element("response", response);
  w.Element("description", description);
  if (datablock) {
    w.Start("datablock");
    for (const auto& [name, value] : *datablock) w.Element(name, value);
    w.End();
  }
  w.End();
  return w.Finish();
}

}  // namespace

std::string Reply(std::string_view response, std::string_view description,
                  const ReplyFields* datablock) {
  if (auto text = WriteReply(response, description, datablock)) return std::move(*text);
  return kUnwritten;
}

HttpAnswer XmlAnswer(std::string body) { return {200, kXml, std::move(body), {}}; }

HttpAnswer XmlReply(std::string_view response, std::string_view description,
                    const ReplyFields* datablock) {
  std::optional<std::string> text = WriteReply(response, description, datablock);
  HttpAnswer answer = XmlAnswer(text ? std::move(*text) : std::string(kUnwritten));
  answer.response = text ? std::string(response) : "Error";
  return answer;
}

HttpAnswer HtmlAnswer(int status, std::string body) {
  return {status, kHtmlType, std::move(body), {}};
}

HttpAnswer ErrorReply(std::string_view description) { return XmlReply("Error", description); }

HttpAnswer JsonStatus(int status, const std::string& why) {
  return {status,
          "application/json",
          nlohmann::json{{"error", why}}.dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace) +
              "\n",
          {}};
}

std::string FormValue(const std::map<std::string, std::string>& form, const std::string& key) {
  const auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

}  // namespace paydemo::sandbox
