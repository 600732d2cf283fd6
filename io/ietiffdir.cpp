/*
 * Reads and writes TIFF image file directories. IETIFFReadHeader finds the byte order, the BigTIFF
 * flag and the first directory offset, which then configure a TIETIFFIFDReader. ReadIFD or
 * ReadWholeIFD decodes one directory into entries sorted by tag, and the typed readers look a tag
 * up and fetch its value, either from the entry itself or from the stream. Every stream access
 * goes through Available and ReadAt, so it is checked against the stream size taken at
 * construction. IETIFFDirectoryChain follows the next-directory links, and TIETIFFIFDWriter
 * collects little-endian values and writes one classic directory followed by its out-of-line data.
 */
#include "io/ietiffdir.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "io/iebyteorder.h"

// A result of 0 makes DataSize 0, so ReadEntries treats the entry as inline; ReadIFD drops such
// entries, while ReadWholeIFD keeps them.
int IETIFFTypeSize(uint16_t type) {
  switch (type) {
    case ttBYTE:
    case ttASCII:
    case ttSBYTE:
    case ttUNDEFINED:
      return 1;
    case ttSHORT:
    case ttSSHORT:
      return 2;
    case ttLONG:
    case ttSLONG:
    case ttFLOAT:
    case ttIFD:
      return 4;
    case ttRATIONAL:
    case ttSRATIONAL:
    case ttDOUBLE:
    case ttLONG8:
    case ttSLONG8:
    case ttIFD8:
      return 8;
    default:
      return 0;
  }
}

// Saturates instead of wrapping: an 8-byte type with Count 2^62 gives UINT64_MAX. That value is
// larger than any Available result or maxBytes cap, so the entry is dropped or its read is
// refused.
uint64_t TIETIFFEntry::DataSize() const {
  uint64_t sz = static_cast<uint64_t>(IETIFFTypeSize(Type));
  if (sz != 0 && Count > std::numeric_limits<uint64_t>::max() / sz)
    return std::numeric_limits<uint64_t>::max();
  return Count * sz;
}

namespace {

using iebyte::Get16;
using iebyte::Get32;
using iebyte::Get64;

// Reads exactly `count` bytes at absolute position `pos`.
bool ReadExact(TStream& s, int64_t pos, void* buf, int64_t count) {
  if (count == 0) return true;
  // A seek that lands elsewhere, or a short read, counts as failure.
  if (s.Seek(pos, soBeginning) != pos) return false;
  return s.Read(buf, count) == count;
}

}  // namespace

bool IETIFFReadHeader(TStream& stream, int64_t base, TIETIFFHeader& header) {
  int64_t size = stream.Size();
  // Eight bytes is the classic header: byte-order mark, version and a 32-bit first offset.
  if (base < 0 || size - base < 8) return false;
  uint8_t b[16];
  if (!ReadExact(stream, base, b, 8)) return false;
  if (b[0] == 'I' && b[1] == 'I')
    header.LittleEndian = true;
  else if (b[0] == 'M' && b[1] == 'M')
    header.LittleEndian = false;
  else
    return false;
  uint16_t version = Get16(b + 2, header.LittleEndian);
  // Any version other than 43 is taken as classic: writers exist that put other numbers there.
  if (version == 43) {
    // A BigTIFF header is 16 bytes: bytes 4–5 hold the offset size (must be 8), bytes 6–7 must be
    // 0, and the 64-bit first offset starts at byte 8.
    if (size - base < 16 || !ReadExact(stream, base + 8, b + 8, 8)) return false;
    if (Get16(b + 4, header.LittleEndian) != 8 || Get16(b + 6, header.LittleEndian) != 0) return false;
    header.BigTIFF = true;
    header.FirstIFD = Get64(b + 8, header.LittleEndian);
  } else {
    header.BigTIFF = false;
    header.FirstIFD = Get32(b + 4, header.LittleEndian);
  }
  // The offset is measured from base, so with a stream size of 100 and a base of 20, a first
  // offset of 80 or more is rejected.
  if (header.FirstIFD == 0 || header.FirstIFD >= static_cast<uint64_t>(size - base)) return false;
  return true;
}

TIETIFFIFDReader::TIETIFFIFDReader(TStream& stream, int64_t streamBase, bool littleEndian, bool bigTIFF)
    : fStream(stream), fStreamBase(streamBase), fLittleEndian(littleEndian), fBigTIFF(bigTIFF) {
  // The size is read once, so data appended to the stream later is out of reach for this reader.
  fStreamSize = stream.Size();
}

