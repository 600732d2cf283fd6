// The PNG metadata pre-scan: walks the chunk sequence before libpng reads the stream and takes out
// what libpng does not hand over the way we keep it: EXIF (eXIf and raw-profile texts), XMP, the
// ICC profile (iCCP) and every other text as "keyword=text" in PNG_Chunks.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/exif/exif.h"
#include "codecs/png/libpng_engine.h"
#include "codecs/png/png_codec.h"

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// A text or profile that inflates beyond this is not metadata any program wrote on purpose.
constexpr size_t kMaxInflated = size_t(64) << 20;

uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool Inflate(const uint8_t* data, size_t len, std::string& out) {
  out.clear();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(len);
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > kMaxInflated) break;
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // input ended early
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END || !out.empty();
}

// A raw-profile text (ImageMagick's form): blank line, profile name, length, then hexadecimal
// digits over several lines.
bool DecodeRawProfile(const std::string& text, std::vector<uint8_t>& out) {
  size_t p = 0;
  auto skipLine = [&] {
    p = text.find('\n', p);
    if (p == std::string::npos) return false;
    ++p;
    return true;
  };
  while (p < text.size() && (text[p] == '\n' || text[p] == '\r')) ++p;  // the blank line
  if (!skipLine()) return false;                                        // the profile name
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  size_t length = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    length = length * 10 + static_cast<size_t>(text[p++] - '0');
    if (length > text.size()) return false;  // two digits per byte must fit in the text
  }
  out.clear();
  out.reserve(length);
  int hi = -1;
  for (; p < text.size() && out.size() < length; ++p) {
    const char c = text[p];
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return !out.empty();
}

void ParseExif(const uint8_t* data, size_t len, TIOParams& params) {
  if (len >= 6 && std::memcmp(data, "Exif", 4) == 0) {
    data += 6;
    len -= 6;
  }
  if (len > 0 && IEParseExifBlock(data, len, params)) params.SetEXIF_HasEXIFData(true);
}

// One text chunk: keyword and text (decompressed, as stored: Latin-1 for tEXt and zTXt, UTF-8 for
// iTXt). False when the chunk is malformed.
bool ReadTextChunk(const char* type, const std::vector<uint8_t>& d, std::string& key, std::string& text,
                   bool& utf8) {
  if (d.empty()) return false;  // no keyword; and memchr must not be handed an empty vector's null data
  const auto* zero = static_cast<const uint8_t*>(std::memchr(d.data(), 0, d.size()));
  if (!zero) return false;
  key.assign(reinterpret_cast<const char*>(d.data()), static_cast<size_t>(zero - d.data()));
  size_t p = static_cast<size_t>(zero - d.data()) + 1;
  utf8 = false;
  if (std::strcmp(type, "tEXt") == 0) {
    text.assign(reinterpret_cast<const char*>(d.data()) + p, d.size() - p);
    return true;
  }
  if (std::strcmp(type, "zTXt") == 0) {
    while (p < d.size() && d[p] == 0) ++p;  // the compression method byte
    return Inflate(d.data() + p, d.size() - p, text);
  }
  // iTXt: compression flag and method, language tag, translated keyword, text.
  if (p + 2 > d.size()) return false;
  const bool compressed = d[p] != 0;
  p += 2;
  for (int field = 0; field < 2; ++field) {
    const auto* z = static_cast<const uint8_t*>(std::memchr(d.data() + p, 0, d.size() - p));
    if (!z) return false;
    p = static_cast<size_t>(z - d.data()) + 1;
  }
  utf8 = true;
  if (compressed) return Inflate(d.data() + p, d.size() - p, text);
  text.assign(reinterpret_cast<const char*>(d.data()) + p, d.size() - p);
  return true;
}

void HandleChunk(const char* type, const std::vector<uint8_t>& d, TIOParams& params) {
  if (d.empty()) return;  // nothing to parse, and an empty vector's data may be null
  if (std::strcmp(type, "eXIf") == 0) {
    ParseExif(d.data(), d.size(), params);
    return;
  }
  if (std::strcmp(type, "iCCP") == 0) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(d.data(), 0, d.size()));
    if (!zero) return;
    size_t p = static_cast<size_t>(zero - d.data()) + 1;
    while (p < d.size() && d[p] == 0) ++p;  // the compression method byte
    std::string profile;
    if (Inflate(d.data() + p, d.size() - p, profile))
      params.InputICCProfile().LoadFromBuffer(profile.data(), static_cast<int>(profile.size()));
    return;
  }
  std::string key, text;
  bool utf8 = false;
  if (!ReadTextChunk(type, d, key, text, utf8)) return;
  if (key == "Raw profile type exif") {
    std::vector<uint8_t> bytes;
    if (DecodeRawProfile(text, bytes)) ParseExif(bytes.data(), bytes.size(), params);
  } else if (key == "XML:com.adobe.xmp") {
    params.SetXMP_Info(text);
  } else if (key == "Raw profile type xmp") {
    std::vector<uint8_t> bytes;
    if (DecodeRawProfile(text, bytes)) params.SetXMP_Info(std::string(bytes.begin(), bytes.end()));
  } else {
    params.PNG_ChunksRef().push_back(IELatin1ToUtf8(key) + "=" + (utf8 ? text : IELatin1ToUtf8(text)));
  }
}

}  // namespace

void ScanPngMetadataChunks(TStream& stream, TIOParams& params) {
  const int64_t start = stream.Position();
  try {
    const int64_t size = stream.Size();
    uint8_t sig[8];
    if (stream.Read(sig, 8) != 8 || std::memcmp(sig, kPngSignature, 8) != 0) {
      stream.SetPosition(start);
      return;
    }
    int64_t pos = start + 8;
    while (pos + 12 <= size) {
      uint8_t head[8];
      stream.SetPosition(pos);
      if (stream.Read(head, 8) != 8) break;
      const uint32_t len = BE32(head);
      char type[5] = {char(head[4]), char(head[5]), char(head[6]), char(head[7]), 0};
      if (len > 0x7FFFFFFFu || pos + 12 + int64_t(len) > size) break;  // a length the file cannot hold
      if (std::strcmp(type, "IEND") == 0) break;
      const bool wanted = std::strcmp(type, "eXIf") == 0 || std::strcmp(type, "tEXt") == 0 ||
                          std::strcmp(type, "zTXt") == 0 || std::strcmp(type, "iTXt") == 0 ||
                          std::strcmp(type, "iCCP") == 0;
      if (wanted) {
        try {
          std::vector<uint8_t> data(len);
          if (stream.Read(data.data(), len) == int64_t(len)) HandleChunk(type, data, params);
        } catch (const std::exception&) {
          // One bad chunk does not end the scan.
        }
      }
      pos += 12 + int64_t(len);
    }
  } catch (const std::exception&) {
  }
  stream.SetPosition(start);
}
