// The real window on an X display (Xvfb in CI): both programs' windows as the X server shows
// them, closing through the window manager's request while a box is up, and the embedded
// browser module showing pages served on loopback, over HTTPS with a private CA too.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QOpenGLContext>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/certificates.h"
#include "sandbox/pages/pages.h"
#include "tests/support/painted_view.h"
#include "window/browser_panel.h"
#include "window/qt_pos_window.h"

namespace paydemo {
namespace {

#define REQUIRE_DISPLAY()                                                 \
  if (!qApp || QGuiApplication::platformName() != QLatin1String("xcb")) { \
    GTEST_SKIP() << "needs an X display (scripts/test.sh brings Xvfb)";   \
  }

#define REQUIRE_BROWSER_MODULE()                                     \
  REQUIRE_DISPLAY()                                                  \
  if (!PAYDEMO_HAVE_BROWSER_MODULE) {                                \
    GTEST_SKIP() << "built without Qt WebEngine: no browser module"; \
  }

bool WebEngineMapped() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngine");
}

// Runs the event loop until `done` holds or `seconds` have passed.
bool WaitUntil(const std::function<bool()>& done, int seconds) {
  return QTest::qWaitFor(done, seconds * 1000);
}

TEST(DisplayTest, BothWindowsAreRenderedToPng) {
  REQUIRE_DISPLAY();
  for (const auto& [program, height] :
       {std::pair{"paydemo_direct", 668}, {"paydemo_object", 670}}) {
    SCOPED_TRACE(program);
    QtPosWindow window(program, program == std::string("paydemo_direct") ? 10020 : 10050);
    window.Form().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.Form()));
    // Exposed is not yet painted: the X server's copy is taken once it shows Line3.
    QPixmap shot;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          shot = window.Form().screen()->grabWindow(window.Form().winId());
          const QImage drawn = shot.toImage();
          return drawn.valid(150, 376) && qGray(drawn.pixel(150, 376)) < 80;
        },
        5000));
    const QString path = QDir(QStringLiteral(PAYDEMO_TEST_OUTPUT_DIR))
                             .filePath(QStringLiteral("form1_%1.png").arg(program));
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
    const QImage image = shot.toImage();
    EXPECT_EQ(image.size(), QSize(937, height));
    // Line3 as the X server shows it, and text in the buttons' caption area.
    EXPECT_LT(qGray(image.pixel(150, 376)), 80);
    int dark = 0;
    for (int y = 152; y < 193; ++y) {
      for (int x = 24; x < 121; ++x) dark += qGray(image.pixel(x, y)) < 100;
    }
    EXPECT_GT(dark, 100) << "Command4 shows no caption";
  }
}

// What the window manager sends when the operator clicks the close button of the title bar.
void SendCloseRequest(QWidget& window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_NE(x11, nullptr);
  xcb_connection_t* connection = x11->connection();
  auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(window.winId());
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
}

TEST(DisplayTest, TheOperatorCanCloseTheWindowWhileABoxIsUp) {
  REQUIRE_DISPLAY();
  QtPosWindow window("paydemo_object", 10050);
  window.Form().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.Form()));
  bool boxWasUp = false;
  QTimer::singleShot(300, [&] {
    boxWasUp = window.OpenMessageBox() && window.OpenMessageBox()->isVisible();
    SendCloseRequest(window.Form());
  });
  QTimer::singleShot(8000, [&] {  // only if the close request was dropped
    if (window.OpenMessageBox()) window.OpenMessageBox()->accept();
  });
  const auto start = std::chrono::steady_clock::now();
  window.ShowMessage("Session created");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(boxWasUp);
  EXPECT_TRUE(window.IsClosed());
  EXPECT_FALSE(window.Form().isVisible());
}

// ---------------------------------------------------------------------------------------------
// The browser module.

