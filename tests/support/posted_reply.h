#pragma once
// A reply as the sandbox's tests look at it: the text, its response word and description, and
// any other field by its path. A reply that does not load says so in `response`, so that a
// failed expectation shows what came back.

#include <string>

#include "core/post_form.h"
#include "core/reply_reader.h"

namespace paydemo::testing {

struct PostedReply {
  std::string text, response, description;
  std::string Field(const char* path) const {
    ReplyReader reader;
    return reader.Load(text) ? reader.NodeText(path) : "<not loaded>";
  }
};

inline PostedReply ReadPosted(const PostResult& result) {
  PostedReply reply;
  reply.text = result.text;
  ReplyReader reader;
  if (reader.Load(result)) {
    reply.response = reader.NodeText(ServiceReply::response);
    reply.description = reader.NodeText(ServiceReply::description);
  } else {
    reply.response = "<not loaded: " + reply.text + ">";
  }
  return reply;
}

}  // namespace paydemo::testing
