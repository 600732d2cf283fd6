#include "codecs/tiff/ccitt.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------------------------
// Code tables, as the bit strings the recommendation prints; the decode and encode tables are
// derived from them once.

struct CodeText {
  int Run;
  const char* Bits;
};

const CodeText kWhiteTerm[64] = {
    {0, "00110101"},  {1, "000111"},    {2, "0111"},      {3, "1000"},      {4, "1011"},
    {5, "1100"},      {6, "1110"},      {7, "1111"},      {8, "10011"},     {9, "10100"},
    {10, "00111"},    {11, "01000"},    {12, "001000"},   {13, "000011"},   {14, "110100"},
    {15, "110101"},   {16, "101010"},   {17, "101011"},   {18, "0100111"},  {19, "0001100"},
    {20, "0001000"},  {21, "0010111"},  {22, "0000011"},  {23, "0000100"},  {24, "0101000"},
    {25, "0101011"},  {26, "0010011"},  {27, "0100100"},  {28, "0011000"},  {29, "00000010"},
    {30, "00000011"}, {31, "00011010"}, {32, "00011011"}, {33, "00010010"}, {34, "00010011"},
    {35, "00010100"}, {36, "00010101"}, {37, "00010110"}, {38, "00010111"}, {39, "00101000"},
    {40, "00101001"}, {41, "00101010"}, {42, "00101011"}, {43, "00101100"}, {44, "00101101"},
    {45, "00000100"}, {46, "00000101"}, {47, "00001010"}, {48, "00001011"}, {49, "01010010"},
    {50, "01010011"}, {51, "01010100"}, {52, "01010101"}, {53, "00100100"}, {54, "00100101"},
    {55, "01011000"}, {56, "01011001"}, {57, "01011010"}, {58, "01011011"}, {59, "01001010"},
    {60, "01001011"}, {61, "00110010"}, {62, "00110011"}, {63, "00110100"},
};
const CodeText kWhiteMakeup[27] = {
    {64, "11011"},       {128, "10010"},      {192, "010111"},     {256, "0110111"},    {320, "00110110"},
    {384, "00110111"},   {448, "01100100"},   {512, "01100101"},   {576, "01101000"},   {640, "01100111"},
    {704, "011001100"},  {768, "011001101"},  {832, "011010010"},  {896, "011010011"},  {960, "011010100"},
    {1024, "011010101"}, {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"},
    {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"},
    {1664, "011000"},    {1728, "010011011"},
};
const CodeText kBlackTerm[64] = {
    {0, "0000110111"},
    {1, "010"},
    {2, "11"},
    {3, "10"},
    {4, "011"},
    {5, "0011"},
    {6, "0010"},
    {7, "00011"},
    {8, "000101"},
    {9, "000100"},
    {10, "0000100"},
    {11, "0000101"},
    {12, "0000111"},
    {13, "00000100"},
    {14, "00000111"},
    {15, "000011000"},
    {16, "0000010111"},
    {17, "0000011000"},
    {18, "0000001000"},
    {19, "00001100111"},
    {20, "00001101000"},
    {21, "00001101100"},
    {22, "00000110111"},
    {23, "00000101000"},
    {24, "00000010111"},
    {25, "00000011000"},
    {26, "000011001010"},
    {27, "000011001011"},
    {28, "000011001100"},
    {29, "000011001101"},
    {30, "000001101000"},
    {31, "000001101001"},
    {32, "000001101010"},
    {33, "000001101011"},
    {34, "000011010010"},
    {35, "000011010011"},
    {36, "000011010100"},
    {37, "000011010101"},
    {38, "000011010110"},
    {39, "000011010111"},
    {40, "000001101100"},
    {41, "000001101101"},
    {42, "000011011010"},
    {43, "000011011011"},
    {44, "000001010100"},
    {45, "000001010101"},
    {46, "000001010110"},
    {47, "000001010111"},
    {48, "000001100100"},
    {49, "000001100101"},
    {50, "000001010010"},
    {51, "000001010011"},
    {52, "000000100100"},
    {53, "000000110111"},
    {54, "000000111000"},
    {55, "000000100111"},
    {56, "000000101000"},
    {57, "000001011000"},
    {58, "000001011001"},
    {59, "000000101011"},
    {60, "000000101100"},
    {61, "000001011010"},
    {62, "000001100110"},
    {63, "000001100111"},
};
const CodeText kBlackMakeup[27] = {
    {64, "0000001111"},      {128, "000011001000"},   {192, "000011001001"},   {256, "000001011011"},
    {320, "000000110011"},   {384, "000000110100"},   {448, "000000110101"},   {512, "0000001101100"},
    {576, "0000001101101"},  {640, "0000001001010"},  {704, "0000001001011"},  {768, "0000001001100"},
    {832, "0000001001101"},  {896, "0000001110010"},  {960, "0000001110011"},  {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};
// Shared by both colours.
const CodeText kExtMakeup[13] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

struct Code {
  uint16_t Bits = 0;
  uint8_t Len = 0;
};

Code Parse(const char* s) {
  Code c;
  for (; *s; ++s) {
    c.Bits = static_cast<uint16_t>((c.Bits << 1) | (*s == '1'));
    ++c.Len;
  }
  return c;
}

// Two-dimensional mode codes.
enum Mode : uint8_t { mInvalid, mPass, mHoriz, mV0, mVR1, mVR2, mVR3, mVL1, mVL2, mVL3, mExt, mEOL };

constexpr int kLookBits = 13;  // longest run code (black makeup) is 13 bits
enum Kind : uint8_t { kInvalid = 0, kTerm = 1, kMakeup = 2, kEOL = 3 };

struct Tables {
  // Decode: indexed by the next 13 bits; run (16 bits) | len << 16 | kind << 24.
  std::array<uint32_t, 1 << kLookBits> White{}, Black{};
  // Decode of 2-D modes: indexed by the next 7 bits (the longest mode code); mode | len << 8.
  std::array<uint16_t, 128> Modes{};
  // Encode.
  Code WTerm[64], BTerm[64], WMake[41], BMake[41];  // makeup index = run / 64 (1..40)

  Tables() {
    auto fill = [](std::array<uint32_t, 1 << kLookBits>& t, const CodeText& ct, Kind k) {
      Code c = Parse(ct.Bits);
      uint32_t base = uint32_t(c.Bits) << (kLookBits - c.Len);
      uint32_t n = 1u << (kLookBits - c.Len);
      for (uint32_t i = 0; i < n; ++i)
        t[base + i] = uint32_t(ct.Run) | (uint32_t(c.Len) << 16) | (uint32_t(k) << 24);
    };
    for (const CodeText& ct : kWhiteTerm) fill(White, ct, kTerm), WTerm[ct.Run] = Parse(ct.Bits);
    for (const CodeText& ct : kWhiteMakeup) fill(White, ct, kMakeup), WMake[ct.Run / 64] = Parse(ct.Bits);
    for (const CodeText& ct : kBlackTerm) fill(Black, ct, kTerm), BTerm[ct.Run] = Parse(ct.Bits);
    for (const CodeText& ct : kBlackMakeup) fill(Black, ct, kMakeup), BMake[ct.Run / 64] = Parse(ct.Bits);
    for (const CodeText& ct : kExtMakeup) {
      fill(White, ct, kMakeup);
      fill(Black, ct, kMakeup);
      WMake[ct.Run / 64] = BMake[ct.Run / 64] = Parse(ct.Bits);
    }
    // Twelve bits 000000000001: an EOL (the 13th bit is whatever follows).
    const CodeText eol{0, "000000000001"};
    fill(White, eol, kEOL);
    fill(Black, eol, kEOL);

    auto mode = [this](const char* bits, Mode m) {
      Code c = Parse(bits);
      uint32_t base = uint32_t(c.Bits) << (7 - c.Len);
      for (uint32_t i = 0; i < (1u << (7 - c.Len)); ++i) Modes[base + i] = uint16_t(m | (c.Len << 8));
    };
    mode("0001", mPass);
    mode("001", mHoriz);
    mode("1", mV0);
    mode("011", mVR1);
    mode("000011", mVR2);
    mode("0000011", mVR3);
    mode("010", mVL1);
    mode("000010", mVL2);
    mode("0000010", mVL3);
    mode("0000001", mExt);
    // Seven zero bits: the start of an EOL (or garbage); handled by the caller.
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

// ---------------------------------------------------------------------------------------------
// Bit reader over a bounded buffer; past the end it delivers zero bits and counts them.

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t len) : fP(data), fEnd(data + len), fRemaining(int64_t(len) * 8) {
    Refill();
  }
  uint32_t Peek(int n) {
    if (fBits < n) Refill();
    return static_cast<uint32_t>(fBuf >> (64 - n));
  }
  void Skip(int n) {
    if (fBits < n) Refill();
    fBuf <<= n;
    fBits -= n;
    fRemaining -= n;
  }
  // True once more bits were consumed than the data holds.
  bool Overrun() const { return fRemaining < 0; }
  bool AtEnd() const { return fRemaining <= 0; }
  int64_t Remaining() const { return fRemaining; }
  void AlignToByte() {
    int64_t consumed = fTotal - fRemaining;
    int r = static_cast<int>(consumed & 7);
    if (r) Skip(8 - r);
  }

 private:
  void Refill() {
    while (fBits <= 56) {
      uint64_t b = 0;
      if (fP < fEnd) b = *fP++;
      fBuf |= b << (56 - fBits);
      fBits += 8;
    }
  }
  const uint8_t* fP;
  const uint8_t* fEnd;
  uint64_t fBuf = 0;
  int fBits = 0;
  int64_t fRemaining;
  int64_t fTotal = fRemaining;
};

// Reads one run (makeup codes and a terminating code) of the given colour. -1 on a bad code, -2 on
// an EOL where a run was expected.
int ReadRun(BitReader& br, bool black) {
  const auto& tab = black ? T().Black : T().White;
  int run = 0;
  for (;;) {
    uint32_t e = tab[br.Peek(kLookBits)];
    Kind k = static_cast<Kind>(e >> 24);
    if (k == kInvalid) return -1;
    if (k == kEOL) return -2;
    br.Skip(static_cast<int>((e >> 16) & 0xFF));
    run += static_cast<int>(e & 0xFFFF);
    if (k == kTerm) return run;
    if (run > (1 << 24)) return -1;  // endless makeup codes are garbage
    if (br.Overrun()) return -1;
  }
}

// Sets the bits [from, to) of a row to 1.
inline void SetBits(uint8_t* row, int from, int to) {
  if (from >= to) return;
  int fb = from >> 3, tb = (to - 1) >> 3;
  uint8_t lm = static_cast<uint8_t>(0xFF >> (from & 7));
  uint8_t rm = static_cast<uint8_t>(0xFF << (7 - ((to - 1) & 7)));
  if (fb == tb) {
    row[fb] |= lm & rm;
    return;
  }
  row[fb] |= lm;
  if (tb > fb + 1) std::memset(row + fb + 1, 0xFF, static_cast<size_t>(tb - fb - 1));
  row[tb] |= rm;
}

// Writes a row from its changing elements (black runs are [c0,c1), [c2,c3), ...).
void PaintRow(uint8_t* row, size_t rowBytes, int width, const int* ch, int n) {
  std::memset(row, 0, rowBytes);
  for (int i = 0; i + 1 < n; i += 2) {
    int a = std::min(ch[i], width), b = std::min(ch[i + 1], width);
    SetBits(row, a, b);
  }
  if (n & 1) SetBits(row, std::min(ch[n - 1], width), width);
}

// Skips an EOL at the current position if one is there: 11 or more zero bits and a one. Fill bits
// before an EOL are zeros too, so they go with it. Nothing is consumed when there is no EOL.
bool SkipEOL(BitReader& br) {
  if (br.Peek(12) > 1) return false;
  while (br.Peek(1) == 0) {
    if (br.AtEnd()) return false;
    br.Skip(1);
  }
  br.Skip(1);
  return true;
}

// Scans forward to just past the next EOL; false when the data ends first.
bool FindNextEOL(BitReader& br) {
  int zeros = 0;
  while (!br.AtEnd()) {
    uint32_t b = br.Peek(1);
    br.Skip(1);
    if (b == 0) {
      ++zeros;
    } else {
      if (zeros >= 11) return true;
      zeros = 0;
    }
  }
  return false;
}

class LineDecoder {
 public:
  explicit LineDecoder(int width) : fWidth(width) {
    size_t cap = static_cast<size_t>(width) * 2 + 16;
    fRef.assign(cap, width);
    fCur.assign(cap, width);
    fMax = static_cast<int>(cap) - 8;
    ResetReference();
  }
  void ResetReference() {
    fRefN = 0;
    SealRef();
  }
  const int* Changes() const { return fCur.data(); }
  int Count() const { return fCurN; }
  // The row just decoded becomes the reference for the next one.
  void Promote() {
    std::swap(fRef, fCur);
    fRefN = fCurN;
    SealRef();
  }

  // One row of 1-D codes. False on bad data (the changes found so far are kept).
  bool Decode1D(BitReader& br) {
    fCurN = 0;
    int pos = 0;
    bool black = false;
    while (pos < fWidth) {
      int run = ReadRun(br, black);
      if (run < 0 || br.Overrun()) return false;
      pos = std::min(pos + run, fWidth);
      if (!Push(pos)) return false;
      black = !black;
    }
    return true;
  }

  // One row of 2-D codes against the reference row.
  bool Decode2D(BitReader& br) {
    fCurN = 0;
    int a0 = -1;
    bool black = false;
    int k = 0;  // index into the reference changes
    const int* r = fRef.data();
    while (a0 < fWidth) {
      // b1: the first reference change right of a0 whose colour is opposite to the current one.
      k = std::max(k - 2, 0);
      while (r[k] <= a0 && k < fRefN) ++k;
      if ((k & 1) != static_cast<int>(black)) ++k;
      int b1 = r[k], b2 = r[k + 1];
      uint16_t m = T().Modes[br.Peek(7)];
      Mode mode = static_cast<Mode>(m & 0xFF);
      if (mode == mInvalid || mode == mExt) return false;
      br.Skip(m >> 8);
      if (br.Overrun()) return false;
      switch (mode) {
        case mPass:
          a0 = b2;
          break;
        case mHoriz: {
          int start = std::max(a0, 0);
          int r1 = ReadRun(br, black);
          if (r1 < 0) return false;
          int r2 = ReadRun(br, !black);
          if (r2 < 0 || br.Overrun()) return false;
          int a1 = std::min(start + r1, fWidth), a2 = std::min(a1 + r2, fWidth);
          if (!Push(a1) || !Push(a2)) return false;
          a0 = a2;
          break;
        }
        default: {
          int d = 0;
          switch (mode) {
            case mVR1:
              d = 1;
              break;
            case mVR2:
              d = 2;
              break;
            case mVR3:
              d = 3;
              break;
            case mVL1:
              d = -1;
              break;
            case mVL2:
              d = -2;
              break;
            case mVL3:
              d = -3;
              break;
            default:
              break;
          }
          int a1 = std::min(b1 + d, fWidth);
          if (a1 < std::max(a0, 0)) return false;
          if (!Push(a1)) return false;
          a0 = a1;
          black = !black;
          break;
        }
      }
    }
    return true;
  }

  void Paint(uint8_t* row, size_t rowBytes) const { PaintRow(row, rowBytes, fWidth, fCur.data(), fCurN); }

 private:
  bool Push(int pos) {
    if (fCurN >= fMax) return false;
    fCur[static_cast<size_t>(fCurN++)] = pos;
    return true;
  }
  void SealRef() {
    // Sentinels past the last change so that b1 and b2 are always defined.
    for (int i = 0; i < 4; ++i) fRef[static_cast<size_t>(fRefN + i)] = fWidth;
  }

  int fWidth;
  std::vector<int> fRef, fCur;
  int fRefN = 0, fCurN = 0, fMax = 0;
};

}  // namespace

const uint8_t kIEBitReverseTable[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R6
#undef R4
#undef R2
};

void IEReverseBits(uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) data[i] = kIEBitReverseTable[data[i]];
}

int IECCITTDecode(const uint8_t* data, size_t len, const TIECCITTParams& params, int width, int maxRows,
                  uint8_t* out, size_t rowBytes) {
  if (width <= 0 || maxRows <= 0 || (static_cast<size_t>(width) + 7) / 8 > rowBytes) return 0;
  BitReader br(data, len);
  LineDecoder ld(width);
  int rows = 0;
  // Group 3 fill bits pad before the EOL, which the EOL search swallows; only the other schemes start
  // rows on byte boundaries.
  const bool align = params.Scheme == TIECCITTScheme::ModifiedHuffman ||
                     (params.Scheme == TIECCITTScheme::T6 && params.ByteAlign);
  while (rows < maxRows && !br.AtEnd()) {
    uint8_t* row = out + static_cast<size_t>(rows) * rowBytes;
    bool ok;
    if (align) br.AlignToByte();
    switch (params.Scheme) {
      case TIECCITTScheme::ModifiedHuffman:
        ok = ld.Decode1D(br);
        break;
      case TIECCITTScheme::T4: {
        // Writers differ on whether the first row has an EOL, so it is optional here.
        SkipEOL(br);
        if (br.AtEnd()) return rows;
        bool oneD = true;
        if (params.TwoD) {
          oneD = br.Peek(1) != 0;
          br.Skip(1);
        }
        // An EOL straight after an EOL is the return-to-control sequence that ends the page.
        if (br.Peek(12) == 1) return rows;
        ok = oneD ? ld.Decode1D(br) : ld.Decode2D(br);
        break;
      }
      case TIECCITTScheme::T6:
      default:
        if (br.Peek(24) == 0x001001) return rows;  // EOFB
        ok = ld.Decode2D(br);
        break;
    }
    ld.Paint(row, rowBytes);
    ld.Promote();
    ++rows;
    if (!ok) {
      // Group 3 rows resynchronise at the next EOL; the other schemes have nothing to hold on to.
      if (params.Scheme != TIECCITTScheme::T4 || !FindNextEOL(br)) return rows;
      // The EOL was consumed; the next row begins right here. A following 2-D row refers to the
      // damaged one, as any decoder would.
    }
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Encoder

namespace {

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : fOut(out) {}
  void Put(uint32_t bits, int len) {
    fAcc = (fAcc << len) | (bits & ((1u << len) - 1));
    fN += len;
    while (fN >= 8) {
      fN -= 8;
      fOut.push_back(static_cast<uint8_t>(fAcc >> fN));
    }
  }
  void Put(Code c) { Put(c.Bits, c.Len); }
  int PendingBits() const { return fN; }
  void Align() {
    if (fN) Put(0, 8 - fN);
  }

 private:
  std::vector<uint8_t>& fOut;
  uint64_t fAcc = 0;
  int fN = 0;
};

void PutRun(BitWriter& bw, int run, bool black) {
  const Tables& t = T();
  const Code* term = black ? t.BTerm : t.WTerm;
  const Code* make = black ? t.BMake : t.WMake;
  while (run >= 2560 + 64) {
    bw.Put(make[40]);
    run -= 2560;
  }
  if (run >= 64) {
    bw.Put(make[run / 64]);
    run %= 64;
  }
  bw.Put(term[run]);
}

// First position >= pos whose pixel differs from `black`; width when none.
int NextChange(const uint8_t* row, int width, int pos, bool black) {
  const uint8_t xm = black ? 0xFF : 0x00;
  while (pos < width) {
    int byte = pos >> 3;
    uint8_t v = static_cast<uint8_t>((row[byte] ^ xm) & (0xFF >> (pos & 7)));
    if (v) return std::min((byte << 3) + (__builtin_clz(v) - 24), width);
    pos = (byte + 1) << 3;
    // Whole bytes of the same colour.
    while (pos + 8 <= width && row[pos >> 3] == xm) pos += 8;
  }
  return width;
}

// Changing elements of a row, with sentinels.
int RowChanges(const uint8_t* row, int width, std::vector<int>& ch) {
  int n = 0;
  int pos = 0;
  bool black = false;
  for (;;) {
    pos = NextChange(row, width, pos, black);
    if (pos >= width) break;
    ch[static_cast<size_t>(n++)] = pos;
    black = !black;
  }
  for (int i = 0; i < 4; ++i) ch[static_cast<size_t>(n + i)] = width;
  return n;
}

void Encode1D(BitWriter& bw, const int* ch, int n, int width) {
  int pos = 0;
  bool black = false;
  for (int i = 0; i <= n; ++i) {
    int next = i < n ? ch[i] : width;
    PutRun(bw, next - pos, black);
    pos = next;
    black = !black;
    if (pos >= width) break;
  }
}

void Encode2D(BitWriter& bw, const int* cur, int n, const int* ref, int refN, int width) {
  int a0 = -1;
  bool black = false;
  int ia = 0;  // index of a1 in cur
  int k = 0;
  while (a0 < width) {
    while (ia < n && cur[ia] <= a0) ++ia;
    int a1 = ia < n ? cur[ia] : width;
    int a2 = ia + 1 < n ? cur[ia + 1] : width;
    k = std::max(k - 2, 0);
    while (ref[k] <= a0 && k < refN) ++k;
    if ((k & 1) != static_cast<int>(black)) ++k;
    int b1 = ref[k], b2 = ref[k + 1];
    if (b2 < a1) {
      bw.Put(1, 4);  // pass
      a0 = b2;
    } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
      static const Code kV[7] = {{2, 7}, {2, 6}, {2, 3}, {1, 1}, {3, 3}, {3, 6}, {3, 7}};
      bw.Put(kV[a1 - b1 + 3]);
      a0 = a1;
      black = !black;
    } else {
      bw.Put(1, 3);  // horizontal
      int start = std::max(a0, 0);
      PutRun(bw, a1 - start, black);
      PutRun(bw, a2 - a1, !black);
      a0 = a2;
    }
  }
}

}  // namespace

void IECCITTEncode(const uint8_t* in, size_t rowBytes, int width, int rows, const TIECCITTParams& params,
                   std::vector<uint8_t>& out) {
  if (width <= 0 || rows <= 0) return;
  BitWriter bw(out);
  std::vector<int> cur(static_cast<size_t>(width) + 8), ref(static_cast<size_t>(width) + 8, width);
  int refN = 0;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* row = in + static_cast<size_t>(y) * rowBytes;
    int n = RowChanges(row, width, cur);
    switch (params.Scheme) {
      case TIECCITTScheme::ModifiedHuffman:
        Encode1D(bw, cur.data(), n, width);
        bw.Align();
        break;
      case TIECCITTScheme::T4:
        // With fill bits, zeros go before the EOL so that it ends on a byte boundary.
        if (params.ByteAlign) bw.Put(0, (8 - (bw.PendingBits() + 12) % 8) % 8);
        bw.Put(1, 12);
        if (params.TwoD) {
          bool oneD = (y % 4) == 0;
          bw.Put(oneD ? 1 : 0, 1);
          if (oneD)
            Encode1D(bw, cur.data(), n, width);
          else
            Encode2D(bw, cur.data(), n, ref.data(), refN, width);
        } else {
          Encode1D(bw, cur.data(), n, width);
        }
        break;
      case TIECCITTScheme::T6:
        Encode2D(bw, cur.data(), n, ref.data(), refN, width);
        if (params.ByteAlign) bw.Align();
        break;
    }
    std::swap(cur, ref);
    refN = n;
  }
  if (params.Scheme == TIECCITTScheme::T6) {
    bw.Put(1, 12);
    bw.Put(1, 12);
  }
  bw.Align();
}
