// The embedded browser on Qt WebEngine, built as a module of its own (paydemo_browser) that
// the window loads the first time it shows a page: WebEngine is large and slow to start, and a
// program that never uses the embedded browser should not pay for it.

#include <QDebug>
#include <QFile>
#include <QObject>
#include <QSslCertificate>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <string>
#include <vector>

#include "core/certificate_trust.h"
#include "window/embedded_browser.h"

namespace paydemo {

namespace {

class WebEngineBrowser final : public EmbeddedBrowser {
 public:
  WebEngineBrowser(QWidget* parent, const EmbeddedBrowserOptions& options) {
    if (!options.caFile.isEmpty()) {
      QFile file(options.caFile);
      if (file.open(QIODevice::ReadOnly)) caPem_ = file.readAll().toStdString();
    }
    // Off the record: nothing of the payer's session (cookies, cache) is written to disk.
    profile_ = new QWebEngineProfile();
    page_ = new QWebEnginePage(profile_);
    view_ = new QWebEngineView(parent);
    view_->setObjectName(QStringLiteral("WebBrowser1View"));
    view_->setPage(page_);
    QObject::connect(
        page_, &QWebEnginePage::certificateError, page_,
        [this](const QWebEngineCertificateError& error) { OnCertificateError(error); });
    QObject::connect(page_, &QWebEnginePage::loadFinished, page_, [this](bool ok) {
      if (loadFinished_) loadFinished_(ok);
    });
  }

  ~WebEngineBrowser() override {
    // The page must go before its profile, and the view must not outlive the page it shows.
    delete view_;
    delete page_;
    delete profile_;
  }

  QWidget* Widget() override { return view_; }
  void Navigate(const QUrl& url) override { page_->load(url); }
  QUrl Url() const override { return page_->url(); }
  QString Title() const override { return page_->title(); }
  void OnLoadFinished(std::function<void(bool)> callback) override {
    loadFinished_ = std::move(callback);
  }
  void RunJavaScript(const QString& script, std::function<void(const QVariant&)> done) override {
    page_->runJavaScript(script, [done = std::move(done)](const QVariant& result) {
      if (done) done(result);
    });
  }

 private:
  // WebEngine checks certificates against its own trust store, which does not hold the private
  // CA of a local service. A certificate is accepted when, and only when, it chains to the
  // configured CA and names the host; everything else stays refused.
  //
  // Chromium's log is quiet by default (see BrowserPanel::ChromiumFlags), so a refusal is told
  // here, on standard error, with the host and Chromium's reason.
  void OnCertificateError(const QWebEngineCertificateError& error) {
    QWebEngineCertificateError decision = error;
    const auto refuse = [&decision](const char* why) {
      qWarning().noquote() << QStringLiteral(
                                  "The embedded browser refused the certificate of %1 "
                                  "(%2): %3")
                                  .arg(decision.url().host(), decision.description(),
                                       QString::fromLatin1(why));
      decision.rejectCertificate();
    };
    if (caPem_.empty()) {
      refuse("the system does not trust it, and the settings name no ca_file");
      return;
    }
    if (!decision.isOverridable()) {
      refuse("this error cannot be overridden");
      return;
    }
    std::vector<std::string> chain;
    for (const QSslCertificate& cert : decision.certificateChain()) {
      chain.push_back(cert.toDer().toStdString());
    }
    if (ChainsToCa(chain, caPem_, decision.url().host().toStdString())) {
      decision.acceptCertificate();
    } else {
      refuse("it does not chain to the ca_file of the settings for this host");
    }
  }

  std::string caPem_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEnginePage* page_ = nullptr;
  QWebEngineView* view_ = nullptr;
  std::function<void(bool)> loadFinished_;
};

}  // namespace

class WebEngineBrowserModule : public QObject, public EmbeddedBrowserModule {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID PAYDEMO_EMBEDDED_BROWSER_MODULE_IID)
  Q_INTERFACES(paydemo::EmbeddedBrowserModule)

 public:
  std::unique_ptr<EmbeddedBrowser> CreateBrowser(QWidget* parent,
                                                 const EmbeddedBrowserOptions& options) override {
    return std::make_unique<WebEngineBrowser>(parent, options);
  }
};

}  // namespace paydemo

#include "webengine_browser.moc"
