// The TIFF directory reader: the header, the chain of directories, and every way of reading a value
// (integers, rationals, arrays, strings, raw bytes) on every entry found.
#include <vector>

#include "fuzz_common.h"
#include "io/ietiffdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream in(data, static_cast<int64_t>(size));
  TIETIFFHeader header;
  if (!IETIFFReadHeader(in, 0, header)) return 0;
  std::vector<uint64_t> chain = IETIFFDirectoryChain(in, 0, header, header.FirstIFD, 64);
  for (uint64_t offset : chain) {
    TIETIFFIFDReader reader(in, 0, header);
    if (!reader.ReadIFD(offset)) continue;
    std::vector<TIETIFFEntry> entries = reader.Entries();
    for (const TIETIFFEntry& e : entries) {
      reader.ReadInteger(e.Tag, 0);
      reader.ReadInteger(e.Tag, 0, e.Count ? e.Count - 1 : 0);
      reader.ReadRational(e.Tag, 0.0);
      std::vector<uint64_t> values;
      reader.ReadArrayIntegers(e.Tag, values, 1 << 16);
      reader.ReadString(e.Tag);
      std::vector<uint8_t> raw;
      reader.ReadRawData(e.Tag, raw, 1 << 20);
    }
  }
  return 0;
}
