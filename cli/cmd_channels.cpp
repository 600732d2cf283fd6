#include <iostream>

#include "cli/commands.h"

int RunChannelsCommand(const std::vector<std::string>&) {
  std::cerr << "rgbchan channels: not available in this build\n";
  return 2;
}
