// The program: one window, "RGB Color Channels", on the platform's message loop.
#include <QApplication>

#include "app/main_window.h"
#include "formats/formats.h"

int main(int argc, char** argv) {
  IERegisterFormats();
  QApplication app(argc, argv);
  QApplication::setApplicationName("rgbchannels");
  // The main window owns its own taskbar entry; closing it ends the loop and the program.
  QApplication::setQuitOnLastWindowClosed(true);
  MainWindow window;
  window.show();
  return QApplication::exec();
}
