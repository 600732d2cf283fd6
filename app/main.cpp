// The program: one window, "RGB Color Channels", on the platform's message loop.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "app/main_window.h"
#include "app/startup.h"
#include "formats/formats.h"

int main(int argc, char** argv) {
  IERegisterFormats();
  QApplication app(argc, argv);
  QApplication::setApplicationName("rgbchannels");
  // The desktop entry's name: Wayland compositors find the window's icon and menu entry through it.
  QGuiApplication::setDesktopFileName("rgbchannels");
  const TStartupRequest request = ParseStartupArguments(QApplication::arguments());
  if (!request.run) {
    std::fputs(request.output.toLocal8Bit().constData(), request.exitCode == 0 ? stdout : stderr);
    return request.exitCode;
  }
  // The main window owns its own taskbar entry; closing it ends the loop and the program.
  QApplication::setQuitOnLastWindowClosed(true);
  MainWindow window;
  if (!request.fileName.isEmpty()) window.StartupFileName = request.fileName;
  window.show();
  if (!request.refusal.isEmpty()) {
    std::fprintf(stderr, "rgbchannels: %s\n", request.refusal.toLocal8Bit().constData());
    // Shown once the window is up, so that a user who started it from a file manager sees it too.
    QTimer::singleShot(0, &window, [&window, &request] { window.ShowException(request.refusal); });
  }
  return QApplication::exec();
}
