/*
 * Parses the header of a portable anymap held in memory into a TPnmHeader. ParsePnmHeader checks
 * the magic, then hands P1..P6 to ParseClassicHeader and P7 to ParsePamHeader, and finally rejects
 * empty sizes. ParseClassicHeader reads the header as a stream of decimal numbers through
 * HeaderCursor. ParsePamHeader reads it as KEY value lines up to ENDHDR. Both parsers collect '#'
 * comments into the header and fill the depth, largest sample value, tuple and alpha. Both set
 * DataOffset to the first sample byte, and every read is bounded by size.
 */
#include "codecs/pnm/pnm_header.h"

#include <cstring>

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Walks the header text of P1..P6: white space and comments between decimal numbers.
class HeaderCursor {
 public:
  HeaderCursor(const uint8_t* data, size_t size, std::vector<std::string>& comments)
      : fData(data), fSize(size), fComments(comments) {}

  size_t Pos() const { return fPos; }
  void SetPos(size_t p) { fPos = p; }

  // Comments may sit between any two numbers. A '#' runs to the next CR or LF, and the text after
  // '#' is kept. The end-of-line byte itself is skipped as white space on the next pass of the
  // loop.
  void SkipSpaceAndComments() {
    while (fPos < fSize) {
      if (IsSpace(fData[fPos])) {
        ++fPos;
      } else if (fData[fPos] == '#') {
        size_t s = ++fPos;
        while (fPos < fSize && fData[fPos] != '\n' && fData[fPos] != '\r') ++fPos;
        fComments.emplace_back(reinterpret_cast<const char*>(fData + s), fPos - s);
        TrimLeadingSpace(fComments.back());
      } else {
        break;
      }
    }
  }

  // A decimal number of at most 10 digits; false when none is there or it is too long.
  bool Number(int64_t& value) {
    SkipSpaceAndComments();
    size_t digits = 0;
    value = 0;
    while (fPos < fSize && fData[fPos] >= '0' && fData[fPos] <= '9') {
      // An eleventh digit fails rather than risk overflow, since ten digits (at most 9999999999)
      // fit an int64. A number stops at the first non-digit, so "12a" yields 12 with the cursor on
      // 'a'; the caller judges what follows.
      if (++digits > 10) return false;
      value = value * 10 + (fData[fPos] - '0');
      ++fPos;
    }
    return digits > 0;
  }

  // Only spaces and tabs are trimmed; the end-of-line was never part of the text.
  static void TrimLeadingSpace(std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    s.erase(0, i);
  }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
  std::vector<std::string>& fComments;
};

bool ParseClassicHeader(const uint8_t* data, size_t size, TPnmHeader& h, std::string& error) {
  HeaderCursor c(data, size, h.Comments);
  // Position 2 is the white space after "P" and the digit, which LooksLikePnm has already checked.
  c.SetPos(2);
  if (!c.Number(h.Width) || !c.Number(h.Height)) {
    error = "the header's width and height are missing or not numbers";
    return false;
  }
  // P1 and P4 carry no largest sample value, so 1 stands in and passes the range check below.
  const bool bitmap = h.Magic == 1 || h.Magic == 4;
  int64_t maxVal = 1;
  if (!bitmap && !c.Number(maxVal)) {
    error = "the header's largest sample value is missing or not a number";
    return false;
  }
  if (maxVal < 1 || maxVal > 65535) {
    error = "the largest sample value " + std::to_string(maxVal) + " is outside 1..65535";
    return false;
  }
  // Exactly one white-space byte ends the header; the samples follow.
  if (c.Pos() >= size || !IsSpace(data[c.Pos()])) {
    // A plain file whose header runs to the end of data is accepted with no samples (DataOffset ==
    // size). A raw file needs its separator byte.
    if (c.Pos() >= size && h.Plain) {
      h.DataOffset = size;
    } else {
      error = "the header does not end with white space before the samples";
      return false;
    }
  } else {
    // Exactly one byte is skipped, because a raw sample may itself equal a white-space byte, for
    // example the value 10.
    h.DataOffset = c.Pos() + 1;
  }
  h.MaxVal = static_cast<int>(maxVal);
  // Magic 7 never reaches this switch, so the default covers only P3 and P6.
  switch (h.Magic) {
    case 1:
    case 4:
      h.Depth = 1;
      h.Tuple = TPnmTuple::BlackAndWhite;
      h.TupleType = "BLACKANDWHITE";
      break;
    case 2:
    case 5:
      h.Depth = 1;
      h.Tuple = TPnmTuple::Grayscale;
      h.TupleType = "GRAYSCALE";
      break;
    default:
      h.Depth = 3;
      h.Tuple = TPnmTuple::RGB;
      h.TupleType = "RGB";
      break;
  }
  return true;
}

