// The program: one window, "RGB Color Channels", on the platform's message loop.
#include <QApplication>

#include "app/main_window.h"
#include "codecs/iecodecs.h"
#include "layers/ielayerfile.h"

int main(int argc, char** argv) {
  IERegisterCodecs();
  IEInstallLayerFileSupport();
  QApplication app(argc, argv);
  QApplication::setApplicationName("rgbchannels");
  // The main window owns its own taskbar entry; closing it ends the loop and the program.
  QApplication::setQuitOnLastWindowClosed(true);
  MainWindow window;
  window.show();
  return QApplication::exec();
}