uint16_t TIETIFFIFDReader::Get16(const uint8_t* p) const { return iebyte::Get16(p, fLittleEndian); }
uint32_t TIETIFFIFDReader::Get32(const uint8_t* p) const { return iebyte::Get32(p, fLittleEndian); }
uint64_t TIETIFFIFDReader::Get64(const uint8_t* p) const { return iebyte::Get64(p, fLittleEndian); }

// Bytes from base + offset to the end of the stream. With a size of 1000, a base of 200 and an
// offset of 750, this gives 50. A negative base, or a base at or past the end, gives 0, which
// makes every ReadAt fail.
uint64_t TIETIFFIFDReader::Available(uint64_t offset) const {
  if (fStreamBase < 0 || fStreamSize <= fStreamBase) return 0;
  uint64_t room = static_cast<uint64_t>(fStreamSize - fStreamBase);
  return offset >= room ? 0 : room - offset;
}

bool TIETIFFIFDReader::ReadAt(uint64_t offset, void* buffer, uint64_t count) {
  if (count == 0) return true;
  // Passing this check means offset < room, so converting offset to int64 and adding base stays
  // inside the stream.
  if (Available(offset) < count) return false;
  return ReadExact(fStream, fStreamBase + static_cast<int64_t>(offset), buffer, static_cast<int64_t>(count));
}

bool TIETIFFIFDReader::ReadIFD(uint64_t offset) { return ReadEntries(offset, false); }

bool TIETIFFIFDReader::ReadWholeIFD(uint64_t offset) { return ReadEntries(offset, true); }

// Clears the previous entries, next link and offset first, so a failed read leaves an empty
// directory rather than a stale one. The layout is an entry count (2 or 8 bytes), then entries (12
// or 20 bytes each), then the next link (4 or 8 bytes).
bool TIETIFFIFDReader::ReadEntries(uint64_t offset, bool wholeOnly) {
  fEntries.clear();
  fNextIFD = 0;
  fIFDOffset = offset;
  const int countSize = fBigTIFF ? 8 : 2;
  const int entrySize = fBigTIFF ? 20 : 12;
  const int posSize = DataPosSize();
  uint8_t cb[8];
  if (!ReadAt(offset, cb, countSize)) return false;
  uint64_t n = fBigTIFF ? Get64(cb) : Get16(cb);
  // Counts the whole entries that fit before the end: with 100 classic bytes after the count, room
  // is 8.
  uint64_t room = Available(offset + countSize) / entrySize;
  // A count past the end of the stream comes from a damaged file: keep the entries that are there,
  // and no link to a next directory can be trusted.
  const bool truncated = n > room;
  if (truncated && wholeOnly) return false;
  if (truncated) n = room;
  // A directory with no entries, including one where not even one entry fits, counts as
  // unreadable.
  if (n == 0) return false;
  // n is at most room at this point, so the allocation is bounded by the stream size rather than
  // by the count in the file.
  std::vector<uint8_t> raw(static_cast<size_t>(n * entrySize));
  if (!ReadAt(offset + countSize, raw.data(), raw.size())) return false;
  uint8_t nb[8];
  // If the link cannot be read, fNextIFD stays 0, which ends the chain.
  if (!truncated && ReadAt(offset + countSize + n * entrySize, nb, posSize))
    fNextIFD = fBigTIFF ? Get64(nb) : Get32(nb);
  fEntries.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* p = raw.data() + i * entrySize;
    TIETIFFEntry e;
    e.Tag = Get16(p);
    e.Type = Get16(p + 2);
    e.Count = fBigTIFF ? Get64(p + 4) : Get32(p + 4);
    // The value field sits at byte 8 of a classic entry and at byte 12 of a BigTIFF entry.
    const uint8_t* v = p + (fBigTIFF ? 12 : 8);
    // Copies the full value field (4 or 8 bytes) for every entry, so an out-of-line entry still
    // holds its raw offset bytes.
    std::memcpy(e.Inline, v, posSize);
    if (IETIFFTypeSize(e.Type) == 0 && !wholeOnly) continue;
    uint64_t size = e.DataSize();
    // A classic SHORT with count 2 (4 bytes) is inline; with count 3 (6 bytes) its value field is
    // read as an offset.
    if (size <= static_cast<uint64_t>(posSize)) {
      e.IsInline = true;
    } else {
      e.Offset = fBigTIFF ? Get64(v) : Get32(v);
      if (Available(e.Offset) < size && !wholeOnly) continue;  // points outside the data: unusable
    }
    fEntries.push_back(e);
  }
  // A stable sort keeps file order among equal tags, which is what makes unique keep the first
  // occurrence. Find's binary search needs this order.
  std::stable_sort(fEntries.begin(), fEntries.end(),
                   [](const TIETIFFEntry& a, const TIETIFFEntry& b) { return a.Tag < b.Tag; });
  // A repeated tag keeps its first occurrence.
  fEntries.erase(std::unique(fEntries.begin(), fEntries.end(),
                             [](const TIETIFFEntry& a, const TIETIFFEntry& b) { return a.Tag == b.Tag; }),
                 fEntries.end());
  return true;
}

