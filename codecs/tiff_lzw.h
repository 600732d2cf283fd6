#pragma once
// TIFF's LZW: codes of 9 to 12 bits, most significant bit first, Clear 256 and EndOfInformation 257,
// the code width growing one code before the table fills its current width (the "early change"
// every TIFF 6.0 reader expects). Strips written by pre-6.0 programs use the GIF-style variant
// (least significant bit first, no early change); IETIFFLZWIsOldStyle tells them apart.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Decodes one strip piece by piece, so that a large strip never needs a buffer of its own size.
class TIETIFFLZWDecoder {
 public:
  TIETIFFLZWDecoder();
  ~TIETIFFLZWDecoder();
  TIETIFFLZWDecoder(const TIETIFFLZWDecoder&) = delete;
  TIETIFFLZWDecoder& operator=(const TIETIFFLZWDecoder&) = delete;
  // Starts on new data (borrowed; it must outlive the decoding).
  void Reset(const uint8_t* data, size_t len);
  // Writes the next bytes into out[0..outLen); returns how many. Fewer than asked means the strip
  // is over: EndOfInformation, the end of the data, or a code that cannot be valid.
  size_t Decode(uint8_t* out, size_t outLen);

 private:
  struct Entry {
    uint16_t Prefix;
    uint16_t Length;
    uint8_t Suffix;
    uint8_t First;
  };
  std::unique_ptr<Entry[]> fTab;
  const uint8_t* fP = nullptr;
  const uint8_t* fEnd = nullptr;
  uint64_t fBuf = 0;
  int fBits = 0;
  int fWidth = 9;
  int fNext = 258;
  int fPrev = -1;
  bool fDone = false;
  // The tail of a string that did not fit into the caller's buffer.
  uint8_t fPending[4096];
  int fPendingPos = 0, fPendingLen = 0;
};

// Decodes one strip into out[0..outLen). Returns the bytes written.
size_t IETIFFLZWDecode(const uint8_t* data, size_t len, uint8_t* out, size_t outLen);

// True when the strip begins the way the old least-significant-bit-first coder began every strip.
bool IETIFFLZWIsOldStyle(const uint8_t* data, size_t len);

// Appends one coded strip (Clear, codes, EndOfInformation) to out.
void IETIFFLZWEncode(const uint8_t* in, size_t len, std::vector<uint8_t>& out);
