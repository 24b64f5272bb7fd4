#include "sandbox/sandbox_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace paydemo::sandbox {
namespace {

// Connections are few but long: a held check keeps its thread for up to five minutes, so a
// fixed pool would let a few hundred of them starve every other request.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t maxThreads) : max_(maxThreads) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    // Past the limit the accept loop waits, and new connections queue in the kernel.
    idle_.wait(lock, [&] { return running_ < max_; });
    ++running_;
    lock.unlock();
    auto run = [this](std::function<void()> task) {
      task();
      task = nullptr;
      std::lock_guard done(mutex_);
      --running_;
      idle_.notify_all();
    };
    // Shared, so that the task is still ours if the thread cannot be made.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([run, task] { run(std::move(*task)); }).detach();
    } catch (const std::system_error&) {
      // Out of threads: serve this connection on the accept loop's own rather than drop it.
      run(std::move(*task));
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

constexpr std::size_t kMaxConnections = 2048;

}  // namespace

struct SandboxServer::Impl {
  Impl(const std::string& cert, const std::string& key, ServiceConfig config)
      : server(cert.c_str(), key.c_str()), service(std::move(config)) {}
  httplib::SSLServer server;
  SandboxService service;
  int listenFd = -1;
};

std::unique_ptr<SandboxServer> SandboxServer::Create(const std::string& certFile,
                                                     const std::string& keyFile,
                                                     ServiceConfig config, std::string* error) {
  std::unique_ptr<SandboxServer> s(new SandboxServer());
  s->impl_ = std::make_unique<Impl>(certFile, keyFile, std::move(config));
  if (!s->impl_->server.is_valid()) {
    if (error) *error = "cannot load the TLS certificate " + certFile + " or its key " + keyFile;
    return nullptr;
  }
  auto& server = s->impl_->server;
  server.new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
  // Clients make one request per connection; a short keep-alive lets a stop finish quickly.
  server.set_keep_alive_timeout(1);
  server.set_keep_alive_max_count(20);
  server.set_tcp_nodelay(true);
  server.set_socket_options([impl = s->impl_.get()](int fd) {
    impl->listenFd = fd;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  s->impl_->service.Install(server);
  return s;
}

SandboxServer::~SandboxServer() {
  if (impl_) Stop();
}

int SandboxServer::Bind(const std::string& host, int port, std::string* error) {
  auto& server = impl_->server;
  errno = 0;
  const int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    const int why = errno;
    if (error) {
      *error = "cannot listen on " + host + ":" + std::to_string(port);
      if (why == EADDRINUSE) {
        *error += ": the port is in use";
      } else if (why != 0) {
        *error += std::string(": ") + std::strerror(why);
      }
    }
    return -1;
  }
  // httplib listens with a backlog of 5; many clients connecting at once need more.
  if (impl_->listenFd >= 0) ::listen(impl_->listenFd, SOMAXCONN);
  return bound;
}

void SandboxServer::Run() { impl_->server.listen_after_bind(); }

void SandboxServer::Stop() {
  impl_->service.Shutdown();
  impl_->server.stop();
}

SandboxService& SandboxServer::service() { return impl_->service; }

void SandboxServer::SetBaseUrl(const std::string& baseUrl) { impl_->service.SetBaseUrl(baseUrl); }

std::string BaseUrlFor(const std::string& host, int port) {
  std::string reachable = host;
  if (host == "0.0.0.0") reachable = "127.0.0.1";
  if (host == "::") reachable = "::1";
  if (reachable.find(':') != std::string::npos) reachable = "[" + reachable + "]";
  return "https://" + reachable + ":" + std::to_string(port);
}

}  // namespace paydemo::sandbox
