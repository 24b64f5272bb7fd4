// main() of the window's tests: one QApplication for the whole run, made the way RunPosProgram
// makes it. PAYDEMO_TEST_PLATFORM picks the platform at build time: "offscreen" for the tests
// that need no display, "" for the ones that run on the X display (Xvfb in CI).

#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <cstdlib>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* platform = PAYDEMO_TEST_PLATFORM;
  if (*platform) {
    setenv("QT_QPA_PLATFORM", platform, 1);
    // With a display at hand the offscreen platform would open it for OpenGL; these tests
    // must behave the same with and without one.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  } else if (!std::getenv("DISPLAY")) {
    // Listing the tests, or a run without X: the tests skip themselves.
    return RUN_ALL_TESTS();
  }
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  app.setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