// The returned pointer refers into fEntries and is valid only until the next ReadIFD or
// ReadWholeIFD.
const TIETIFFEntry* TIETIFFIFDReader::Find(uint16_t tag) const {
  auto it = std::lower_bound(fEntries.begin(), fEntries.end(), tag,
                             [](const TIETIFFEntry& e, uint16_t t) { return e.Tag < t; });
  return (it != fEntries.end() && it->Tag == tag) ? &*it : nullptr;
}

// For inline entries, index < Count together with Count·size ≤ DataPosSize keeps the copy inside
// Inline. Out-of-line values are read at Offset + index·size, and ReadAt checks the bounds.
bool TIETIFFIFDReader::ValueBytes(const TIETIFFEntry& e, uint64_t index, uint8_t* out, int size) {
  if (index >= e.Count) return false;
  if (e.IsInline) {
    std::memcpy(out, e.Inline + index * size, size);
    return true;
  }
  return ReadAt(e.Offset + index * size, out, size);
}

// ok is false for unknown types and for rationals with a zero denominator; callers then use their
// default.
double TIETIFFIFDReader::NumericValue(const TIETIFFEntry& e, const uint8_t* p, bool* ok) const {
  *ok = true;
  switch (e.Type) {
    case ttBYTE:
    case ttUNDEFINED:
    case ttASCII:
      return p[0];
    case ttSBYTE:
      return static_cast<int8_t>(p[0]);
    case ttSHORT:
      return Get16(p);
    case ttSSHORT:
      return static_cast<int16_t>(Get16(p));
    case ttLONG:
    case ttIFD:
      return Get32(p);
    case ttSLONG:
      return static_cast<int32_t>(Get32(p));
    case ttLONG8:
    case ttIFD8:
      return static_cast<double>(Get64(p));
    case ttSLONG8:
      return static_cast<double>(static_cast<int64_t>(Get64(p)));
    case ttRATIONAL: {
      uint32_t n = Get32(p), d = Get32(p + 4);
      if (d == 0) break;
      return static_cast<double>(n) / d;
    }
    case ttSRATIONAL: {
      int32_t n = static_cast<int32_t>(Get32(p)), d = static_cast<int32_t>(Get32(p + 4));
      if (d == 0) break;
      return static_cast<double>(n) / d;
    }
    case ttFLOAT: {
      // The bits are assembled in the file's byte order and then reinterpreted as a float with
      // memcpy.
      uint32_t u = Get32(p);
      float f;
      std::memcpy(&f, &u, 4);
      return f;
    }
    case ttDOUBLE: {
      uint64_t u = Get64(p);
      double d;
      std::memcpy(&d, &u, 8);
      return d;
    }
    default:
      break;
  }
  *ok = false;
  return 0;
}

int64_t TIETIFFIFDReader::ReadInteger(uint16_t tag, int64_t def, uint64_t index) {
  const TIETIFFEntry* e = Find(tag);
  if (!e || e->Type == ttASCII) return def;
  int sz = IETIFFTypeSize(e->Type);
  uint8_t b[8];
  if (!ValueBytes(*e, index, b, sz)) return def;
  // Large unsigned values keep their exact bits instead of going through a double.
  switch (e->Type) {
    case ttLONG8:
    case ttIFD8:
      return static_cast<int64_t>(Get64(b));
    case ttSLONG8:
      return static_cast<int64_t>(Get64(b));
    case ttLONG:
    case ttIFD:
      return Get32(b);
    default:
      break;
  }
  bool ok;
  double v = NumericValue(*e, b, &ok);
  if (!ok || !std::isfinite(v)) return def;
  // The limit sits just under 2^63 (about 9.223e18), so the cast cannot overflow. Conversion
  // truncates toward zero: the rational 7/2 gives 3, and -7/2 gives -3.
  if (v >= 9.2e18 || v <= -9.2e18) return def;
  return static_cast<int64_t>(v);
}

