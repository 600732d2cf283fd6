#include "codecs/iecodecs.h"

// Not written yet: the format stays without a codec.
void IEInstallGIFCodec() {}
