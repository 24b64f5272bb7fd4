#pragma once
// The network seam for tests: keeps every (url, body, limit) and answers from a script.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/post_form.h"

namespace paydemo::testing {

struct PostCall {
  std::string url;
  std::string body;
  std::int32_t limit = 0;
};

class RecordingPoster {
 public:
  std::vector<PostCall> calls;
  // Replies handed out in order; once they run out, `fallback` answers.
  std::deque<std::string> replies;
  std::string fallback = "E*Error:7:no reply scripted";
  // When set, answers every call instead of `replies` (sees the call being made).
  std::function<std::string(const PostCall&)> responder;

  FormPoster poster() {
    return [this](const std::string& url, const std::string& body, std::int32_t limit) {
      calls.push_back({url, body, limit});
      if (responder) return responder(calls.back());
      if (replies.empty()) return fallback;
      std::string reply = std::move(replies.front());
      replies.pop_front();
      return reply;
    };
  }
};

}  // namespace paydemo::testing