// One line of a PAM header without its end-of-line, from pos; pos moves past the line.
bool NextLine(const uint8_t* data, size_t size, size_t& pos, std::string& line) {
  if (pos >= size) return false;
  size_t s = pos;
  while (pos < size && data[pos] != '\n') ++pos;
  line.assign(reinterpret_cast<const char*>(data + s), pos - s);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (pos < size) ++pos;
  return true;
}

// The whole text must be digits, so signs, inner spaces, an empty value or more than ten digits
// all fail.
bool ParseDecimal(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  return true;
}

bool ParsePamHeader(const uint8_t* data, size_t size, TPnmHeader& h, std::string& error) {
  size_t pos = 2;
  // The magic's own line ends right after "P7".
  while (pos < size && data[pos] != '\n') ++pos;
  if (pos < size) ++pos;
  // -1 marks a key never seen, since ParseDecimal never yields a negative value. A repeated key
  // overwrites the earlier value.
  int64_t width = -1, height = -1, depth = -1, maxVal = -1;
  std::string tuple;
  std::string line;
  bool ended = false;
  while (NextLine(data, size, pos, line)) {
    size_t i = 0;
    while (i < line.size() && IsSpace(static_cast<uint8_t>(line[i]))) ++i;
    if (i == line.size()) continue;
    if (line[i] == '#') {
      std::string comment = line.substr(i + 1);
      HeaderCursor::TrimLeadingSpace(comment);
      h.Comments.push_back(comment);
      continue;
    }
    size_t k = i;
    while (k < line.size() && !IsSpace(static_cast<uint8_t>(line[k]))) ++k;
    const std::string key = line.substr(i, k - i);
    while (k < line.size() && IsSpace(static_cast<uint8_t>(line[k]))) ++k;
    std::string value = line.substr(k);
    while (!value.empty() && IsSpace(static_cast<uint8_t>(value.back()))) value.pop_back();
    // pos is already past the ENDHDR line, so it becomes DataOffset below.
    if (key == "ENDHDR") {
      ended = true;
      break;
    }
    int64_t* target = key == "WIDTH"    ? &width
                      : key == "HEIGHT" ? &height
                      : key == "DEPTH"  ? &depth
                      : key == "MAXVAL" ? &maxVal
                                        : nullptr;
    if (target) {
      if (!ParseDecimal(value, *target)) {
        error = "the PAM header's " + key + " is not a number";
        return false;
      }
    } else if (key == "TUPLTYPE") {
      // Several TUPLTYPE lines are joined with one space. "RGB" then "ALPHA" gives "RGB ALPHA",
      // which matches no entry of kinds, so the depth decides.
      if (!tuple.empty()) tuple += ' ';
      tuple += value;
    } else {
      error = "the PAM header has an unknown line \"" + key.substr(0, 32) + "\"";
      return false;
    }
  }
  if (!ended) {
    error = "the PAM header has no ENDHDR line";
    return false;
  }
  // A zero width or height passes here and is rejected later by ParsePnmHeader.
  if (width < 0 || height < 0 || depth < 0 || maxVal < 0) {
    error = "the PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL";
    return false;
  }
  if (maxVal < 1 || maxVal > 65535) {
    error = "the largest sample value " + std::to_string(maxVal) + " is outside 1..65535";
    return false;
  }
  h.Width = width;
  h.Height = height;
  h.Depth = static_cast<int>(depth);
  h.MaxVal = static_cast<int>(maxVal);
  h.TupleType = tuple;
  h.DataOffset = pos;
  struct Kind {
    const char* name;
    TPnmTuple tuple;
    int depth;
    bool alpha;
  };
  static const Kind kinds[] = {
      {"BLACKANDWHITE", TPnmTuple::BlackAndWhite, 1, false},
      {"BLACKANDWHITE_ALPHA", TPnmTuple::BlackAndWhite, 2, true},
      {"GRAYSCALE", TPnmTuple::Grayscale, 1, false},
      {"GRAYSCALE_ALPHA", TPnmTuple::Grayscale, 2, true},
      {"RGB", TPnmTuple::RGB, 3, false},
      {"RGB_ALPHA", TPnmTuple::RGB, 4, true},
  };
  // A known tuple type must match its depth exactly, and BLACKANDWHITE also needs MAXVAL 1.
  for (const Kind& kd : kinds) {
    if (tuple == kd.name) {
      if (depth != kd.depth) {
        error = "the tuple type " + tuple + " needs DEPTH " + std::to_string(kd.depth) + ", not " +
                std::to_string(depth);
        return false;
      }
      if (kd.tuple == TPnmTuple::BlackAndWhite && maxVal != 1) {
        error = "the tuple type " + tuple + " needs MAXVAL 1";
        return false;
      }
      h.Tuple = kd.tuple;
      h.Alpha = kd.alpha;
      return true;
    }
  }
  // No or an unknown tuple type: the depth decides, as netpbm does.
  switch (depth) {
    case 1:
      h.Tuple = TPnmTuple::Grayscale;
      return true;
    case 2:
      h.Tuple = TPnmTuple::Grayscale;
      h.Alpha = true;
      return true;
    case 3:
      h.Tuple = TPnmTuple::RGB;
      return true;
    case 4:
      h.Tuple = TPnmTuple::RGB;
      h.Alpha = true;
      return true;
    default:
      error = "a PAM picture of depth " + std::to_string(depth) + " and tuple type \"" + tuple.substr(0, 32) +
              "\" is not supported";
      return false;
  }
}

}  // namespace

