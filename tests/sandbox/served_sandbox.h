#pragma once
// The sandbox's HTTP layer served in-process on a loopback port for one test: a fresh server
// certificate for localhost and 127.0.0.1 in a folder of its own, the server running on a thread
// of the test, and raw TLS connections to it. Stopped, and the folder removed, after the test.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "core/certificates.h"
#include "sandbox/http/sandbox_server.h"
#include "tests/support/raw_tls_client.h"

namespace paydemo::sandbox {

class ServedSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client that goes away mid-answer must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    std::string error;
    dir_ = MakeServerIdentityDir(&error);
    ASSERT_FALSE(dir_.empty()) << error;
  }

  void TearDown() override {
    if (server_) {
      server_->Stop();
      running_.wait();
      server_.reset();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts the server on any free port of 127.0.0.1, which it then gives as its own address.
  void Serve(ServiceConfig config, ServerLimits limits) {
    std::string error;
    server_ = SandboxServer::Create(dir_ + "/server.pem", dir_ + "/server.key", std::move(config),
                                    &error, limits);
    ASSERT_NE(server_, nullptr) << error;
    port_ = server_->Bind("127.0.0.1", 0, &error);
    ASSERT_GT(port_, 0) << error;
    server_->SetBaseUrl("https://127.0.0.1:" + std::to_string(port_));
    running_ = std::async(std::launch::async, [this] { server_->Run(); });
  }

  std::unique_ptr<paydemo::testing::RawTlsClient> Connect(const char* source = "127.0.0.1") const {
    return paydemo::testing::RawTlsClient::Connect(port_, source);
  }

  std::string dir_;
  std::unique_ptr<SandboxServer> server_;
  std::future<void> running_;
  int port_ = 0;

 private:
  // The folder, or "" with `error` filled.
  static std::string MakeServerIdentityDir(std::string* error) {
    std::string dir = "/tmp/paydemo-server-identity-XXXXXX";
    if (!::mkdtemp(dir.data())) {
      *error = "no temporary folder";
      return "";
    }
    const auto identity = MakeTlsIdentity("test CA", {"localhost"}, {"127.0.0.1"}, error);
    if (!identity) {
      std::filesystem::remove_all(dir);
      return "";
    }
    std::ofstream(dir + "/server.pem") << identity->serverCertificatePem;
    std::ofstream(dir + "/server.key") << identity->serverKeyPem;
    return dir;
  }
};

}  // namespace paydemo::sandbox
