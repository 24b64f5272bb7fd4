#pragma once
// WebBrowser1: a plain empty panel until the first page is shown in it; then the embedded
// browser from the paydemo_browser module fills it. When the module cannot be loaded, the
// panel says so and shows the address it was asked to show.

#include <QFrame>
#include <QString>
#include <QStringList>
#include <memory>

#include "window/embedded_browser.h"

class QLabel;

namespace paydemo {

class BrowserPanel : public QFrame {
  Q_OBJECT

 public:
  explicit BrowserPanel(QWidget* parent = nullptr);
  ~BrowserPanel() override;

  void SetOptions(const EmbeddedBrowserOptions& options) { options_ = options; }
  // Loads the module on first use.
  void Navigate(const QUrl& url);
  // Does the slow part of the first Navigate ahead of it: the process's shared OpenGL context
  // and the module, with WebEngine, loaded. Nothing changes on screen. Once only; Navigate does
  // it itself when it was not done.
  void Prepare();

  // The browser once loaded; null before the first Navigate or when the module failed.
  EmbeddedBrowser* Browser() const { return browser_.get(); }
  // Why the module could not be loaded; empty when it was, or was not tried yet.
  const QString& LoadError() const { return loadError_; }

  // Where the module is looked for, in order: beside the program, then the library folder (as
  // reached from the program's folder, then at the path the build installs to).
  static QStringList DefaultModulePaths();
  // The Chromium flags WebEngine starts with, from those the user set
  // (QTWEBENGINE_CHROMIUM_FLAGS). Chromium's own certificate verifier does not know the
  // configured CA and logs an error for every page of the service before the panel's own check
  // accepts it, so its log is cut to fatal errors unless the user chose a level; a certificate
  // the panel refuses is reported on its own.
  static QByteArray ChromiumFlags(const QByteArray& userFlags);
  // Another list, for a test that must not find (or must find) the module.
  void SetModulePaths(QStringList paths) { modulePaths_ = std::move(paths); }

 private:
  void CreateBrowser();
  void ShowUnavailable(const QUrl& url);

  EmbeddedBrowserOptions options_;
  QStringList modulePaths_ = DefaultModulePaths();
  bool tried_ = false;
  EmbeddedBrowserModule* module_ = nullptr;
  QString modulePath_;
  std::unique_ptr<EmbeddedBrowser> browser_;
  QString loadError_;
  QLabel* notice_ = nullptr;
};

}  // namespace paydemo
