#pragma once
// A test suite that shares one TlsTestServer (for localhost and 127.0.0.1): started before the
// suite's first test, stopped after its last. Tests script its reply as they need.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/tls_test_server.h"

namespace paydemo::testing {

class TlsServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() { server_.reset(); }
  // Each test stops at once when the suite has no server.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  inline static std::unique_ptr<TlsTestServer> server_;
};

}  // namespace paydemo::testing