// Integer types are accepted as well and converted exactly as NumericValue does; a NaN or infinite
// FLOAT or DOUBLE gives def.
double TIETIFFIFDReader::ReadRational(uint16_t tag, double def, uint64_t index) {
  const TIETIFFEntry* e = Find(tag);
  if (!e || e->Type == ttASCII) return def;
  int sz = IETIFFTypeSize(e->Type);
  uint8_t b[8];
  if (!ValueBytes(*e, index, b, sz)) return def;
  bool ok;
  double v = NumericValue(*e, b, &ok);
  return ok && std::isfinite(v) ? v : def;
}

// maxCount is checked before any allocation. Rationals, floats and ASCII are refused. Signed
// values are sign-extended and stored as their two's-complement bits: an SSHORT 0xFFFE becomes
// 0xFFFFFFFFFFFFFFFE.
bool TIETIFFIFDReader::ReadArrayIntegers(uint16_t tag, std::vector<uint64_t>& out, uint64_t maxCount) {
  out.clear();
  const TIETIFFEntry* e = Find(tag);
  if (!e || e->Count > maxCount) return false;
  switch (e->Type) {
    case ttBYTE:
    case ttUNDEFINED:
    case ttSHORT:
    case ttLONG:
    case ttIFD:
    case ttLONG8:
    case ttIFD8:
    case ttSBYTE:
    case ttSSHORT:
    case ttSLONG:
    case ttSLONG8:
      break;
    default:
      return false;
  }
  int sz = IETIFFTypeSize(e->Type);
  std::vector<uint8_t> raw;
  if (e->IsInline) {
    // Inline data is at most DataPosSize bytes, so it fits in the Inline buffer.
    raw.assign(e->Inline, e->Inline + e->DataSize());
  } else {
    raw.resize(static_cast<size_t>(e->DataSize()));
    if (!ReadAt(e->Offset, raw.data(), raw.size())) return false;
  }
  out.resize(static_cast<size_t>(e->Count));
  const uint8_t* p = raw.data();
  for (size_t i = 0; i < out.size(); ++i, p += sz) {
    switch (e->Type) {
      case ttBYTE:
      case ttUNDEFINED:
        out[i] = p[0];
        break;
      case ttSBYTE:
        out[i] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(p[0])));
        break;
      case ttSHORT:
        out[i] = Get16(p);
        break;
      case ttSSHORT:
        out[i] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(Get16(p))));
        break;
      case ttLONG:
      case ttIFD:
        out[i] = Get32(p);
        break;
      case ttSLONG:
        out[i] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(Get32(p))));
        break;
      default:
        // Covers LONG8, IFD8 and SLONG8, whose 64 bits are kept unchanged.
        out[i] = Get64(p);
        break;
    }
  }
  return true;
}

std::string TIETIFFIFDReader::ReadString(uint16_t tag) {
  std::vector<uint8_t> raw;
  const TIETIFFEntry* e = Find(tag);
  if (!e || (e->Type != ttASCII && e->Type != ttBYTE && e->Type != ttUNDEFINED)) return std::string();
  // Values over 1 MiB give the same empty string as an absent tag.
  if (!ReadRawData(tag, raw, 1u << 20)) return std::string();
  auto end = std::find(raw.begin(), raw.end(), uint8_t{0});
  return std::string(raw.begin(), end);
}

bool TIETIFFIFDReader::ReadRawData(uint16_t tag, std::vector<uint8_t>& out, uint64_t maxBytes) {
  out.clear();
  const TIETIFFEntry* e = Find(tag);
  if (!e) return false;
  uint64_t size = e->DataSize();
  // Because DataSize saturates, an overflowing count fails here before anything is allocated.
  if (size > maxBytes) return false;
  if (e->IsInline) {
    out.assign(e->Inline, e->Inline + size);
    return true;
  }
  out.resize(static_cast<size_t>(size));
  return ReadAt(e->Offset, out.data(), size);
}

