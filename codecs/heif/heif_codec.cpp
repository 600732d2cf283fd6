// HEIF and AVIF through libheif: the file is read into memory and handed to a heif_context; the
// primary image is decoded to interleaved RGB(A), 8 or 16 bits, with the file's transformations
// applied, and copied into the bitmap. Writing builds a heif_image from the bitmap's rows.
#include "codecs/heif/heif_codec.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/exif/exif.h"
#include "codecs/heif/coded_size.h"
#include "codecs/stream_bytes.h"
#include "codecs/writer_source.h"
#include "io/iedecodeguard.h"
#include "io/ieio.h"

namespace {

struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct EncoderDeleter {
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
using ContextPtr = std::unique_ptr<heif_context, ContextDeleter>;
using HandlePtr = std::unique_ptr<heif_image_handle, HandleDeleter>;
using ImagePtr = std::unique_ptr<heif_image, ImageDeleter>;

// libheif's plug-ins are loaded once per process.
void InitLibrary() {
  static const bool done = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)done;
}

const char* CodingName(bool avif) { return avif ? "AV1 (AVIF)" : "HEVC (HEIC)"; }

bool IsAvifBrand(const std::string& b) { return b == "avif" || b == "avis"; }
bool IsHeifBrand(const std::string& b) {
  return b == "heic" || b == "heix" || b == "heim" || b == "heis" || b == "hevc" || b == "hevx" ||
         b == "mif1" || b == "msf1" || b == "mif2";
}

// The main brand and the compatible brands of the leading ftyp box.
bool ReadBrands(const uint8_t* d, size_t n, std::string& major, std::vector<std::string>& compatible) {
  if (n < 16 || std::memcmp(d + 4, "ftyp", 4) != 0) return false;
  const uint32_t boxSize = (uint32_t(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
  if (boxSize < 16) return false;
  major.assign(reinterpret_cast<const char*>(d + 8), 4);
  const size_t end = std::min<size_t>(boxSize, n);
  for (size_t p = 16; p + 4 <= end; p += 4) compatible.emplace_back(reinterpret_cast<const char*>(d + p), 4);
  return true;
}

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

TIEFailureKind KindOf(const heif_error& e) {
  switch (e.code) {
    case heif_error_Memory_allocation_error:
      return TIEFailureKind::SystemError;
    case heif_error_Unsupported_feature:
    case heif_error_Unsupported_filetype:
      return TIEFailureKind::Unsupported;
    case heif_error_Decoder_plugin_error:
    case heif_error_Invalid_input:
      return e.subcode == heif_suberror_End_of_data ? TIEFailureKind::CutShort : TIEFailureKind::Corrupt;
    default:
      return TIEFailureKind::Corrupt;
  }
}

std::string Message(const char* what, const heif_error& e) {
  return std::string(what) + ": " + (e.message && *e.message ? e.message : "libheif gave no reason");
}

void ReadMetadata(heif_image_handle* handle, TIOParams& params) {
  heif_item_id ids[8];
  const int n = heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", ids, 8);
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> block(heif_image_handle_get_metadata_size(handle, ids[i]));
    if (block.size() < 4 ||
        heif_image_handle_get_metadata(handle, ids[i], block.data()).code != heif_error_Ok)
      continue;
    // The block starts with the offset of the TIFF header from the end of these four bytes.
    const uint32_t skip = (uint32_t(block[0]) << 24) | (block[1] << 16) | (block[2] << 8) | block[3];
    if (skip > block.size() - 4) continue;
    if (IEParseExifBlock(block.data() + 4 + skip, block.size() - 4 - skip, params)) {
      params.SetEXIF_HasEXIFData(true);
      // The picture is already turned by the file's own transformation boxes; the EXIF
      // orientation only describes what the camera saw and must not turn it again.
      params.SetEXIF_Orientation(1);
      break;
    }
  }
  const int nx = heif_image_handle_get_list_of_metadata_block_IDs(handle, "mime", ids, 8);
  for (int i = 0; i < nx; ++i) {
    const char* type = heif_image_handle_get_metadata_content_type(handle, ids[i]);
    if (!type || std::strcmp(type, "application/rdf+xml") != 0) continue;
    std::string xmp(heif_image_handle_get_metadata_size(handle, ids[i]), '\0');
    if (heif_image_handle_get_metadata(handle, ids[i], xmp.data()).code == heif_error_Ok)
      params.SetXMP_Info(xmp);
    break;
  }
  const size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle);
  if (iccSize > 0) {
    std::vector<uint8_t> icc(iccSize);
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
      params.InputICCProfile().LoadFromBuffer(icc.data(), int(icc.size()));
  }
}

void StorePixels(const uint8_t* plane, int stride, bool deep, bool alpha, TIEBitmap* bitmap, int bits) {
  const int w = bitmap->Width(), h = bitmap->Height();
  TIEBitmap* a = alpha ? bitmap->AlphaChannel() : nullptr;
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
      return uint16_t((v << shift) | (v >> (bits - shift > 0 ? bits - shift : 0)));
    };
    for (int x = 0; x < w; ++x, s16 += n) {
      d48[x] =
          shift > 0 ? TRGB48{widen(s16[0]), widen(s16[1]), widen(s16[2])} : TRGB48{s16[0], s16[1], s16[2]};
      if (alpha) ar[x] = uint8_t((std::min<int>(s16[3], maxv) * 255 + maxv / 2) / maxv);
    }
  }
  if (a) a->SyncFull();
}

