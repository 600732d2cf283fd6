#pragma once
// The TIFF tag directory: reading one image file directory (classic or BigTIFF, either byte order)
// and writing one (classic, little-endian). Format detection, the EXIF parser and the TIFF codec all
// sit on it.
//
// Every offset in a directory is relative to StreamBase, so a TIFF structure embedded in other data
// (the EXIF block of a JPEG or PNG) reads the same as a file. The reader treats its input as hostile:
// every value is bounds-checked against the stream before it is read, and array reads take a cap
// from the caller so that a count in the file alone never decides an allocation.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/iestreams.h"

enum TIETIFFFieldType : uint16_t {
  ttBYTE = 1,
  ttASCII = 2,
  ttSHORT = 3,
  ttLONG = 4,
  ttRATIONAL = 5,
  ttSBYTE = 6,
  ttUNDEFINED = 7,
  ttSSHORT = 8,
  ttSLONG = 9,
  ttSRATIONAL = 10,
  ttFLOAT = 11,
  ttDOUBLE = 12,
  ttIFD = 13,
  ttLONG8 = 16,
  ttSLONG8 = 17,
  ttIFD8 = 18,
};
// Bytes per value of a field type; 0 for types this reader does not know.
int IETIFFTypeSize(uint16_t type);

struct TIETIFFHeader {
  bool LittleEndian = true;
  bool BigTIFF = false;
  uint64_t FirstIFD = 0;  // relative to the header's position
};
// Parses the header at `base`. False for a bad byte-order mark, a BigTIFF header whose offset size is
// not 8, a first-directory offset of 0 or one that lies outside the stream.
bool IETIFFReadHeader(TStream& stream, int64_t base, TIETIFFHeader& header);

struct TIETIFFEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint64_t Count = 0;
  uint64_t Offset = 0;     // of the value bytes, relative to StreamBase
  uint8_t Inline[8] = {};  // the entry's value field as stored (the value itself when IsInline)
  bool IsInline = false;
  // Byte size of the value, or UINT64_MAX when it overflows.
  uint64_t DataSize() const;
};

class TIETIFFIFDReader {
 public:
  TIETIFFIFDReader(TStream& stream, int64_t streamBase, bool littleEndian, bool bigTIFF);
  TIETIFFIFDReader(TStream& stream, int64_t streamBase, const TIETIFFHeader& header)
      : TIETIFFIFDReader(stream, streamBase, header.LittleEndian, header.BigTIFF) {}

  // Reads the directory at `offset` (relative to StreamBase). False when it cannot be read; the
  // entries whose values point outside the stream are dropped.
  bool ReadIFD(uint64_t offset);
  // Reads the directory as it stands, for telling formats apart by which tags are there: false when
  // its entry count runs past the stream, and entries of unknown types or with values outside the
  // stream are kept.
  bool ReadWholeIFD(uint64_t offset);
  uint64_t NextIFD() const { return fNextIFD; }
  uint64_t IFDOffset() const { return fIFDOffset; }

  const TIETIFFEntry* Find(uint16_t tag) const;
  bool HasTag(uint16_t tag) const { return Find(tag) != nullptr; }
  // Value `index` of a numeric tag as an integer (rationals truncated); `def` when absent, of a
  // non-numeric type, or when the index is past the count.
  int64_t ReadInteger(uint16_t tag, int64_t def, uint64_t index = 0);
  // Value `index` of a numeric tag as a double; rationals divide (a zero denominator gives `def`).
  double ReadRational(uint16_t tag, double def, uint64_t index = 0);
  // All values of a numeric tag; false when absent, not numeric, or longer than maxCount.
  bool ReadArrayIntegers(uint16_t tag, std::vector<uint64_t>& out, uint64_t maxCount);
  // An ASCII (or byte) tag up to its first NUL; empty when absent.
  std::string ReadString(uint16_t tag);
  // The value bytes as stored (file byte order); false when absent or longer than maxBytes.
  bool ReadRawData(uint16_t tag, std::vector<uint8_t>& out, uint64_t maxBytes = 64u << 20);

