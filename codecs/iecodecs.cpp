#include "codecs/iecodecs.h"

void IERegisterCodecs() {
  static bool done = false;
  if (done) return;
  done = true;
  IEInstallJPEGCodec();
  IEInstallPNGCodec();
  IEInstallGIFCodec();
  IEInstallTIFFCodec();
}
