#pragma once
// The interface between the window and the embedded-browser module (paydemo_browser), which
// holds everything of Qt WebEngine so that the window loads WebEngine only when a session page
// is first shown in it.

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtPlugin>
#include <functional>
#include <memory>

class QWidget;

namespace paydemo {

class EmbeddedBrowser {
 public:
  virtual ~EmbeddedBrowser() = default;
  // The view, a child of the parent given to CreateBrowser.
  virtual QWidget* Widget() = 0;
  // Starts loading `url` and returns at once.
  virtual void Navigate(const QUrl& url) = 0;
  virtual QUrl Url() const = 0;
  virtual QString Title() const = 0;
  // Called each time a page load ends; `ok` is false when it failed. Replaces an earlier one.
  virtual void OnLoadFinished(std::function<void(bool ok)> callback) = 0;
  // Runs `script` in the page; `done` gets the script's result (on the window's thread).
  virtual void RunJavaScript(const QString& script,
                             std::function<void(const QVariant& result)> done) = 0;
};

struct EmbeddedBrowserOptions {
  // A PEM file of the one private CA (besides the browser's own trust) whose server
  // certificates are accepted, e.g. the sandbox's; empty for none.
  QString caFile;
};

class EmbeddedBrowserModule {
 public:
  virtual ~EmbeddedBrowserModule() = default;
  virtual std::unique_ptr<EmbeddedBrowser> CreateBrowser(QWidget* parent,
                                                         const EmbeddedBrowserOptions& options) = 0;
};

}  // namespace paydemo

#define PAYDEMO_EMBEDDED_BROWSER_MODULE_IID "org.paydemo.EmbeddedBrowserModule/1"
Q_DECLARE_INTERFACE(paydemo::EmbeddedBrowserModule, PAYDEMO_EMBEDDED_BROWSER_MODULE_IID)