  const std::vector<TIETIFFEntry>& Entries() const { return fEntries; }
  TStream& Stream() { return fStream; }
  int64_t StreamBase() const { return fStreamBase; }
  int64_t StreamSize() const { return fStreamSize; }
  bool LittleEndian() const { return fLittleEndian; }
  bool IsBigTIFF() const { return fBigTIFF; }
  int DataPosSize() const { return fBigTIFF ? 8 : 4; }

  // Reads `count` bytes at `offset` (relative to StreamBase); false when they are not all there.
  bool ReadAt(uint64_t offset, void* buffer, uint64_t count);
  // Bytes available at `offset` (relative to StreamBase), 0 when it lies outside.
  uint64_t Available(uint64_t offset) const;

  uint16_t Get16(const uint8_t* p) const;
  uint32_t Get32(const uint8_t* p) const;
  uint64_t Get64(const uint8_t* p) const;

 private:
  bool ReadEntries(uint64_t offset, bool wholeOnly);
  bool ValueBytes(const TIETIFFEntry& e, uint64_t index, uint8_t* out, int size);
  double NumericValue(const TIETIFFEntry& e, const uint8_t* p, bool* ok) const;

  TStream& fStream;
  int64_t fStreamBase;
  int64_t fStreamSize;
  bool fLittleEndian;
  bool fBigTIFF;
  uint64_t fIFDOffset = 0;
  uint64_t fNextIFD = 0;
  std::vector<TIETIFFEntry> fEntries;  // sorted by tag for lookup
};

// Offsets of the directory chain starting at `first`, stopping at a 0 link, a loop, an unreadable
// directory or `maxCount` directories.
std::vector<uint64_t> IETIFFDirectoryChain(TStream& stream, int64_t base, const TIETIFFHeader& header,
                                           uint64_t first, size_t maxCount = 65536);

// Builds one classic little-endian directory. Values are appended as typed arrays; Write puts the
// entries, sorted by tag, at the current stream position (word-aligned) followed by the values that
// do not fit into an entry, and returns the directory's offset relative to `base`.
class TIETIFFIFDWriter {
 public:
  void AddShort(uint16_t tag, uint16_t value) { AddShorts(tag, &value, 1); }
  void AddShorts(uint16_t tag, const uint16_t* values, size_t count);
  void AddLong(uint16_t tag, uint32_t value) { AddLongs(tag, &value, 1); }
  void AddLongs(uint16_t tag, const uint32_t* values, size_t count);
  void AddRational(uint16_t tag, double value);
  void AddRationals(uint16_t tag, const uint32_t* numDen, size_t count);  // pairs
  void AddSRational(uint16_t tag, double value);
  void AddASCII(uint16_t tag, const std::string& text);
  void AddBytes(uint16_t tag, uint16_t type, const void* data, size_t count);  // BYTE/UNDEFINED
  // Value bytes already in little-endian order.
  void AddRaw(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> bytes);
  void Remove(uint16_t tag);
  bool Has(uint16_t tag) const;
  bool Empty() const { return fEntries.empty(); }

  // Writes the directory with a next-directory link of `nextIFD`. The stream must be seekable.
  uint32_t Write(TStream& stream, int64_t base, uint32_t nextIFD = 0);
  // Size in bytes Write would produce (directory plus out-of-line values), without alignment.
  uint64_t ByteSize() const;

 private:
  struct Entry {
    uint16_t Tag;
    uint16_t Type;
    uint32_t Count;
    std::vector<uint8_t> Bytes;  // little-endian value bytes
  };
  std::vector<Entry> fEntries;
};

// Splits a double into a rational numerator/denominator pair for RATIONAL tags.
void IETIFFDoubleToRational(double v, uint32_t& num, uint32_t& den);
void IETIFFDoubleToSRational(double v, int32_t& num, int32_t& den);
