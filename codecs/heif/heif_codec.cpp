// HEIF and AVIF: the file is read into memory and its structure checked here; libheif, in the
// module loaded on first use (heif_module_loader.h), parses it and decodes the primary image to
// interleaved RGB(A), 8 or 16 bits, with the file's transformations applied, which is copied into
// the bitmap. Writing hands the module the bitmap's rows one by one.
#include "codecs/heif/heif_codec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/exif/exif.h"
#include "codecs/heif/coded_size.h"
#include "codecs/heif/heif_module_loader.h"
#include "codecs/stream_bytes.h"
#include "codecs/writer_source.h"
#include "io/iedecodeguard.h"
#include "io/ieio.h"

namespace {

const char* CodingName(bool avif) { return avif ? "AV1 (AVIF)" : "HEVC (HEIC)"; }

bool IsAvifBrand(const std::string& b) { return b == "avif" || b == "avis"; }
bool IsHeifBrand(const std::string& b) {
  return b == "heic" || b == "heix" || b == "heim" || b == "heis" || b == "hevc" || b == "hevx" ||
         b == "mif1" || b == "msf1" || b == "mif2";
}

// The main brand and the compatible brands of the leading ftyp box.
bool ReadBrands(const uint8_t* d, size_t n, std::string& major, std::vector<std::string>& compatible) {
  // Sixteen bytes hold the box size, the 'ftyp' type, the major brand and the minor version, so
  // the compatible brands start at offset 16; a shorter buffer, or any other box type at offset 4,
  // is not accepted as a HEIF or AVIF file.
  if (n < 16 || std::memcmp(d + 4, "ftyp", 4) != 0) return false;
  // Big-endian 32-bit box size. The special sizes 1 (64-bit size follows) and 0 (box runs to the
  // end) fall below 16 and are refused by the next check.
  const uint32_t boxSize = (uint32_t(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
  if (boxSize < 16) return false;
  major.assign(reinterpret_cast<const char*>(d + 8), 4);
  // Brands are read only up to the end of the box and of the bytes present. For example, a box
  // size of 24 gives two compatible brands, at offsets 16 and 20, and the loop stops when p
  // reaches 24.
  const size_t end = std::min<size_t>(boxSize, n);
  for (size_t p = 16; p + 4 <= end; p += 4) compatible.emplace_back(reinterpret_cast<const char*>(d + p), 4);
  return true;
}

// An AVIF major brand wins. A HEIF major brand gives HEIF, unless it is the generic mif1 or msf1
// and an AVIF brand is among the compatible ones. Otherwise the compatible brands decide, with
// AVIF checked first, so a list holding both 'heic' and 'avif' counts as AVIF.
TIOFileType KindOfBrands(const std::string& major, const std::vector<std::string>& compatible) {
  if (IsAvifBrand(major)) return ftAVIF;
  if (IsHeifBrand(major)) {
    if (major == "mif1" || major == "msf1")
      for (const auto& b : compatible)
        if (IsAvifBrand(b)) return ftAVIF;
    return ftHEIF;
  }
  for (const auto& b : compatible)
    if (IsAvifBrand(b)) return ftAVIF;
  for (const auto& b : compatible)
    if (IsHeifBrand(b)) return ftHEIF;
  return ftUnknown;
}

// Any status code not listed here, including unknown ones, is reported as Corrupt.
TIEFailureKind KindOf(int problem) {
  switch (problem) {
    case RGBCHAN_HEIF_OK:
      return TIEFailureKind::None;
    case RGBCHAN_HEIF_CUT_SHORT:
      return TIEFailureKind::CutShort;
    case RGBCHAN_HEIF_UNSUPPORTED:
      return TIEFailureKind::Unsupported;
    case RGBCHAN_HEIF_NO_MEMORY:
      return TIEFailureKind::SystemError;
    case RGBCHAN_HEIF_NO_CODER:
      return TIEFailureKind::NoCodec;
    default:
      return TIEFailureKind::Corrupt;
  }
}

// The module's table, or a failure naming why HEIF and AVIF are unavailable.
const rgbchan_heif_api* ModuleOrFail(TProgressRec& progress) {
  // A null table means the module could not be loaded; the reason is recorded on progress, so
  // callers need only return.
  const rgbchan_heif_api* api = IEHeifModule();
  if (!api) progress.Fail(TIEFailureKind::NoCodec, IEHeifModuleProblem());
  return api;
}

// The deleter carries the module's table, so the file is closed through the same module that
// opened it, on every return path of IEReadHeifStream.
struct FileCloser {
  const rgbchan_heif_api* api;
  void operator()(rgbchan_heif_file* f) const { api->close(f); }
};
using FilePtr = std::unique_ptr<rgbchan_heif_file, FileCloser>;

void ReadMetadata(const rgbchan_heif_info& info, TIOParams& params) {
  // Only the first EXIF block that parses is used; the loop breaks after it.
  for (int i = 0; i < info.exif_count; ++i) {
    const uint8_t* block = info.exif[i];
    const size_t size = info.exif_size[i];
    if (size < 4) continue;
    // The block starts with the offset of the TIFF header from the end of these four bytes.
    const uint32_t skip = (uint32_t(block[0]) << 24) | (block[1] << 16) | (block[2] << 8) | block[3];
    // Compared against size - 4 rather than summed, so nothing can wrap, because size is at least
    // 4 here. For example, a size of 10 allows a skip of at most 6, which leaves a block of 0
    // bytes.
    if (skip > size - 4) continue;
    if (IEParseExifBlock(block + 4 + skip, size - 4 - skip, params)) {
      params.SetEXIF_HasEXIFData(true);
      // The picture is already turned by the file's own transformation boxes; the EXIF
      // orientation only describes what the camera saw and must not turn it again.
      params.SetEXIF_Orientation(1);
      break;
    }
  }
  if (info.xmp) params.SetXMP_Info(std::string(reinterpret_cast<const char*>(info.xmp), info.xmp_size));
  if (info.icc) params.InputICCProfile().LoadFromBuffer(info.icc, int(info.icc_size));
}

// Copies the interleaved decoded plane into the bitmap. 8-bit samples have their channel order
// reversed, deep samples are widened to 16 bits, and alpha goes to the separate 8-bit alpha
// channel.
void StorePixels(const uint8_t* plane, int stride, bool deep, bool alpha, TIEBitmap* bitmap, int bits) {
  const int w = bitmap->Width(), h = bitmap->Height();
  TIEBitmap* a = alpha ? bitmap->AlphaChannel() : nullptr;
  // bits is at least 8 and is only used on the deep path, where it is above 8. For example, 10
  // bits give a shift of 6.
  const int shift = 16 - bits;  // deep samples come at the file's depth, e.g. 10 bits
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = plane + size_t(y) * stride;
    uint8_t* d = bitmap->Scanline(y);
    uint8_t* ar = a ? a->Scanline(y) : nullptr;
    if (!deep) {
      if (!alpha) {
        for (int x = 0; x < w; ++x, s += 3, d += 3) {
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
        }
      } else {
        for (int x = 0; x < w; ++x, s += 4, d += 3) {
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
          ar[x] = s[3];
        }
      }
      continue;
    }
    const auto* s16 = reinterpret_cast<const uint16_t*>(s);
    auto* d48 = reinterpret_cast<TRGB48*>(d);
    const int n = alpha ? 4 : 3;
    const int maxv = (1 << bits) - 1;
    auto widen = [&](uint16_t v) {
      // Fills the low bits with the sample's top bits so that full scale maps to full scale. For
      // 10 bits, 1023 << 6 is 65472, 1023 >> 4 is 63, and together they give 65535.
      return uint16_t((v << shift) | (v >> (bits - shift > 0 ? bits - shift : 0)));
    };
    for (int x = 0; x < w; ++x, s16 += n) {
      d48[x] =
          shift > 0 ? TRGB48{widen(s16[0]), widen(s16[1]), widen(s16[2])} : TRGB48{s16[0], s16[1], s16[2]};
      // Clamped to the depth's maximum, then scaled to 0..255 with rounding. For 10 bits, 1023
      // gives 255 and 512 gives (130560 + 511) / 1023, which is 128.
      if (alpha) ar[x] = uint8_t((std::min<int>(s16[3], maxv) * 255 + maxv / 2) / maxv);
    }
  }
  if (a) a->SyncFull();
}

// ---------------------------------------------------------------------------------------------
// Writing

struct EncodeTarget {
  // The module receives this as its user pointer for both FillRow and WriteFile. Afterwards
  // writeFailed tells WriteHeif whether a failed encode came from the stream.
  TIEBitmap* pixels;
  TIEBitmap* alpha;
  TStream* stream;
  bool writeFailed = false;
};

// Writes row y back in the opposite byte order to the bitmap's, as RGB or RGBA. d must hold 3 or 4
// bytes per pixel, matching request.has_alpha.
void FillRow(void* user, int y, uint8_t* d) {
  const auto* t = static_cast<const EncodeTarget*>(user);
  const uint8_t* s = t->pixels->Scanline(y);
  const uint8_t* a = t->alpha ? t->alpha->Scanline(y) : nullptr;
  const int w = t->pixels->Width();
  for (int x = 0; x < w; ++x, s += 3) {
    *d++ = s[2];
    *d++ = s[1];
    *d++ = s[0];
    if (a) *d++ = a[x];
  }
}

int WriteFile(void* user, const void* data, size_t size) {
  auto* t = static_cast<EncodeTarget*>(user);
  // A short write counts as a failure. Each call overwrites the flag, so it reflects the most
  // recent write.
  t->writeFailed = t->stream->Write(data, int64_t(size)) != int64_t(size);
  return !t->writeFailed;
}

void WriteHeif(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool avif) {
  if (!bitmap || bitmap->IsEmpty()) return progress.Fail(TIEFailureKind::Unsupported, "the picture is empty");
  const rgbchan_heif_api* api = ModuleOrFail(progress);
  if (!api) return;
  if (!api->can_encode(avif))
    return progress.Fail(TIEFailureKind::NoCodec,
                         std::string("this build's libheif has no ") + CodingName(avif) + " encoder");
  // The source is converted to 24-bit; Alpha is null when the picture has no alpha channel.
  TIEWriterSource src = IEWriterSource(bitmap, ie24RGB);
  if (!src.Pixels)
    return progress.Fail(TIEFailureKind::SystemError, "no memory to convert the picture for saving");
  EncodeTarget target{src.Pixels, src.Alpha, &stream};
  rgbchan_heif_encode_request request{};
  request.avif = avif;
  request.width = src.Pixels->Width();
  request.height = src.Pixels->Height();
  request.has_alpha = src.Alpha != nullptr;
  request.quality = std::clamp(params.HEIF_Quality(), 0, 100);
  request.lossless = params.HEIF_Lossless();
  request.fill_row = FillRow;
  const auto& icc = params.InputICCProfile().Raw();
  // An empty profile is passed as a null pointer with size 0.
  request.icc = icc.empty() ? nullptr : icc.data();
  request.icc_size = icc.size();
  std::vector<uint8_t> exif;
  // exif is a local of this function, so its buffer stays valid for the whole api->encode call. It
  // is attached only when a non-empty block could be built.
  if (params.EXIF_HasEXIFData() && IEBuildExifBlock(params, exif) && !exif.empty()) {
    request.exif = exif.data();
    request.exif_size = exif.size();
  }
  request.xmp = params.XMP_Info().data();
  request.xmp_size = params.XMP_Info().size();
  request.write = WriteFile;
  request.user = &target;
  rgbchan_heif_status status{};
  // A true result means the file was encoded and written.
  if (api->encode(&request, &status)) return;
  // A stream failure is reported ahead of the module's own status, which would not name its cause.
  if (target.writeFailed)
    return progress.Fail(TIEFailureKind::SystemError,
                         std::string(avif ? "the AVIF" : "the HEIF") + " file could not be written in full");
  progress.Fail(KindOf(status.problem), status.message);
}

}  // namespace

bool IEHeifCanDecode(bool avif) {
  const rgbchan_heif_api* api = IEHeifModule();
  return api && api->can_decode(avif);
}

bool IEHeifCanEncode(bool avif) {
  const rgbchan_heif_api* api = IEHeifModule();
  return api && api->can_encode(avif);
}

// Returns an empty note when both directions are available. Otherwise it names what is missing;
// for example, a build with only a decoder yields "...no AV1 (AVIF) encoder".
std::string IEHeifCapabilityNote(bool avif) {
  if (!IEHeifModule()) return IEHeifModuleProblem();
  const bool dec = IEHeifCanDecode(avif), enc = IEHeifCanEncode(avif);
  if (dec && enc) return "";
  std::string what = !dec && !enc ? "decoder or encoder" : !dec ? "decoder" : "encoder";
  return std::string("libheif in this build has no ") + CodingName(avif) + " " + what;
}

std::string IEHeifLibraryVersion() {
  const rgbchan_heif_api* api = IEHeifModule();
  return api ? api->libheif_version() : "";
}

TIOFileType IEHeifStreamKind(TStream& stream) {
  // At most 256 bytes are read and the stream is put back where it started, so detection leaves no
  // trace. Brands beyond those 256 bytes are not seen.
  const int64_t start = stream.Position();
  uint8_t head[256];
  const int64_t got = stream.Read(head, sizeof head);
  stream.Seek(start, soBeginning);
  std::string major;
  std::vector<std::string> compatible;
  // The got < 16 test also covers a failed read that returns a negative count.
  if (got < 16 || !ReadBrands(head, size_t(got), major, compatible)) return ftUnknown;
  return KindOfBrands(major, compatible);
}

bool IEIsHeicStream(TStream& stream) { return IEHeifStreamKind(stream) == ftHEIF; }
bool IEIsAvifStream(TStream& stream) { return IEHeifStreamKind(stream) == ftAVIF; }

namespace {
TIEFormatAbilities Abilities(bool avif) {
  return {.Read = IEHeifCanDecode(avif), .Write = IEHeifCanEncode(avif), .Note = IEHeifCapabilityNote(avif)};
}
}  // namespace

TIEFormatAbilities IEHeicAbilities() { return Abilities(false); }
TIEFormatAbilities IEAvifAbilities() { return Abilities(true); }

// The checks run in a fixed order: brands, module, header, then metadata. After the early return
// for paramsOnly come the decoder's presence, the declared-size budget, the coded-size check,
// decoding, and a size match before the bitmap is allocated.
void IEReadHeifStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                      bool paramsOnly) {
  std::vector<uint8_t> data;
  if (!IEReadRestOfStream(stream, data))
    return progress.Fail(TIEFailureKind::SystemError, "the HEIF file could not be read");
  std::string major;
  std::vector<std::string> compatible;
  if (!ReadBrands(data.data(), data.size(), major, compatible) ||
      KindOfBrands(major, compatible) == ftUnknown)
    return progress.Fail(TIEFailureKind::Corrupt,
                         "the file does not start with a HEIF or AVIF file-type box");
  // Whether the file is AVIF comes from the brands alone; it decides which decoder must be
  // present.
  const bool avif = KindOfBrands(major, compatible) == ftAVIF;
  params.SetHEIF_Brand(major);

  const rgbchan_heif_api* api = ModuleOrFail(progress);
  if (!api) return;
  rgbchan_heif_info info{};
  rgbchan_heif_status status{};
  FilePtr file(api->open(data.data(), data.size(), &info, &status), FileCloser{api});
  if (!file) return progress.Fail(KindOf(status.problem), status.message);
  const int width = info.width, height = info.height;
  const bool alpha = info.has_alpha != 0;
  // Depths reported below 8 are treated as 8; anything above 8 selects the 16-bit path.
  const int bits = std::max(8, info.luma_bits);
  const bool deep = bits > 8;
  params.SetWidth(width);
  params.SetHeight(height);
  params.SetOriginalWidth(width);
  params.SetOriginalHeight(height);
  params.SetImageCount(1);
  params.SetHEIF_ImageCount(info.image_count);
  params.SetBitsPerSample(deep ? 16 : 8);
  params.SetSamplesPerPixel(alpha ? 4 : 3);
  params.UpdateDpi(dpiResetToDefault);
  ReadMetadata(info, params);
  // A parameters-only read needs no decoder, so it succeeds even when libheif lacks one for this
  // coding.
  if (paramsOnly) return;

  if (!api->can_decode(avif))
    return progress.Fail(TIEFailureKind::NoCodec,
                         std::string("this build's libheif has no ") + CodingName(avif) + " decoder");
  // The coded size says little about the pixel count (a flat picture codes to almost nothing), so
  // the bytes bound it only loosely, as for WebP: at most 65536 pixels a byte.
  if (!IEDecodeSizeAllowed(width, height, int64_t(data.size()), 65536))
    return progress.Fail(TIEFailureKind::OverBudget,
                         "the declared size " + std::to_string(width) + " x " + std::to_string(height) +
                             " exceeds the decode budget or what the file's bytes can hold");
  // The decoders allocate for the size their streams announce, not the declared one: a stream
  // larger than its item must be refused before it reaches them.
  const TIEFailure coded = IEHeifCodedSizeProblem(data.data(), data.size());
  // This runs before api->decode, because any stream larger than its item would already have been
  // allocated for by the time decoding finishes.
  if (coded.Kind != TIEFailureKind::None) return progress.Fail(coded.Kind, coded.Message);
  rgbchan_heif_plane plane{};
  if (!api->decode(file.get(), deep, &plane, &status))
    return progress.Fail(KindOf(status.problem), status.message);
  // The bitmap is allocated only for a plane that matches the declared size, which the budget
  // check above has already bounded.
  if (plane.width != width || plane.height != height)
    return progress.Fail(TIEFailureKind::Corrupt, "the decoded image's size differs from the declared size");
  if (!bitmap->Allocate(width, height, deep ? ie48RGB : ie24RGB))
    return progress.Fail(TIEFailureKind::SystemError, "no memory for a picture of " + std::to_string(width) +
                                                          " x " + std::to_string(height) + " pixels");
  bitmap->RemoveAlphaChannel(false);
  StorePixels(plane.pixels, plane.stride, deep, alpha, bitmap, bits);
}

void IEWriteHeicStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  WriteHeif(stream, bitmap, params, progress, false);
}

void IEWriteAvifStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  WriteHeif(stream, bitmap, params, progress, true);
}
