#include "sandbox/http/connection.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

// Before Asio, whose headers use std::exchange without including it.
#include <utility>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "core/form_encode.h"
#include "sandbox/http/answer_serializer.h"
#include "sandbox/http/server_state.h"
#include "sandbox/http/tls_socket.h"
#include "sandbox/pages/status_pages.h"

namespace paydemo::sandbox {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// After an error answer the rest of what the client sends is read and dropped for a moment, so
// that closing on unread data does not reset the connection before the answer arrives.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// An answer this large, once sent, is worth handing its memory back for.
constexpr std::size_t kTrimAfter = 1024 * 1024;
// A kept-alive connection keeps its read and answer buffers for the next request up to these
// sizes (a form and its answer take a few hundred bytes each), and frees larger ones.
constexpr std::size_t kKeptInput = 4 * 1024;
constexpr std::size_t kKeptOutput = 8 * 1024;

std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using Parser = http::request_parser<http::string_body>;

// What Beast leaves to the server: one length or one chunked coding and never both, a Host,
// and the per-line and per-count bounds. 0 when the header is fine.
int CheckHeader(const Parser& parser, const ServerLimits& limits) {
  const auto& req = parser.get();
  const std::size_t requestLine =
      req.method_string().size() + req.target().size() + std::string_view(" HTTP/1.1").size() + 1;
  if (requestLine > limits.maxRequestLine) return 431;
  std::size_t fields = 0, lengths = 0, codings = 0, hosts = 0;
  for (const auto& field : req) {
    if (++fields > limits.maxHeaders) return 431;
    if (field.name_string().size() + field.value().size() + 2 > limits.maxHeaderLine) return 431;
    switch (field.name()) {
      case http::field::content_length:
        ++lengths;
        if (!AllDigits(View(field.value()))) return 400;
        break;
      case http::field::transfer_encoding:
        ++codings;
        if (!boost::beast::iequals(field.value(), "chunked")) return 501;
        break;
      case http::field::host:
        ++hosts;
        break;
      default:
        break;
    }
  }
  if (lengths > 1 || codings > 1 || (lengths && codings)) return 400;
  if (req.version() != 10 && req.version() != 11) return 400;
  if (req.version() == 11 && hosts != 1) return 400;
  if (req.target().empty() || req.target().front() != '/') return 400;
  return 0;
}

// A LF that no CR comes just before.
bool HasBareLineFeed(boost::asio::const_buffer bytes) {
  const std::string_view text(static_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

int StatusForParseError(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& server, tcp::socket socket, std::string peer, bool counted, bool refuse,
             ServerState::Loop& handshakeLoop)
      : server_(server),
        tls_(std::move(socket)),
        timer_(tls_.socket().get_executor()),
        peer_(std::move(peer)),
        counted_(counted),
        refuse_(refuse),
        handshakeLoop_(&handshakeLoop) {
    ++handshakeLoop_->handshaking;
  }

  ~Connection() {
    HandshakeOver();
    server_.Closed(this, peer_, counted_, phase_ == Phase::kHeld);
  }

  void Start() {
    if (auto fault = server_.service.TakeConnectionFault(peer_)) return StartFaulty(*fault);
    if (!tls_.Start(server_.ssl.get())) return Close();
    phase_ = Phase::kHandshake;
    firstDeadline_ = Clock::now() + server_.limits.headerTime;
    ArmTimer(firstDeadline_);
    Handshake();
  }

  // The server is stopping: a connection that is not answering goes now.
  void Stop() {
    // Posted to the handshakes' strand just before the connection moved, it runs there after
    // the move, while the connection is the serving strand's.
    if (serving_ && !serving_->running_in_this_thread()) {
      return asio::post(*serving_, [self = shared_from_this()] { self->Stop(); });
    }
    stopping_ = true;
    if (phase_ == Phase::kHandshake || phase_ == Phase::kReading || phase_ == Phase::kIdle ||
        phase_ == Phase::kDelaying || phase_ == Phase::kTrickling || phase_ == Phase::kStalling ||
        phase_ == Phase::kResetting || phase_ == Phase::kForwarding) {
      Close();
    }
  }

  auto executor() { return tls_.socket().get_executor(); }

 private:
  enum class Phase {
    kHandshake,
    kIdle,
    kReading,
    kHeld,
    kForwarding,  // waiting for an answer from elsewhere (a recording sandbox's service)
    kDelaying,    // a failure scenario's delay before the answer
    kWriting,
    kTrickling,  // a failure scenario's answer, a byte at a time
    kLingering,
    kStalling,   // tls_stall: what the client sends is read, nothing is sent
    kResetting,  // tcp_reset: waiting for the client's first bytes
    kClosed
  };

  // A connection fault (connection_faults.h) met as the connection is accepted.
  void StartFaulty(const Scenario& scenario) {
    const Fault fault = scenario.fault;
    if (fault == Fault::kTcpReset) {
      // Once the client's first bytes (its ClientHello) are in, or after a second: reset while
      // the client still connects, it would read as nothing listening rather than as a reset.
      phase_ = Phase::kResetting;
      ArmTimer(Clock::now() + std::chrono::seconds(1));
      return AwaitReady(false, [this] { Reset(); });
    }
    if (fault == Fault::kTlsStall) {
      phase_ = Phase::kStalling;
      ArmTimer(Clock::now() +
               std::max<std::chrono::milliseconds>(std::chrono::seconds(1), Length(scenario)));
      return Stall();
    }
    if (!tls_.Start(server_.ssl.get()) || !server_.faults.Apply(tls_.ssl(), fault) ||
        (fault == Fault::kTlsCut && !tls_.HoldOutput())) {
      return Close();
    }
    cutHandshake_ = fault == Fault::kTlsCut;
    if (IsCertificateFault(fault)) badCertificate_ = fault;
    phase_ = Phase::kHandshake;
    firstDeadline_ = Clock::now() + server_.limits.headerTime;
    ArmTimer(firstDeadline_);
    Handshake();
  }

  void Reset() {
    if (phase_ != Phase::kResetting) return;
    ResetConnection(tls_.socket());
    Close();
  }

  // Until the client gives up or the stall's time is over, when Deadline closes.
  void Stall() {
    char sink[4096];
    while (phase_ == Phase::kStalling) {
      const ssize_t n = ::recv(tls_.socket().native_handle(), sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return AwaitReady(false, [this] {
          if (phase_ == Phase::kStalling) Stall();
        });
      }
      break;
    }
    Close();
  }

  // Runs `step` again once the socket is ready for what TLS asked for; false when the
  // connection ended or failed.
  template <typename Step>
  bool WaitFor(TlsSocket::Io io, Step step) {
    if (io != TlsSocket::Io::kWantRead && io != TlsSocket::Io::kWantWrite) return false;
    AwaitReady(io == TlsSocket::Io::kWantWrite, std::move(step));
    return true;
  }

  template <typename Step>
  void AwaitReady(bool forWrite, Step step) {
    tls_.AwaitReady(forWrite, [self = shared_from_this(), step] {
      if (self->phase_ == Phase::kClosed) return;
      step();
    });
  }

  // The connection no longer counts against its handshake loop's load.
  void HandshakeOver() {
    if (handshakeLoop_) --handshakeLoop_->handshaking;
    handshakeLoop_ = nullptr;
  }

  void Handshake() {
    const auto io = tls_.Handshake();
    if (cutHandshake_ && tls_.HeldOutput() > 0) {
      // Half of the server's first flight, then the connection ends without an alert.
      tls_.SendPartOfHeld();
      return Close();
    }
    if (io == TlsSocket::Io::kDone) return MoveToServing();
    if (!WaitFor(io, [this] { Handshake(); })) Close();
  }

  // From the handshakes' loop to the one that serves requests: the descriptor goes to a socket
  // of that loop, and the first request still has to come within the deadline of the connection.
  // Everything the connection has is written here, on the handshakes' strand, and published to
  // the serving strand by the post; what is still queued on the handshakes' strand (the
  // handshake's timer, a Stop) finds serving_ set and leaves the connection alone.
  void MoveToServing() {
    HandshakeOver();
    auto strand = asio::make_strand(server_.PickServingLoop());
    boost::system::error_code ec;
    {
      // Stop looks up each open connection's executor under this lock.
      std::lock_guard lock(server_.mutex);
      ++timerGeneration_;
      timerPending_ = false;
      timer_.cancel();
      ec = tls_.MoveTo(strand);
      if (!ec) {
        timer_ = asio::steady_timer(strand);
        serving_.emplace(strand);
        // Under the lock, so that a Stop that finds the connection on the serving strand is
        // queued behind this; from here on the connection is the serving strand's alone.
        asio::post(strand, [self = shared_from_this()] {
          if (self->phase_ != Phase::kHandshake) return;  // stopped on the way
          self->phase_ = Phase::kReading;
          self->ArmTimer(self->firstDeadline_);
          self->StartRequest();
        });
      }
    }
    if (ec) Close();
  }

  void StartRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHeaderBytes));
    parser_->body_limit(server_.limits.maxBody);
    // Not eager until the header is done, so that what each put takes of the header is known.
    parser_->eager(false);
    if (!buffer_) {
      buffer_.emplace(server_.limits.maxHeaderBytes + kReadChunk);
    } else if (buffer_->size() == 0 && buffer_->capacity() > kKeptInput) {
      buffer_->shrink_to_fit();
    }
    headerDone_ = false;
    headerBytes_ = 0;
    sentContinue_ = false;
    if (!leftover_.empty()) {
      const std::size_t n = std::min(leftover_.size(), buffer_->max_size() - buffer_->size());
      auto space = buffer_->prepare(n);
      std::memcpy(space.data(), leftover_.data(), n);
      buffer_->commit(n);
      leftover_ = std::string();
    }
    if (buffer_->size() > 0) {
      // A request that came right behind the last one, in the same read.
      phase_ = Phase::kReading;
      ArmTimer(Clock::now() + server_.limits.headerTime);
      if (!Parse()) return;
    }
    Read();
  }

  void Read() {
    // Read through one chunk per thread, so that the connection's buffer is only as large as
    // what came: a request of a few hundred bytes costs no 16 KiB allocation of its own.
    thread_local std::array<char, kReadChunk> chunk;
    while (phase_ == Phase::kReading || phase_ == Phase::kIdle) {
      const std::size_t room = std::min(kReadChunk, buffer_->max_size() - buffer_->size());
      if (room == 0) return Refuse(headerDone_ ? 413 : 431);
      std::size_t got = 0;
      if (const auto io = tls_.Read(chunk.data(), room, got); io != TlsSocket::Io::kDone) {
        if (!WaitFor(io, [this] { Read(); })) Close();
        return;
      }
      std::memcpy(buffer_->prepare(got).data(), chunk.data(), got);
      buffer_->commit(got);
      if (phase_ == Phase::kIdle) {
        // The first byte of the next request: from here its header has its own deadline.
        phase_ = Phase::kReading;
        ArmTimer(Clock::now() + server_.limits.headerTime);
      }
      if (!Parse()) return;
    }
  }

  // Feeds what has arrived to the parser; false once the request is complete or refused.
  bool Parse() {
    while (buffer_->size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser_->put(buffer_->data(), ec);
      buffer_->consume(used);
      if (ec && ec != http::error::need_more) {
        Refuse(StatusForParseError(ec));
        return false;
      }
      if (!headerDone_) {
        // The parser takes complete lines as they come, so its own limit bounds only what is
        // still unread; the whole block is bounded here.
        headerBytes_ += used;
        const std::size_t seen = headerBytes_ + (parser_->is_header_done() ? 0 : buffer_->size());
        if (seen > server_.limits.maxHeaderBytes) {
          Refuse(431);
          return false;
        }
      }
      if (ec == http::error::need_more) {
        // Beast takes a chunk's data as it comes and a chunk's size line only once its CRLF has
        // come, so whatever it leaves of a chunked body is a size line (or the trailer) still
        // open. A bare LF there would never end the line: it is refused as framing, rather
        // than left to run into the body's deadline.
        if (headerDone_ && parser_->chunked() && HasBareLineFeed(buffer_->data())) {
          Refuse(400);
          return false;
        }
        break;
      }
      if (!headerDone_ && parser_->is_header_done()) {
        headerDone_ = true;
        parser_->eager(true);
        if (const int status = CheckHeader(*parser_, server_.limits); status != 0) {
          Refuse(status);
          return false;
        }
        if (refuse_) {
          Refuse(503);
          return false;
        }
        bodyDeadline_ = Clock::now() + server_.limits.bodyTime;
        ArmTimer(bodyDeadline_);
        const auto expect = parser_->get()[http::field::expect];
        if (!parser_->is_done() && boost::beast::iequals(expect, "100-continue") &&
            !sentContinue_) {
          sentContinue_ = true;
          // A client need not wait for the 100: body bytes that came with the header are
          // already in the buffer, and no further read may ever bring them again.
          Write("HTTP/1.1 100 Continue\r\n\r\n", AfterWrite::kReadBody);
          return false;
        }
      }
      if (parser_->is_done()) {
        Handle();
        return false;
      }
    }
    return true;
  }

  void Handle() {
    auto& req = parser_->get();
    const std::string_view target = View(req.target());
    const auto question = target.find('?');
    HttpAsk ask;
    ask.method = std::string(req.method_string());
    ask.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
      ask.query = DecodeFormFields(target.substr(question + 1), nullptr);
    }
    ask.body = std::move(req.body());
    ask.peer = peer_;
    for (const auto& [field, name] : {std::pair{http::field::host, "host"},
                                      {http::field::origin, "origin"},
                                      {http::field::content_type, "content-type"},
                                      {http::field::authorization, "authorization"}}) {
      if (auto it = req.find(field); it != req.end()) ask.headers.emplace(name, it->value());
    }
    if (auto it = req.find("Sec-Fetch-Site"); it != req.end()) {
      ask.headers.emplace("sec-fetch-site", it->value());
    }
    began_ = Clock::now();
    const std::string_view type = View(req[http::field::content_type]);
    asked_ = Asked{};
    asked_->arrived = std::chrono::system_clock::now();
    asked_->method = ask.method;
    asked_->targetSize = static_cast<std::uint32_t>(target.size());
    asked_->typeSize = static_cast<std::uint32_t>(type.size());
    asked_->packed.reserve(target.size() + type.size() + ask.body.size());
    asked_->packed.append(target).append(type);
    headOnly_ = req.method() == http::verb::head;
    keepAlive_ = req.keep_alive() && ++requests_ < server_.limits.maxRequestsPerConnection;
    parser_.reset();

    Outcome outcome = badCertificate_
                          ? server_.service.AcceptedBadCertificate(ask, *badCertificate_)
                          : server_.service.Start(ask);
    delivery_ = outcome.delivery;
    fault_ = std::move(outcome.fault);
    kind_ = std::move(outcome.kind);
    asked_->packed += ask.body;
    ask.body.clear();
    ask.body.shrink_to_fit();
    if (outcome.later && outcome.cancel) return Forward(outcome);
    if (outcome.later) return AnswerLater(outcome.later);
    if (!outcome.held) return Answer(std::move(outcome.answer));
    HeldCheck check = std::move(*outcome.held);
    waitForCompleted_ = check.waitForCompleted;
    std::weak_ptr<Connection> weak = shared_from_this();
    auto watch = server_.service.WatchCheck(check, [weak](AnswerMaker make) {
      if (auto self = weak.lock()) {
        asio::post(self->executor(), [self, make = std::move(make)] { self->News(make); });
      }
    });
    if (watch.now) return Answer(std::move(*watch.now));
    token_ = watch.token;
    phase_ = Phase::kHeld;
    server_.HoldStarted(peer_);
    // A check with no wait is answered now, as the session stands; its connection may go on.
    if (check.deadline <= Clock::now()) return Deadline();
    // One that waited ends its connection with the answer: kept alive, the thousands of checks
    // that a burst of news answers at once would sit idle against their address's bound.
    closeAfterAnswer_ = true;
    // What a held check keeps is its session ID and deadline, not the request or its buffers.
    if (buffer_->size() > 0) leftover_ = boost::beast::buffers_to_string(buffer_->data());
    buffer_.reset();
    spare_ = std::string();
    ArmTimer(check.deadline);
    WatchForLeaving();
  }

  // The request as the log takes it, from what was kept of it while it was read and held.
  void RecordAsked() {
    answered_ = std::make_unique<RequestRecord>();
    RequestRecord& r = *answered_;
    const std::string_view packed = asked_->packed;
    r.arrived = asked_->arrived;
    r.took = Clock::now() - began_;
    r.method = std::move(asked_->method);
    r.target = packed.substr(0, asked_->targetSize);
    r.requestType = packed.substr(asked_->targetSize, asked_->typeSize);
    r.requestBody = packed.substr(asked_->targetSize + asked_->typeSize);
    r.kind = std::move(kind_);
    asked_.reset();
  }

  // A held check or a delayed answer reads nothing more, but a client that gives up meanwhile
  // is noticed, so that the log and the report can say it left without its answer. Bytes of a
  // request sent behind this one are kept for it, up to a header's worth.
  void WatchForLeaving() {
    AwaitReady(false, [this] {
      if (phase_ != Phase::kHeld && phase_ != Phase::kDelaying && phase_ != Phase::kForwarding) {
        return;
      }
      std::array<char, 512> sink;
      for (;;) {
        std::size_t got = 0;
        const auto io = tls_.Read(sink.data(), sink.size(), got);
        if (io == TlsSocket::Io::kWantRead) return WatchForLeaving();
        if (io == TlsSocket::Io::kEnded) return Close();
        if (io != TlsSocket::Io::kDone) return;
        if (leftover_.size() + got > server_.limits.maxHeaderBytes) return;
        leftover_.append(sink.data(), got);
      }
    });
  }

  // The answer waits for the store's commit; the connection reads nothing more meanwhile, and
  // one whose write never comes back is ended at the write deadline.
  void AnswerLater(const LaterAnswer& later) {
    phase_ = Phase::kWriting;
    ArmTimer(Clock::now() + server_.limits.writeTime);
    std::weak_ptr<Connection> weak = shared_from_this();
    later([weak](AnswerMaker make) {
      if (auto self = weak.lock()) {
        asio::post(self->executor(), [self, make = std::move(make)] {
          if (self->phase_ == Phase::kWriting) self->Answer(make());
        });
      }
    });
  }

  // The answer comes from elsewhere within `laterBy`. Meanwhile the client is watched as a held
  // check's is: one that leaves ends the work behind its answer.
  void Forward(Outcome& outcome) {
    phase_ = Phase::kForwarding;
    cancel_ = std::move(outcome.cancel);
    ArmTimer(outcome.laterBy == Clock::time_point{} ? Clock::now() + server_.limits.writeTime
                                                    : outcome.laterBy);
    std::weak_ptr<Connection> weak = shared_from_this();
    outcome.later([weak](AnswerMaker make) {
      if (auto self = weak.lock()) {
        asio::post(self->executor(), [self, make = std::move(make)] {
          if (self->phase_ != Phase::kForwarding) return;
          self->cancel_ = nullptr;
          self->phase_ = Phase::kWriting;
          self->Answer(make());
        });
      }
    });
    WatchForLeaving();
  }

  void News(const AnswerMaker& make) {
    if (phase_ != Phase::kHeld) return;
    EndHold();
    Answer(make());
  }

  void EndHold() {
    phase_ = Phase::kWriting;
    server_.HoldEnded(peer_);
  }

  void Answer(HttpAnswer answer) {
    // An answer that a failure scenario cuts or trickles ends its connection.
    const bool scripted =
        delivery_.cut != Delivery::Cut::kNone || delivery_.trickleOver.count() > 0;
    const bool keep =
        keepAlive_ && !closeAfterAnswer_ && !stopping_ && !server_.stopped && !scripted;
    std::string data = std::move(spare_);
    SerializeAnswer(answer, headOnly_, keep, data);
    // Until the answer has gone, the request log's record keeps its body as well.
    const std::size_t reserving = data.size() + (asked_ && !headOnly_ ? answer.body.size() : 0);
    if (server_.TryReserveUnsent(reserving)) {
      reservedUnsent_ = reserving;
    } else {
      answer = StatusAnswer(503);
      answer.headers.emplace("Retry-After", "1");
      SerializeAnswer(answer, headOnly_, keep, data);
    }
    if (asked_) {
      RecordAsked();
      RequestRecord& r = *answered_;
      r.status = answer.status;
      r.replyType = answer.contentType;
      r.difference = std::move(answer.difference);
      r.fault = std::move(fault_);
      r.upstream = std::move(answer.upstream);
      if (!headOnly_) {
        r.replyBody = std::move(answer.body);
        r.response = std::move(answer.response);
      }
    }
    if (delivery_.delay.count() > 0) {
      // A scenario's delay is a timer like any deadline: the connection waits, no thread does.
      phase_ = Phase::kDelaying;
      delayed_ = std::move(data);
      delayedKeep_ = keep;
      ArmTimer(Clock::now() + delivery_.delay);
      delivery_.delay = std::chrono::milliseconds(0);
      WatchForLeaving();
      return;
    }
    Send(std::move(data), keep);
  }

  void Send(std::string data, bool keep) {
    if (answered_) server_.service.HandOver(*answered_);
    if (delivery_.cut != Delivery::Cut::kNone) {
      const auto headerEnd = data.find("\r\n\r\n");
      std::size_t cut = headerEnd == std::string::npos ? data.size() : headerEnd + 4;
      if (delivery_.cut == Delivery::Cut::kMidBody) cut += (data.size() - cut) / 2;
      data.resize(cut);
      // Closed without TLS's close_notify, as a connection that broke would be.
      return Write(std::move(data), AfterWrite::kClose);
    }
    if (delivery_.trickleOver.count() > 0) {
      phase_ = Phase::kTrickling;
      out_ = std::move(data);
      written_ = 0;
      trickleStep_ = std::chrono::duration_cast<std::chrono::microseconds>(delivery_.trickleOver) /
                     static_cast<long>(std::max<std::size_t>(1, out_.size()));
      trickleEnd_ = Clock::now() + delivery_.trickleOver + server_.limits.writeTime;
      return TrickleOne();
    }
    keepAfterWrite_ = keep;
    Write(std::move(data), AfterWrite::kNextRequest);
  }

  // An error answer, after which the connection ends.
  void Refuse(int status) {
    keepAlive_ = false;
    lingerAfterWrite_ = true;
    const bool head =
        parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    answered_ = std::make_unique<RequestRecord>();
    answered_->arrived = std::chrono::system_clock::now();
    if (parser_ && parser_->is_header_done()) {
      answered_->method = std::string(parser_->get().method_string());
      answered_->target = std::string(View(parser_->get().target()));
    }
    answered_->status = status;
    parser_.reset();
    buffer_.reset();
    HttpAnswer answer = StatusAnswer(status);
    answered_->replyType = answer.contentType;
    if (!head) answered_->replyBody = answer.body;
    std::string data = std::move(spare_);
    SerializeAnswer(answer, head, false, data);
    server_.service.HandOver(*answered_);
    Write(std::move(data), AfterWrite::kFinish);
  }

  // One byte now, the next on the timer; the whole answer is bounded by `trickleEnd_`.
  void TrickleOne() {
    if (phase_ != Phase::kTrickling) return;
    if (Clock::now() > trickleEnd_) return Close();
    if (written_ >= out_.size()) return Finish();
    std::size_t wrote = 0;
    if (const auto io = tls_.Write(std::string_view(out_).substr(written_, 1), wrote);
        io != TlsSocket::Io::kDone) {
      if (!WaitFor(io, [this] { TrickleOne(); })) Close();
      return;
    }
    written_ += wrote;
    if (written_ >= out_.size()) return Finish();
    ArmTimer(Clock::now() + trickleStep_);
  }

  // What follows once an answer (or a 100) has gone.
  enum class AfterWrite { kReadBody, kNextRequest, kFinish, kClose };

  void Write(std::string data, AfterWrite then) {
    phase_ = Phase::kWriting;
    out_ = std::move(data);
    written_ = 0;
    if (reservedUnsent_ == 0) {
      reservedUnsent_ = out_.size();
      server_.unsent += reservedUnsent_;
    }
    then_ = then;
    ArmTimer(Clock::now() + server_.limits.writeTime);
    WriteSome();
  }

  void WriteSome() {
    while (written_ < out_.size()) {
      std::size_t wrote = 0;
      if (const auto io = tls_.Write(std::string_view(out_).substr(written_), wrote);
          io != TlsSocket::Io::kDone) {
        if (!WaitFor(io, [this] { WriteSome(); })) Close();
        return;
      }
      written_ += wrote;
      ReleaseUnsent(wrote);
    }
    ReleaseUnsent(reservedUnsent_);
    DropOutput();
    Written();
  }

  void Written() {
    switch (then_) {
      case AfterWrite::kReadBody:
        phase_ = Phase::kReading;
        ArmTimer(bodyDeadline_);
        if (Parse()) Read();
        return;
      case AfterWrite::kClose:
        return Close();
      case AfterWrite::kFinish:
        LogAnswer();
        return Finish();
      case AfterWrite::kNextRequest:
        LogAnswer();
        if (!keepAfterWrite_ || stopping_) return Finish();
        phase_ = Phase::kIdle;
        ArmTimer(Clock::now() + server_.limits.idleTime);
        // Posted, so that a run of requests already read does not nest one call per request.
        asio::post(executor(), [self = shared_from_this()] {
          if (self->phase_ == Phase::kIdle) self->StartRequest();
        });
        return;
    }
  }

  // Ends the connection after its last answer: close_notify, then, after a refusal, a short
  // read of what the client still sends.
  void Finish() {
    tls_.Shutdown();
    if (!lingerAfterWrite_) return Close();
    boost::system::error_code ec;
    tls_.socket().shutdown(tcp::socket::shutdown_send, ec);
    phase_ = Phase::kLingering;
    lingered_ = 0;
    ArmTimer(Clock::now() + kLingerTime);
    Linger();
  }

  void Linger() {
    char sink[4096];
    while (phase_ == Phase::kLingering && lingered_ < kLingerBytes) {
      const ssize_t n = ::recv(tls_.socket().native_handle(), sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) {
        lingered_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        AwaitReady(false, [this] {
          if (phase_ == Phase::kLingering) Linger();
        });
        return;
      }
      break;
    }
    Close();
  }

  // A request moves its deadline several times (idle, header, body, answer); a wait is set only
  // when the new deadline comes before the one already waited for, and one that wakes early
  // waits on to the deadline of the moment. Setting and cancelling a wait for each of them cost
  // a few allocations and timer updates per request.
  void ArmTimer(Clock::time_point deadline) {
    deadline_ = deadline;
    if (timerPending_ && timerAt_ <= deadline) return;
    WaitUntil(deadline);
  }

  void WaitUntil(Clock::time_point at) {
    const std::uint64_t generation = ++timerGeneration_;
    timerPending_ = true;
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      // The handshake's wait, cancelled or already due as the connection moved, completes on the
      // handshakes' strand, where the serving strand's timer state is not to be read.
      if (self->serving_ && !self->serving_->running_in_this_thread()) return;
      if (generation != self->timerGeneration_) return;
      self->timerPending_ = false;
      if (ec) return;
      if (Clock::now() < self->deadline_) return self->WaitUntil(self->deadline_);
      self->Deadline();
    });
  }

  void Deadline() {
    switch (phase_) {
      case Phase::kHeld:
        // nullopt: the news is being handed over right now, and News will answer.
        if (auto answer = server_.service.UnwatchCheck(token_, waitForCompleted_)) {
          EndHold();
          Answer(std::move(*answer));
        }
        return;
      case Phase::kDelaying:
        return Send(std::move(delayed_), delayedKeep_);
      case Phase::kTrickling:
        return TrickleOne();
      case Phase::kResetting:
        return Reset();
      case Phase::kClosed:
        return;
      default:
        // A client that trickles, stalls or does not read its answer is not waited for.
        Close();
        return;
    }
  }

  // The log takes an answer once it has gone, or once the client left while it was going.
  void LogAnswer() {
    if (answered_) {
      answered_->peer = peer_;
      server_.service.Record(std::move(*answered_));
    }
    answered_.reset();
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    if (auto cancel = std::move(cancel_)) cancel();
    cancel_ = nullptr;
    // Whatever is still to be logged here did not reach the client whole, but a trickled
    // answer whose last byte went.
    if ((phase_ == Phase::kHeld || phase_ == Phase::kForwarding) && asked_) RecordAsked();
    if (answered_ && !(phase_ == Phase::kTrickling && written_ >= out_.size())) {
      answered_->incomplete = true;
    }
    LogAnswer();
    if (phase_ == Phase::kHeld) {
      server_.service.DropCheck(token_);
      EndHold();
    }
    phase_ = Phase::kClosed;
    HandshakeOver();
    ++timerGeneration_;
    timerPending_ = false;
    timer_.cancel();
    tls_.Close();
    parser_.reset();
    buffer_.reset();
    ReleaseUnsent(reservedUnsent_);
    DropOutput();
    spare_ = std::string();
    delayed_ = std::string();
  }

  void ReleaseUnsent(std::size_t n) {
    n = std::min(n, reservedUnsent_);
    reservedUnsent_ -= n;
    server_.unsent -= n;
  }

  // A small answer's buffer is kept for the next one; a large answer's memory goes back to the
  // system, not only to the allocator.
  void DropOutput() {
    const bool large = out_.capacity() >= kTrimAfter;
    if (out_.capacity() <= kKeptOutput && out_.capacity() > spare_.capacity()) spare_.swap(out_);
    out_ = std::string();
    if (large) server_.Trim();
  }

  ServerState& server_;
  TlsSocket tls_;
  asio::steady_timer timer_;
  const std::string peer_;
  const bool counted_;
  const bool refuse_;
  ServerState::Loop* handshakeLoop_;  // until the handshake is over
  Phase phase_ = Phase::kHandshake;
  // Set once, as the handshake is done; the connection lives on this strand from then on.
  std::optional<asio::strand<asio::io_context::executor_type>> serving_;
  std::optional<Parser> parser_;
  std::optional<boost::beast::flat_buffer> buffer_;
  bool headerDone_ = false, sentContinue_ = false, headOnly_ = false, keepAlive_ = false;
  bool stopping_ = false, lingerAfterWrite_ = false, waitForCompleted_ = false;
  bool closeAfterAnswer_ = false;
  bool cutHandshake_ = false;            // tls_cut
  std::optional<Fault> badCertificate_;  // a certificate fault: every request is told so
  std::string fault_;                    // what hit the request being answered, for the log
  RequestKind kind_;                     // what the routes made of it, likewise
  std::size_t requests_ = 0, written_ = 0, lingered_ = 0, headerBytes_ = 0;
  std::size_t reservedUnsent_ = 0;  // of ServerLimits::maxUnsent, for the answer being sent
  std::string out_, leftover_;
  std::string spare_;  // the last answer's buffer, for the next
  AfterWrite then_ = AfterWrite::kClose;
  std::function<void()> cancel_;  // ends the work behind an answer from elsewhere
  bool keepAfterWrite_ = false;
  Delivery delivery_;
  std::string delayed_;
  bool delayedKeep_ = false;
  std::chrono::microseconds trickleStep_{1000};
  Clock::time_point trickleEnd_;
  Clock::time_point bodyDeadline_;
  Clock::time_point firstDeadline_;  // for the handshake and the first request's header
  // What the request log needs of the request being answered: while it is read and held, in
  // one piece (a held check costs one small allocation for it); from its answer until that has
  // gone, as the record the log takes.
  struct Asked {
    std::chrono::system_clock::time_point arrived;
    std::string method;
    std::string packed;  // the target, the content type and the body, one after the other
    std::uint32_t targetSize = 0, typeSize = 0;
  };
  std::optional<Asked> asked_;
  std::unique_ptr<RequestRecord> answered_;
  Clock::time_point began_;
  std::uint64_t token_ = 0;
  // Read by a wait's handler to learn it was superseded; only ever on the connection's strand of
  // the moment, since a handler left on the handshakes' strand returns before it (WaitUntil).
  std::uint64_t timerGeneration_ = 0;
  bool timerPending_ = false;
  Clock::time_point timerAt_, deadline_;
};

void StartConnection(ServerState& server, tcp::socket socket, std::string peer, bool counted,
                     bool refuse, ServerState::Loop& handshakeLoop) {
  auto connection = std::make_shared<Connection>(server, std::move(socket), std::move(peer),
                                                 counted, refuse, handshakeLoop);
  {
    std::lock_guard lock(server.mutex);
    server.open.insert(connection.get());
  }
  // Posted to the connection's handshake loop: run here, the handshake's first step (where TLS
  // does its key exchange and signature) would hold up the accepting of every newcomer.
  asio::post(connection->executor(), [connection] { connection->Start(); });
}

void StopConnection(Connection& connection) {
  // Posted with a strong reference taken on the connection's own executor.
  std::weak_ptr<Connection> weak = connection.weak_from_this();
  asio::post(connection.executor(), [weak] {
    if (auto self = weak.lock()) self->Stop();
  });
}

}  // namespace paydemo::sandbox
