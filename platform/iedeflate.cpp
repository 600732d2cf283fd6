/*
 * Wraps libdeflate compressor and decompressor handles with ownership tied to object lifetime. If
 * allocation fails, a handle stays null and every call then returns false. Compression appends to
 * a caller's vector, and inflation writes into a fixed caller buffer.
 */
#include "platform/iedeflate.h"

#include <libdeflate.h>

#include <algorithm>

// A negative level maps to 6, and levels above 12 are clamped to 12.
TIEDeflater::TIEDeflater(int level)
    : fCompressor(libdeflate_alloc_compressor(level < 0 ? 6 : std::min(level, 12))) {}

TIEDeflater::~TIEDeflater() { libdeflate_free_compressor(fCompressor); }

bool TIEDeflater::CompressZlib(const uint8_t* data, size_t len, std::vector<uint8_t>& out) {
  if (!fCompressor) return false;
  const size_t start = out.size();
  // The vector first grows by the worst-case bound, then shrinks to the bytes actually written, so
  // earlier contents are kept.
  out.resize(start + libdeflate_zlib_compress_bound(fCompressor, len));
  const size_t n = libdeflate_zlib_compress(fCompressor, data, len, out.data() + start, out.size() - start);
  out.resize(start + n);
  return n > 0;  // the bound always fits, so 0 cannot happen for a real compressor
}

TIEInflater::TIEInflater() : fDecompressor(libdeflate_alloc_decompressor()) {}

TIEInflater::~TIEInflater() { libdeflate_free_decompressor(fDecompressor); }

bool TIEInflater::InflateRaw(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen, size_t& produced) {
  // Cleared first, so every failure path reports zero bytes produced.
  produced = 0;
  if (!fDecompressor) return false;
  size_t got = 0;
  if (libdeflate_deflate_decompress(fDecompressor, in, inLen, out, outLen, &got) != LIBDEFLATE_SUCCESS)
    return false;
  produced = got;
  return true;
}

uint32_t IECrc32(uint32_t crc, const void* data, size_t len) { return libdeflate_crc32(crc, data, len); }