// Follows the same layout rules as ReadEntries but decodes only the entry count and the link. The
// seen set stops at the first repeated offset, so a loop ends the chain.
std::vector<uint64_t> IETIFFDirectoryChain(TStream& stream, int64_t base, const TIETIFFHeader& header,
                                           uint64_t first, size_t maxCount) {
  std::vector<uint64_t> chain;
  std::unordered_set<uint64_t> seen;
  TIETIFFIFDReader r(stream, base, header);
  const int countSize = header.BigTIFF ? 8 : 2;
  const int entrySize = header.BigTIFF ? 20 : 12;
  uint64_t off = first;
  while (off != 0 && chain.size() < maxCount && seen.insert(off).second) {
    uint8_t cb[8];
    if (!r.ReadAt(off, cb, countSize)) break;
    uint64_t n = header.BigTIFF ? r.Get64(cb) : r.Get16(cb);
    // An empty directory, or one without room for a single entry, is not added to the chain.
    if (n == 0 || r.Available(off + countSize) < static_cast<uint64_t>(entrySize)) break;
    chain.push_back(off);
    // A directory longer than the data is read as far as it goes (ReadIFD); it ends the chain.
    if (n > r.Available(off + countSize) / entrySize) break;
    uint8_t nb[8];
    if (!r.ReadAt(off + countSize + n * entrySize, nb, r.DataPosSize())) break;
    off = header.BigTIFF ? r.Get64(nb) : r.Get32(nb);
  }
  return chain;
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {
// Both Put helpers write little-endian, the only byte order the writer produces.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
}  // namespace

// Zero, negative values and NaN give 0/1; values too large for 32 bits are clamped. Otherwise the
// loop multiplies d by 10 until v·d is close to a whole number, d reaches 10^6, or the next step
// would overflow. For 0.75 it stops at d=100 with n=75, and gcd 25 reduces this to 3/4.
void IETIFFDoubleToRational(double v, uint32_t& num, uint32_t& den) {
  if (!(v > 0) || !std::isfinite(v)) {
    num = 0;
    den = 1;
    return;
  }
  if (v >= 4294967295.0) {
    num = 0xFFFFFFFFu;
    den = 1;
    return;
  }
  // The largest power-of-ten denominator that keeps the numerator in range, then reduced.
  uint64_t d = 1;
  while (d < 1000000 && v * (d * 10) < 4294967295.0 &&
         std::fabs(v * d - std::round(v * d)) > 1e-9 * std::max(1.0, v * d))
    d *= 10;
  uint64_t n = static_cast<uint64_t>(std::llround(v * d));
  uint64_t g = std::gcd(n, d);
  if (g == 0) g = 1;
  num = static_cast<uint32_t>(n / g);
  den = static_cast<uint32_t>(d / g);
}

// Converts the magnitude (capped at 2^31−1), halves both parts until each fits in int32, then
// restores the sign: -0.75 gives -3/4.
void IETIFFDoubleToSRational(double v, int32_t& num, int32_t& den) {
  uint32_t n, d;
  IETIFFDoubleToRational(std::min(std::fabs(v), 2147483647.0), n, d);
  while (n > 0x7FFFFFFFu || d > 0x7FFFFFFFu) {
    n >>= 1;
    d >>= 1;
  }
  // Halving can shift a small denominator down to 0; it is reset to 1.
  if (d == 0) d = 1;
  num = v < 0 ? -static_cast<int32_t>(n) : static_cast<int32_t>(n);
  den = static_cast<int32_t>(d);
}

void TIETIFFIFDWriter::Remove(uint16_t tag) {
  fEntries.erase(
      std::remove_if(fEntries.begin(), fEntries.end(), [tag](const Entry& e) { return e.Tag == tag; }),
      fEntries.end());
}

bool TIETIFFIFDWriter::Has(uint16_t tag) const {
  return std::any_of(fEntries.begin(), fEntries.end(), [tag](const Entry& e) { return e.Tag == tag; });
}

// Replacing an existing entry keeps each tag unique; the new entry goes to the end, and Write
// sorts all entries.
void TIETIFFIFDWriter::AddRaw(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> bytes) {
  Remove(tag);
  fEntries.push_back(Entry{tag, type, count, std::move(bytes)});
}

// Counts are stored as uint32, so larger counts are truncated.
void TIETIFFIFDWriter::AddShorts(uint16_t tag, const uint16_t* values, size_t count) {
  std::vector<uint8_t> b;
  b.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) Put16(b, values[i]);
  AddRaw(tag, ttSHORT, static_cast<uint32_t>(count), std::move(b));
}

