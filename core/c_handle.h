#pragma once
// One owner for every handle a C library hands out: a std::unique_ptr whose deleter is the
// library's own free function, so that no file writes a deleter struct of its own.
//
//   Owned<xmlDoc, xmlFreeDoc> doc(xmlReadMemory(...));

#include <memory>

namespace paydemo {

// Calls `Free` on a handle; never on null, as std::unique_ptr skips the deleter then.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace paydemo
