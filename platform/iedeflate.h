#pragma once
// Deflate over whole buffers, through libdeflate: several times faster than zlib's streaming
// interface at the same or a better ratio. Where the data is a stream whose size is not known up
// front, zlib's interface stays the tool.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct libdeflate_compressor;
struct libdeflate_decompressor;

// Compresses whole buffers into zlib streams (RFC 1950). Levels are zlib's (0 stored, 1 fastest ..
// 9), and libdeflate's 10 .. 12 (slower, smaller); below 0 means zlib's default, 6.
class TIEDeflater {
 public:
  explicit TIEDeflater(int level);
  ~TIEDeflater();
  TIEDeflater(const TIEDeflater&) = delete;
  TIEDeflater& operator=(const TIEDeflater&) = delete;

  // The zlib stream of data[0..len), appended to out. False only when memory ran out.
  bool CompressZlib(const uint8_t* data, size_t len, std::vector<uint8_t>& out);

 private:
  libdeflate_compressor* fCompressor = nullptr;
};

// Inflates whole buffers. A decompressor keeps its tables between calls, so one per reader serves
// every strip of a page.
class TIEInflater {
 public:
  TIEInflater();
  ~TIEInflater();
  TIEInflater(const TIEInflater&) = delete;
  TIEInflater& operator=(const TIEInflater&) = delete;

  // Inflates the raw Deflate data in[0..inLen) into out[0..outLen). True when the data is a whole,
  // valid stream whose output fits; produced receives the bytes written. False for anything else
  // (damaged, truncated, or longer than outLen), when the caller may want zlib's partial result.
  bool InflateRaw(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen, size_t& produced);

 private:
  libdeflate_decompressor* fDecompressor = nullptr;
};

// The CRC-32 of PNG chunks and gzip members, continued from crc (0 to start). data must not be
// null (libdeflate answers its starting value for a null buffer).
uint32_t IECrc32(uint32_t crc, const void* data, size_t len);
