// Shared main of every test program: installs the codecs (when the program links them) so that
// TIEIO can reach every format, then runs GoogleTest.
#include <gtest/gtest.h>

#ifdef RGBCHAN_WITH_CODECS
#include "codecs/iecodecs.h"
#endif

int main(int argc, char** argv) {
#ifdef RGBCHAN_WITH_CODECS
  IERegisterCodecs();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