int64_t TPnmHeader::RawRowBytes() const {
  // PBM packs eight pixels per byte, rounded up: width 10 gives 2 bytes. A P7 BLACKANDWHITE file
  // has Magic 7 and takes the line below instead.
  if (Magic == 4) return (Width + 7) / 8;
  // Samples above 255 take two bytes: a P6 row of width 100 with MaxVal 65535 is 100*3*2 = 600
  // bytes.
  return Width * Depth * (MaxVal > 255 ? 2 : 1);
}

bool LooksLikePnm(const uint8_t* data, size_t size) {
  // The third byte must be white space, so "P10" or "P7X" is rejected.
  return size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' && IsSpace(data[2]);
}

bool ParsePnmHeader(const uint8_t* data, size_t size, TPnmHeader& h, std::string& error) {
  // The reset keeps comments or alpha from an earlier parse out of a reused header.
  h = TPnmHeader();
  if (!LooksLikePnm(data, size)) {
    error = "the file does not start with a portable anymap magic (P1 to P7)";
    return false;
  }
  h.Magic = data[1] - '0';
  h.Plain = h.Magic <= 3;
  const bool ok =
      h.Magic == 7 ? ParsePamHeader(data, size, h, error) : ParseClassicHeader(data, size, h, error);
  if (!ok) return false;
  if (h.Width <= 0 || h.Height <= 0) {
    error = "the picture size " + std::to_string(h.Width) + " x " + std::to_string(h.Height) + " is empty";
    return false;
  }
  return true;
}
