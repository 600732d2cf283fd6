#pragma once
// The header of a portable anymap: the magic P1..P7, the size, the largest sample value and, for
// PAM (P7), the depth and tuple type. Parsing reads from a memory block and never reads past it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class TPnmTuple { BlackAndWhite, Grayscale, RGB };

struct TPnmHeader {
  int Magic = 0;  // 1..7
  int64_t Width = 0;
  int64_t Height = 0;
  int Depth = 0;       // samples per pixel
  int MaxVal = 0;      // 1 for PBM
  bool Plain = false;  // P1..P3: samples as decimal text
  TPnmTuple Tuple = TPnmTuple::RGB;
  bool Alpha = false;
  std::string TupleType;  // as written in the file, or the equivalent name for P1..P6
  std::vector<std::string> Comments;
  size_t DataOffset = 0;  // where the samples start

  // Bytes of one row of raw samples (PBM rows are packed bits).
  int64_t RawRowBytes() const;
};

// Parses the header at the start of data. On failure returns false with a sentence in error.
bool ParsePnmHeader(const uint8_t* data, size_t size, TPnmHeader& header, std::string& error);

// Whether data starts like a PNM or PAM file (magic, then white space).
bool LooksLikePnm(const uint8_t* data, size_t size);