void TIETIFFIFDWriter::AddLongs(uint16_t tag, const uint32_t* values, size_t count) {
  std::vector<uint8_t> b;
  b.reserve(count * 4);
  for (size_t i = 0; i < count; ++i) Put32(b, values[i]);
  AddRaw(tag, ttLONG, static_cast<uint32_t>(count), std::move(b));
}

void TIETIFFIFDWriter::AddRational(uint16_t tag, double value) {
  uint32_t nd[2];
  IETIFFDoubleToRational(value, nd[0], nd[1]);
  AddRationals(tag, nd, 1);
}

// numDen holds count numerator/denominator pairs, that is 2·count values.
void TIETIFFIFDWriter::AddRationals(uint16_t tag, const uint32_t* numDen, size_t count) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < count * 2; ++i) Put32(b, numDen[i]);
  AddRaw(tag, ttRATIONAL, static_cast<uint32_t>(count), std::move(b));
}

void TIETIFFIFDWriter::AddSRational(uint16_t tag, double value) {
  int32_t n, d;
  IETIFFDoubleToSRational(value, n, d);
  std::vector<uint8_t> b;
  Put32(b, static_cast<uint32_t>(n));
  Put32(b, static_cast<uint32_t>(d));
  AddRaw(tag, ttSRATIONAL, 1, std::move(b));
}

// Stops at the first embedded NUL and adds a single terminator, which the count includes: "abc"
// gives 4 bytes.
void TIETIFFIFDWriter::AddASCII(uint16_t tag, const std::string& text) {
  std::vector<uint8_t> b(text.begin(), std::find(text.begin(), text.end(), '\0'));
  b.push_back(0);
  uint32_t n = static_cast<uint32_t>(b.size());
  AddRaw(tag, ttASCII, n, std::move(b));
}

void TIETIFFIFDWriter::AddBytes(uint16_t tag, uint16_t type, const void* data, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  AddRaw(tag, type, static_cast<uint32_t>(count), std::vector<uint8_t>(p, p + count));
}

// 2 bytes of count, 12 per entry and 4 of link, plus every value over 4 bytes padded to even
// length. Three entries with values of 6, 5 and 2 bytes give 42 + 6 + 6 = 54.
uint64_t TIETIFFIFDWriter::ByteSize() const {
  uint64_t n = 2 + 12 * fEntries.size() + 4;
  for (const Entry& e : fEntries)
    if (e.Bytes.size() > 4) n += e.Bytes.size() + (e.Bytes.size() & 1);
  return n;
}

// Pads the start to an even offset from base. Out-of-line values follow the directory in tag
// order, each padded to even length so the next offset is even too. Offsets are 32-bit, as classic
// TIFF requires.
uint32_t TIETIFFIFDWriter::Write(TStream& stream, int64_t base, uint32_t nextIFD) {
  std::stable_sort(fEntries.begin(), fEntries.end(),
                   [](const Entry& a, const Entry& b) { return a.Tag < b.Tag; });
  int64_t pos = stream.Position();
  if ((pos - base) & 1) {
    uint8_t z = 0;
    stream.WriteBuffer(&z, 1);
    ++pos;
  }
  const uint32_t dirOff = static_cast<uint32_t>(pos - base);
  uint32_t dataOff = dirOff + 2 + 12 * static_cast<uint32_t>(fEntries.size()) + 4;
  std::vector<uint8_t> dir, data;
  Put16(dir, static_cast<uint16_t>(fEntries.size()));
  for (const Entry& e : fEntries) {
    Put16(dir, e.Tag);
    Put16(dir, e.Type);
    Put32(dir, e.Count);
    // Values of up to 4 bytes sit left-aligned in the value field, with the rest zero-filled.
    if (e.Bytes.size() <= 4) {
      uint8_t v[4] = {0, 0, 0, 0};
      std::copy(e.Bytes.begin(), e.Bytes.end(), v);
      dir.insert(dir.end(), v, v + 4);
    } else {
      Put32(dir, dataOff + static_cast<uint32_t>(data.size()));
      data.insert(data.end(), e.Bytes.begin(), e.Bytes.end());
      if (data.size() & 1) data.push_back(0);
    }
  }
  Put32(dir, nextIFD);
  // The directory must be written before the data, because dataOff was computed as the position
  // right after it.
  stream.WriteBuffer(dir.data(), static_cast<int64_t>(dir.size()));
  stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  return dirOff;
}