// ---------------------------------------------------------------------------------------------
// Writing

heif_error WriteToVector(heif_context*, const void* data, size_t size, void* userdata) {
  auto* out = static_cast<std::vector<uint8_t>*>(userdata);
  const auto* b = static_cast<const uint8_t*>(data);
  out->insert(out->end(), b, b + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

void WriteHeif(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool avif) {
  InitLibrary();
  if (!bitmap || bitmap->IsEmpty()) return progress.Fail(TIEFailureKind::Unsupported, "the picture is empty");
  if (!IEHeifCanEncode(avif))
    return progress.Fail(TIEFailureKind::NoCodec,
                         std::string("this build's libheif has no ") + CodingName(avif) + " encoder");
  TIEWriterSource src = IEWriterSource(bitmap, ie24RGB);
  if (!src.Pixels)
    return progress.Fail(TIEFailureKind::SystemError, "no memory to convert the picture for saving");
  TIEBitmap* px = src.Pixels;
  const int w = px->Width(), h = px->Height();
  const bool alpha = src.Alpha != nullptr;

  ContextPtr ctx(heif_context_alloc());
  heif_encoder* rawEncoder = nullptr;
  heif_error err = heif_context_get_encoder_for_format(
      ctx.get(), avif ? heif_compression_AV1 : heif_compression_HEVC, &rawEncoder);
  if (err.code != heif_error_Ok) return progress.Fail(TIEFailureKind::NoCodec, Message("no encoder", err));
  std::unique_ptr<heif_encoder, EncoderDeleter> encoder(rawEncoder);
  const bool lossless = params.HEIF_Lossless();
  heif_encoder_set_lossy_quality(encoder.get(), std::clamp(params.HEIF_Quality(), 0, 100));
  heif_encoder_set_lossless(encoder.get(), lossless ? 1 : 0);
  if (lossless) heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");

  heif_image* rawImage = nullptr;
  err = heif_image_create(w, h, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &rawImage);
  if (err.code != heif_error_Ok) return progress.Fail(TIEFailureKind::SystemError, Message("no image", err));
  ImagePtr image(rawImage);
  err = heif_image_add_plane(image.get(), heif_channel_interleaved, w, h, 8);
  if (err.code != heif_error_Ok)
    return progress.Fail(TIEFailureKind::SystemError, Message("no image plane", err));
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = px->Scanline(y);
    const uint8_t* a = alpha ? src.Alpha->Scanline(y) : nullptr;
    uint8_t* d = plane + size_t(y) * stride;
    for (int x = 0; x < w; ++x, s += 3) {
      *d++ = s[2];
      *d++ = s[1];
      *d++ = s[0];
      if (a) *d++ = a[x];
    }
  }
  const auto& icc = params.InputICCProfile().Raw();
  if (!icc.empty() && !lossless)
    heif_image_set_raw_color_profile(image.get(), "prof", icc.data(), icc.size());

  heif_encoding_options* options = heif_encoding_options_alloc();
  heif_color_profile_nclx* nclx = nullptr;
  if (lossless) {
    // Exact RGB needs the identity matrix (the samples stay G, B, R) at full range; libheif 1.15
    // converts by the image's own profile, so the image carries it as well as the output.
    nclx = heif_nclx_color_profile_alloc();
    nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
    nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
    nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    nclx->full_range_flag = 1;
    heif_image_set_nclx_color_profile(image.get(), nclx);
    if (options->version >= 4) options->output_nclx_profile = nclx;
  }
  heif_image_handle* rawHandle = nullptr;
  err = heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options, &rawHandle);
  heif_encoding_options_free(options);
  if (nclx) heif_nclx_color_profile_free(nclx);
  if (err.code != heif_error_Ok) return progress.Fail(KindOf(err), Message("the encoder failed", err));
  HandlePtr handle(rawHandle);
  std::vector<uint8_t> exif;
  if (params.EXIF_HasEXIFData() && IEBuildExifBlock(params, exif) && !exif.empty())
    heif_context_add_exif_metadata(ctx.get(), handle.get(), exif.data(), int(exif.size()));
  if (!params.XMP_Info().empty())
    heif_context_add_XMP_metadata(ctx.get(), handle.get(), params.XMP_Info().data(),
                                  int(params.XMP_Info().size()));

  std::vector<uint8_t> file;
  heif_writer writer{1, WriteToVector};
  err = heif_context_write(ctx.get(), &writer, &file);
  if (err.code != heif_error_Ok) return progress.Fail(KindOf(err), Message("libheif failed to write", err));
  if (stream.Write(file.data(), int64_t(file.size())) != int64_t(file.size()))
    progress.Fail(TIEFailureKind::SystemError,
                  std::string(avif ? "the AVIF" : "the HEIF") + " file could not be written in full");
}

}  // namespace

