// Shared main of every test program: installs the format records so that TIEIO can reach every
// format, then runs GoogleTest.
#include <gtest/gtest.h>

#include "formats/formats.h"

int main(int argc, char** argv) {
  IERegisterFormats();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
