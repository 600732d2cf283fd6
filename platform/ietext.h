#pragma once
// Small text helpers every layer shares: ASCII case folding (file extensions, format names) and
// splitting a separated list.
#include <string>
#include <vector>

// The text with ASCII letters folded to lower / upper case; other bytes unchanged.
std::string IELower(std::string text);
std::string IEUpper(std::string text);
// The parts of text between separators; "" gives one empty part, "a;" gives "a" and "".
std::vector<std::string> IESplit(const std::string& text, char separator);
