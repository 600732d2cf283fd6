// The program: one window, "RGB Color Channels", on the platform's message loop.
#include <QApplication>

#include "app/Unit1.h"
#include "formats/formats.h"

int main(int argc, char** argv) {
  IERegisterFormats();
  QApplication app(argc, argv);
  QApplication::setApplicationName("rgbchannels");
  // The main window owns its own taskbar entry; closing it ends the loop and the program.
  QApplication::setQuitOnLastWindowClosed(true);
  TForm1 form;
  form.show();
  return QApplication::exec();
}