bool IEHeifCanDecode(bool avif) {
  InitLibrary();
  return heif_have_decoder_for_format(avif ? heif_compression_AV1 : heif_compression_HEVC) != 0;
}

bool IEHeifCanEncode(bool avif) {
  InitLibrary();
  return heif_have_encoder_for_format(avif ? heif_compression_AV1 : heif_compression_HEVC) != 0;
}

std::string IEHeifCapabilityNote(bool avif) {
  const bool dec = IEHeifCanDecode(avif), enc = IEHeifCanEncode(avif);
  if (dec && enc) return "";
  std::string what = !dec && !enc ? "decoder or encoder" : !dec ? "decoder" : "encoder";
  return std::string("libheif in this build has no ") + CodingName(avif) + " " + what;
}

TIOFileType IEHeifStreamKind(TStream& stream) {
  const int64_t start = stream.Position();
  uint8_t head[256];
  const int64_t got = stream.Read(head, sizeof head);
  stream.Seek(start, soBeginning);
  std::string major;
  std::vector<std::string> compatible;
  if (got < 16 || !ReadBrands(head, size_t(got), major, compatible)) return ftUnknown;
  return KindOfBrands(major, compatible);
}

bool IEIsHeicStream(TStream& stream) { return IEHeifStreamKind(stream) == ftHEIF; }
bool IEIsAvifStream(TStream& stream) { return IEHeifStreamKind(stream) == ftAVIF; }

std::string IEHeifFormatName(bool avif) {
  const std::string name = avif ? "AV1 Image File" : "High Efficiency Image File";
  const std::string note = IEHeifCapabilityNote(avif);
  return note.empty() ? name : name + " (" + note + ")";
}

void IEReadHeifStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                      bool paramsOnly) {
  InitLibrary();
  std::vector<uint8_t> data;
  if (!IEReadRestOfStream(stream, data))
    return progress.Fail(TIEFailureKind::SystemError, "the HEIF file could not be read");
  std::string major;
  std::vector<std::string> compatible;
  if (!ReadBrands(data.data(), data.size(), major, compatible) ||
      KindOfBrands(major, compatible) == ftUnknown)
    return progress.Fail(TIEFailureKind::Corrupt,
                         "the file does not start with a HEIF or AVIF file-type box");
  const bool avif = KindOfBrands(major, compatible) == ftAVIF;
  params.SetHEIF_Brand(major);

  ContextPtr ctx(heif_context_alloc());
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr);
  if (err.code != heif_error_Ok)
    return progress.Fail(KindOf(err), Message("the HEIF structure is unreadable", err));
  heif_image_handle* rawHandle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &rawHandle);
  if (err.code != heif_error_Ok)
    return progress.Fail(KindOf(err), Message("the file has no primary image", err));
  HandlePtr handle(rawHandle);
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int bits = std::max(8, heif_image_handle_get_luma_bits_per_pixel(handle.get()));
  const bool deep = bits > 8;
  params.SetWidth(width);
  params.SetHeight(height);
  params.SetOriginalWidth(width);
  params.SetOriginalHeight(height);
  params.SetImageCount(1);
  params.SetHEIF_ImageCount(heif_context_get_number_of_top_level_images(ctx.get()));
  params.SetBitsPerSample(deep ? 16 : 8);
  params.SetSamplesPerPixel(alpha ? 4 : 3);
  params.UpdateDpi(dpiResetToDefault);
  ReadMetadata(handle.get(), params);
  if (paramsOnly) return;

  if (!IEHeifCanDecode(avif))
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
  if (coded.Kind != TIEFailureKind::None) return progress.Fail(coded.Kind, coded.Message);
  heif_decoding_options* options = heif_decoding_options_alloc();
  heif_image* rawImage = nullptr;
  const heif_chroma chroma =
      deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  err = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, options);
  heif_decoding_options_free(options);
  if (err.code != heif_error_Ok) {
    const bool noDecoder =
        err.code == heif_error_Unsupported_feature && err.subcode == heif_suberror_Unsupported_codec;
    return progress.Fail(noDecoder ? TIEFailureKind::NoCodec : KindOf(err),
                         Message("the image cannot be decoded", err));
  }
  ImagePtr image(rawImage);
  if (heif_image_get_width(image.get(), heif_channel_interleaved) != width ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != height)
    return progress.Fail(TIEFailureKind::Corrupt, "the decoded image's size differs from the declared size");
  if (!bitmap->Allocate(width, height, deep ? ie48RGB : ie24RGB))
    return progress.Fail(TIEFailureKind::SystemError, "no memory for a picture of " + std::to_string(width) +
                                                          " x " + std::to_string(height) + " pixels");
  bitmap->RemoveAlphaChannel(false);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane) return progress.Fail(TIEFailureKind::Corrupt, "the decoded image has no pixels");
  StorePixels(plane, stride, deep, alpha, bitmap, bits);
}

void IEWriteHeicStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  WriteHeif(stream, bitmap, params, progress, false);
}

void IEWriteAvifStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  WriteHeif(stream, bitmap, params, progress, true);
}