// An httplib server (plain or over TLS) on a loopback port, serving on a thread of its own until
// it goes, also when a test stops early.
class LoopbackServer {
 public:
  LoopbackServer(std::unique_ptr<httplib::Server> server,
                 const std::function<void(httplib::Server&)>& routes)
      : server_(std::move(server)) {
    routes(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Bound and listening already: the browser's first connection waits in the backlog.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~LoopbackServer() {
    server_->stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// A session's payment page, and the payment its form posts.
class LoopbackSite {
 public:
  explicit LoopbackSite(std::unique_ptr<httplib::Server> server)
      : server_(std::move(server), [this](httplib::Server& routes) {
          routes.Get(
              "/ShowSession", [](const httplib::Request& request, httplib::Response& response) {
                response.set_content(
                    "<html><head><title>Payment page " + request.get_param_value("sessionid") +
                        "</title></head><body><form method='post' action='/pay'>"
                        "<h1>Payment page</h1><input name='card'><button>Pay</button></form></body>"
                        "</html>",
                    "text/html");
              });
          routes.Post("/pay", [this](const httplib::Request& request, httplib::Response& response) {
            {
              std::lock_guard<std::mutex> lock(mutex_);
              paid_ = request.body;
            }
            response.set_content("<html><head><title>Paid</title></head></html>", "text/html");
          });
        }) {}
  int port() const { return server_.port(); }
  std::string paid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paid_;
  }

 private:
  std::mutex mutex_;
  std::string paid_;
  // Last: it stops serving before what its handlers use goes.
  LoopbackServer server_;
};

// Standard error, where Chromium inside WebEngine logs, is sent to a file for the capture's life.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    if (file_) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    if (file_) std::fclose(file_);
  }
  // Restores standard error and returns what was written meanwhile.
  std::string Take() {
    Restore();
    std::string text;
    if (!file_) return text;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

struct LoadResult {
  bool finished = false;
  bool ok = false;
};

// Navigates through the window, as StartPayment does, and waits for the page.
LoadResult NavigateAndWait(QtPosWindow& window, const std::string& url) {
  LoadResult result;
  window.Navigate(url);
  EmbeddedBrowser* browser = window.Form().Browser().Browser();
  if (!browser) {
    ADD_FAILURE() << "no browser: " << window.Form().Browser().LoadError().toStdString();
    return result;
  }
  browser->OnLoadFinished([&](bool ok) {
    result.finished = true;
    result.ok = ok;
  });
  WaitUntil([&] { return result.finished; }, 60);
  browser->OnLoadFinished(nullptr);
  return result;
}

TEST(BrowserModuleTest, LoadsOnFirstDeliveryAndShowsAndSubmitsTheSessionPage) {
  REQUIRE_BROWSER_MODULE();
  LoopbackSite site(std::make_unique<httplib::Server>());
  QtPosWindow window("paydemo_direct", 10020);
  window.Form().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.Form()));
  EXPECT_FALSE(WebEngineMapped()) << "WebEngine loaded before the first delivery";
  // The OpenGL driver it needs is not loaded before either: a window that never shows a page
  // starts as fast as any Qt window.
  EXPECT_EQ(QOpenGLContext::globalShareContext(), nullptr);

  const std::string url =
      "http://127.0.0.1:" + std::to_string(site.port()) + "/ShowSession?sessionid=S42";
  StderrCapture startErrors;
  const LoadResult load = NavigateAndWait(window, url);
  // WebEngine's start-up notes (its sandbox, its graphics set-up) are not the operator's.
  const std::string started = startErrors.Take();
  EXPECT_EQ(started.find("Sandboxing disabled by user."), std::string::npos) << started;
  EXPECT_EQ(started.find("GL Type"), std::string::npos) << started;
  ASSERT_TRUE(load.finished);
  EXPECT_TRUE(load.ok);
  EXPECT_TRUE(WebEngineMapped());
  ASSERT_NE(QOpenGLContext::globalShareContext(), nullptr);
  EXPECT_TRUE(QOpenGLContext::globalShareContext()->isValid());
  EmbeddedBrowser* browser = window.Form().Browser().Browser();
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->Title(), "Payment page S42");
  EXPECT_EQ(browser->Url().toString().toStdString(), url);
  EXPECT_EQ(browser->Widget()->geometry().size(), window.Form().Browser().contentsRect().size());
  EXPECT_TRUE(testing::WaitUntilPainted(*browser->Widget()))
      << "the page was loaded but never painted";
  EXPECT_TRUE(window.Form().grab().save(QDir(QStringLiteral(PAYDEMO_TEST_OUTPUT_DIR))
                                            .filePath(QStringLiteral("form1_with_page.png"))));

  // The payer fills in the page inside the window.
  bool submitted = false;
  browser->OnLoadFinished([&](bool) { submitted = true; });
  QVariant scriptResult;
  browser->RunJavaScript(
      "document.forms[0].card.value = '4111 1111'; document.forms[0].submit(); 'sent'",
      [&](const QVariant& result) { scriptResult = result; });
  ASSERT_TRUE(WaitUntil([&] { return submitted; }, 30));
  EXPECT_EQ(scriptResult.toString(), "sent");
  EXPECT_EQ(browser->Title(), "Paid");
  EXPECT_EQ(site.paid(), "card=4111+1111");
  browser->OnLoadFinished(nullptr);
}

