/*
 * Implements the shared text helpers: byte-wise case folding and splitting on a single separator
 * character.
 */
#include "platform/ietext.h"

#include <algorithm>
#include <cctype>

std::string IELower(std::string text) {
  // Bytes pass through unsigned char, since std::tolower of a negative char value is undefined.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string IEUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::vector<std::string> IESplit(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    // Skips the separator itself; "a;;b" yields "a", "" and "b".
    start = end + 1;
  }
}
