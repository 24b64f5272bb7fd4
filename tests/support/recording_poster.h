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

// A scripted answer: what a service sent (Body) or what a failed exchange gave (Failure).
inline PostResult Body(std::string text) { return {std::move(text), false}; }
inline PostResult Failure(std::string text) { return {std::move(text), true}; }

// An answer in a case table: a service body, written as plain text, or Failure(...).
struct Scripted {
  Scripted(const char* body) : result{body, false} {}  // NOLINT: tables write bodies as text
  Scripted(std::string body) : result{std::move(body), false} {}  // NOLINT
  Scripted(PostResult r) : result(std::move(r)) {}                // NOLINT
  const std::string& text() const { return result.text; }
  PostResult result;
};

class RecordingPoster {
 public:
  std::vector<PostCall> calls;
  // Replies handed out in order; once they run out, `fallback` answers.
  std::deque<PostResult> replies;
  PostResult fallback = Failure("E*Error:7:no reply scripted");
  // When set, answers every call instead of `replies` (sees the call being made).
  std::function<PostResult(const PostCall&)> responder;

  FormPoster poster() {
    return [this](const std::string& url, const std::string& body, std::int32_t limit) {
      calls.push_back({url, body, limit});
      if (responder) return responder(calls.back());
      if (replies.empty()) return fallback;
      PostResult reply = std::move(replies.front());
      replies.pop_front();
      return reply;
    };
  }
};

}  // namespace paydemo::testing