// The embedded browser's button starts WebEngine while the service answers the call that comes
// before the page, and nothing of it shows before the page does; the other deliveries do not
// start it at all.
TEST(BrowserModuleTest, StartsDuringTheCallBeforeTheFirstPage) {
  REQUIRE_BROWSER_MODULE();
  LoopbackSite site(std::make_unique<httplib::Server>());
  QtPosWindow window("paydemo_direct", 10020);
  struct Delivery : Form1Events {
    explicit Delivery(QtPosWindow& window) : window(window) {}
    void StartPayment(DeliveryMode mode) override {
      // The service answers once WebEngine is loaded, or after a bounded wait; a delivery that
      // has no use for it gets its answer after a fixed time.
      const auto waited =
          std::chrono::milliseconds(mode == DeliveryMode::EmbeddedBrowser ? 30000 : 500);
      window.RunBlockingCall([this, waited] {
        const auto deadline = std::chrono::steady_clock::now() + waited;
        while (!(loadedDuringCall = WebEngineMapped()) &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
      if (mode != DeliveryMode::EmbeddedBrowser) return;
      panelEmptyAfterCall = window.Form().Browser().Browser() == nullptr;
      load = NavigateAndWait(window, url);
    }
    void CheckSession_Button_Click() override {}
    void CancelSession_Button_Click() override {}

    QtPosWindow& window;
    std::string url;
    bool loadedDuringCall = false;
    bool panelEmptyAfterCall = false;
    LoadResult load;
  } delivery(window);
  delivery.url = "http://127.0.0.1:" + std::to_string(site.port()) + "/ShowSession?sessionid=S7";
  window.SetEvents(&delivery);
  window.Form().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.Form()));

  window.Form().Control<QPushButton>(QStringLiteral("Command1"))->click();
  EXPECT_FALSE(delivery.loadedDuringCall) << "the desktop browser's delivery started WebEngine";
  EXPECT_EQ(QOpenGLContext::globalShareContext(), nullptr);

  window.Form().Control<QPushButton>(QStringLiteral("Command4"))->click();
  EXPECT_TRUE(delivery.loadedDuringCall);
  EXPECT_TRUE(delivery.panelEmptyAfterCall) << "the browser showed before its page";
  ASSERT_TRUE(delivery.load.finished);
  EXPECT_TRUE(delivery.load.ok);
  EXPECT_EQ(window.Form().Browser().Browser()->Title(), "Payment page S7");
  window.SetEvents(nullptr);
}

// The sandbox's certificate comes from a private CA; the browser takes it when the settings
// name that CA, and refuses it otherwise.
TEST(BrowserModuleTest, TrustsTheConfiguredCaAndNoOther) {
  REQUIRE_BROWSER_MODULE();
  // Chromium's log as the programs start it, whatever the shell that runs the test chose.
  qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  std::string error;
  const auto sandbox = MakeTlsIdentity("paydemo sandbox CA", {"localhost"}, {"127.0.0.1"}, &error);
  const auto stranger = MakeTlsIdentity("someone else", {"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_TRUE(sandbox && stranger) << error;
  QTemporaryDir dir;
  auto write = [&](const char* name, const std::string& pem) {
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pem.data(), static_cast<qint64>(pem.size()));
    return dir.filePath(name);
  };
  const QString cert = write("server.pem", sandbox->serverCertificatePem);
  const QString key = write("server.key", sandbox->serverKeyPem);
  const QString ca = write("ca.pem", sandbox->caCertificatePem);
  const QString otherCa = write("other-ca.pem", stranger->caCertificatePem);
  LoopbackSite site(
      std::make_unique<httplib::SSLServer>(cert.toUtf8().constData(), key.toUtf8().constData()));
  const std::string url =
      "https://127.0.0.1:" + std::to_string(site.port()) + "/ShowSession?sessionid=S7";

  const struct {
    const char* what;
    QString caFile;
    bool shown;
  } cases[] = {
      {"the sandbox's CA", ca, true},
      {"another CA", otherCa, false},
      {"no CA", QString(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QtPosWindow window("paydemo_object", 10050, EmbeddedBrowserOptions{c.caFile});
    window.Form().show();
    StderrCapture capture;
    const LoadResult load = NavigateAndWait(window, url);
    const std::string log = capture.Take();
    ASSERT_TRUE(load.finished);
    EXPECT_EQ(load.ok, c.shown);
    // The page that the configured CA vouches for loads without a word from Chromium's own
    // verifier; a refused one is told, once, with the host.
    EXPECT_EQ(log.find("net_error -202"), std::string::npos) << log;
    EXPECT_EQ(log.find("No matching issuer"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused the certificate of 127.0.0.1") != std::string::npos, !c.shown)
        << log;
    EmbeddedBrowser* browser = window.Form().Browser().Browser();
    EXPECT_EQ(browser->Title() == "Payment page S7", c.shown);
    if (!c.shown) continue;
    // The payer's form goes back to the same server, over the same trust.
    LoadResult submit;
    browser->OnLoadFinished([&](bool ok) {
      submit.finished = true;
      submit.ok = ok;
    });
    browser->RunJavaScript("document.forms[0].card.value = '4111'; document.forms[0].submit();",
                           nullptr);
    ASSERT_TRUE(WaitUntil([&] { return submit.finished; }, 30));
    browser->OnLoadFinished(nullptr);
    EXPECT_TRUE(submit.ok);
    EXPECT_EQ(browser->Title(), "Paid");
    EXPECT_EQ(site.paid(), "card=4111");
  }
}

// The sandbox's dashboard, with the longest values it meets in use, in a window 600 pixels wide:
// the page must not scroll sideways.
TEST(BrowserModuleTest, TheSandboxDashboardFitsANarrowWindow) {
  REQUIRE_BROWSER_MODULE();
  const std::string link =
      "https://127.0.0.1:43567/ShowSession?sessionid=AbCdEfGhJkMnPqRsTuVwXyZ23";
  std::vector<sandbox::SessionView> sessions;
  std::vector<sandbox::OutboxEntry> outbox;
  for (int i = 0; i < 3; ++i) {
    sandbox::SessionView s;
    s.id = "AbCdEfGhJkMnPqRsTuVwXyZ2" + std::to_string(i);
    s.createdMs = 1'798'000'000'000;
    s.order.amountCents = 123'456'789;
    s.order.formname = "POS_demo_form1";
    s.order.client_transref = "ORDER-2026-12-23-00012345678901234567";
    s.attempts = 2;
    s.state = i == 0 ? sandbox::SessionState::kCancelled : sandbox::SessionState::kApproved;
    sessions.push_back(s);
    outbox.push_back({s.createdMs, "E-mail", "a.very.long.payer.address@payments.example.com",
                      "Click to Pay for your order ORDER-2026-12-23-00012345678901234567", link,
                      s.id});
  }
  const std::string page =
      sandbox::DashboardPage(sessions, outbox, link.substr(0, 36), {1, 1, sessions.size()});
  const LoopbackServer server(std::make_unique<httplib::Server>(), [&](httplib::Server& routes) {
    routes.Get("/", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(page, "text/html; charset=utf-8");
    });
  });

  for (int width : {600, 660}) {
    SCOPED_TRACE(width);
    BrowserPanel panel;
    panel.resize(width, 500);
    // Clear of the 937-pixel-wide windows at the screen's corner that other tests grab from the
    // screen meanwhile.
    panel.move(940, 650);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    panel.Navigate(
        QUrl(QString::fromStdString("http://127.0.0.1:" + std::to_string(server.port()) + "/")));
    ASSERT_NE(panel.Browser(), nullptr) << panel.LoadError().toStdString();
    LoadResult load;
    panel.Browser()->OnLoadFinished([&](bool ok) {
      load.finished = true;
      load.ok = ok;
    });
    ASSERT_TRUE(WaitUntil([&] { return load.finished; }, 60));
    panel.Browser()->OnLoadFinished(nullptr);
    ASSERT_TRUE(load.ok);
    QVariant sizes;
    panel.Browser()->RunJavaScript(
        "const e = document.scrollingElement; [e.scrollWidth, e.clientWidth]",
        [&](const QVariant& result) { sizes = result; });
    ASSERT_TRUE(WaitUntil([&] { return sizes.isValid(); }, 30));
    const QVariantList both = sizes.toList();
    ASSERT_EQ(both.size(), 2);
    EXPECT_LE(both[1].toInt(), width);
    EXPECT_GT(both[1].toInt(), width - 40) << "the view is not as wide as the window";
    EXPECT_LE(both[0].toInt(), both[1].toInt()) << "the page scrolls sideways";
  }
}

}  // namespace
}  // namespace paydemo
