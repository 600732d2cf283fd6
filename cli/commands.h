#pragma once
// The commands of rgbchan. Each takes the arguments after the command name and returns the exit
// status: 0 success, 1 a load or save failed (reason on stderr), 2 a usage error.
#include <string>
#include <vector>

int RunInfoCommand(const std::vector<std::string>& args);
int RunConvertCommand(const std::vector<std::string>& args);
int RunDumpCommand(const std::vector<std::string>& args);
int RunFormatsCommand(const std::vector<std::string>& args);
int RunChannelsCommand(const std::vector<std::string>& args);
int RunAlignCommand(const std::vector<std::string>& args);
