#pragma once
// Host names whose lookup never ends where tests/support/hanging_resolver.cpp is linked in or
// preloaded: any name ending in this suffix, such as "service.never-answers.test".

namespace paydemo::testing {

inline constexpr char kNeverAnswersSuffix[] = ".never-answers.test";

}  // namespace paydemo::testing
