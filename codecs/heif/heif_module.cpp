// The HEIF/AVIF module: everything that talks to libheif, behind the table of heif_module_api.h.
// Built as its own shared object so that only a program that reads or writes HEIF or AVIF pays for
// loading libheif and its coder libraries. It holds no state of the engine's: the engine hands it
// bytes and rows and gets bytes and rows back.
#include <libheif/heif.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codecs/heif/heif_module_api.h"

// Owns what one open file needs: libheif's context, the primary image handle and, after a decode,
// the decoded image. It also holds copies of the metadata blocks that rgbchan_heif_info points
// into, so those pointers stay valid until Close deletes the struct.
struct rgbchan_heif_file {
  heif_context* context = nullptr;
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  std::vector<std::vector<uint8_t>> exif;
  std::string xmp;
  std::vector<uint8_t> icc;

  // Releases in reverse order of acquisition: the image, then the handle, then the context they
  // came from. Members still null, as after a failed Open, are skipped.
  ~rgbchan_heif_file() {
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    if (context) heif_context_free(context);
  }
};

namespace {

// Deleters for unique_ptr, used by Encode so that every early return frees whatever was allocated
// so far.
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

// Maps the table's int flag to libheif's coding: nonzero means AV1 (AVIF), zero means HEVC (HEIC).
heif_compression_format Coding(int avif) { return avif ? heif_compression_AV1 : heif_compression_HEVC; }

// Folds libheif's error into the table's problem kinds. For example, Invalid_input with subcode
// End_of_data becomes RGBCHAN_HEIF_CUT_SHORT, the same code with any other subcode becomes
// RGBCHAN_HEIF_CORRUPT, and any code not listed also counts as corrupt.
int Problem(const heif_error& e) {
  switch (e.code) {
    case heif_error_Memory_allocation_error:
      return RGBCHAN_HEIF_NO_MEMORY;
    case heif_error_Unsupported_feature:
    case heif_error_Unsupported_filetype:
      return RGBCHAN_HEIF_UNSUPPORTED;
    case heif_error_Decoder_plugin_error:
    case heif_error_Invalid_input:
      return e.subcode == heif_suberror_End_of_data ? RGBCHAN_HEIF_CUT_SHORT : RGBCHAN_HEIF_CORRUPT;
    default:
      return RGBCHAN_HEIF_CORRUPT;
  }
}

// Records the problem and the message "what: reason", or just "what" when reason is null, cut by
// snprintf to fit the 256-byte buffer. It returns 0 so callers can return it directly, or return
// nullptr through the comma operator.
int Fail(rgbchan_heif_status* status, int problem, const char* what, const char* reason) {
  status->problem = problem;
  std::snprintf(status->message, sizeof status->message, "%s%s%s", what, reason ? ": " : "",
                reason ? reason : "");
  return 0;
}

// For a libheif error, the kind comes from Problem, and an empty or missing libheif message is
// replaced by a fixed reason.
int Fail(rgbchan_heif_status* status, const char* what, const heif_error& e) {
  return Fail(status, Problem(e), what, e.message && *e.message ? e.message : "libheif gave no reason");
}

void ReadMetadata(rgbchan_heif_file& file, rgbchan_heif_info& info) {
  heif_image_handle* handle = file.handle;
  // At most 8 ids are requested, matching the 8 slots of info.exif, so the copy loop at the end
  // cannot run past them.
  heif_item_id ids[8];
  const int n = heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", ids, 8);
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> block(heif_image_handle_get_metadata_size(handle, ids[i]));
    // Empty or unreadable blocks are skipped, so exif_count can be smaller than the number of ids
    // listed.
    if (block.empty() || heif_image_handle_get_metadata(handle, ids[i], block.data()).code != heif_error_Ok)
      continue;
    file.exif.push_back(std::move(block));
  }
  const int nx = heif_image_handle_get_list_of_metadata_block_IDs(handle, "mime", ids, 8);
  for (int i = 0; i < nx; ++i) {
    const char* type = heif_image_handle_get_metadata_content_type(handle, ids[i]);
    // Only the first mime block typed application/rdf+xml is taken as XMP. The loop stops after it
    // even when reading that block failed.
    if (!type || std::strcmp(type, "application/rdf+xml") != 0) continue;
    std::string xmp(heif_image_handle_get_metadata_size(handle, ids[i]), '\0');
    if (heif_image_handle_get_metadata(handle, ids[i], xmp.data()).code == heif_error_Ok)
      file.xmp = std::move(xmp);
    break;
  }
  const size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle);
  if (iccSize > 0) {
    std::vector<uint8_t> icc(iccSize);
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
      file.icc = std::move(icc);
  }
  info.exif_count = int(file.exif.size());
  for (size_t i = 0; i < file.exif.size(); ++i) {
    info.exif[i] = file.exif[i].data();
    info.exif_size[i] = file.exif[i].size();
  }
  // Empty members are published as null pointers with size 0.
  info.xmp = file.xmp.empty() ? nullptr : reinterpret_cast<const uint8_t*>(file.xmp.data());
  info.xmp_size = file.xmp.size();
  info.icc = file.icc.empty() ? nullptr : file.icc.data();
  info.icc_size = file.icc.size();
}

// ---------------------------------------------------------------------------------------------
// The table's functions

const char* LibheifVersion() { return heif_get_version(); }

int CanDecode(int avif) { return heif_have_decoder_for_format(Coding(avif)) != 0; }
int CanEncode(int avif) { return heif_have_encoder_for_format(Coding(avif)) != 0; }

// Reads the container without copying the bytes, so data must outlive the returned file. On
// success the caller owns the file and must pass it to Close; on failure the unique_ptr deletes
// the partly built file.
rgbchan_heif_file* Open(const uint8_t* data, size_t size, rgbchan_heif_info* info,
                        rgbchan_heif_status* status) {
  *info = rgbchan_heif_info{};
  *status = rgbchan_heif_status{};
  std::unique_ptr<rgbchan_heif_file> file(new (std::nothrow) rgbchan_heif_file);
  if (!file) return Fail(status, RGBCHAN_HEIF_NO_MEMORY, "no memory to open the file", nullptr), nullptr;
  file->context = heif_context_alloc();
  if (!file->context)
    return Fail(status, RGBCHAN_HEIF_NO_MEMORY, "no memory to open the file", nullptr), nullptr;
  heif_error err = heif_context_read_from_memory_without_copy(file->context, data, size, nullptr);
  if (err.code != heif_error_Ok) return Fail(status, "the HEIF structure is unreadable", err), nullptr;
  err = heif_context_get_primary_image_handle(file->context, &file->handle);
  if (err.code != heif_error_Ok) return Fail(status, "the file has no primary image", err), nullptr;
  info->width = heif_image_handle_get_width(file->handle);
  info->height = heif_image_handle_get_height(file->handle);
  info->has_alpha = heif_image_handle_has_alpha_channel(file->handle) != 0;
  info->luma_bits = heif_image_handle_get_luma_bits_per_pixel(file->handle);
  // Counts the top-level images only; just the primary one is described here and decoded by
  // Decode.
  info->image_count = heif_context_get_number_of_top_level_images(file->context);
  ReadMetadata(*file, *info);
  return file.release();
}

// Decodes the primary image into interleaved RGB, or RGBA when it has alpha. With deep set, each
// sample is a 16-bit little-endian word instead of a byte.
int Decode(rgbchan_heif_file* file, int deep, rgbchan_heif_plane* plane, rgbchan_heif_status* status) {
  *status = rgbchan_heif_status{};
  const bool alpha = heif_image_handle_has_alpha_channel(file->handle) != 0;
  const heif_chroma chroma =
      deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_decoding_options* options = heif_decoding_options_alloc();
  // A second Decode replaces the earlier image, so a plane returned by a previous call no longer
  // points at live pixels.
  if (file->image) heif_image_release(file->image);
  file->image = nullptr;
  const heif_error err = heif_decode_image(file->handle, &file->image, heif_colorspace_RGB, chroma, options);
  heif_decoding_options_free(options);
  if (err.code != heif_error_Ok) {
    Fail(status, "the image cannot be decoded", err);
    // A missing codec overrides the kind chosen by Problem with RGBCHAN_HEIF_NO_CODER, so the
    // engine can tell a coder missing from this build apart from a bad file.
    if (err.code == heif_error_Unsupported_feature && err.subcode == heif_suberror_Unsupported_codec)
      status->problem = RGBCHAN_HEIF_NO_CODER;
    return 0;
  }
  // The plane points into file->image, which the file owns until the next Decode or Close.
  int stride = 0;
  plane->pixels = heif_image_get_plane_readonly(file->image, heif_channel_interleaved, &stride);
  plane->stride = stride;
  plane->width = heif_image_get_width(file->image, heif_channel_interleaved);
  plane->height = heif_image_get_height(file->image, heif_channel_interleaved);
  if (!plane->pixels) return Fail(status, RGBCHAN_HEIF_CORRUPT, "the decoded image has no pixels", nullptr);
  return 1;
}

void Close(rgbchan_heif_file* file) { delete file; }

// libheif's writer callback. Here user is the encode request, and a zero from its write becomes an
// encoding error, which Encode reports as "libheif failed to write".
heif_error WriteThrough(heif_context*, const void* data, size_t size, void* user) {
  const auto* request = static_cast<const rgbchan_heif_encode_request*>(user);
  if (request->write(request->user, data, size))
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
  return heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data,
                    "the file could not be written in full"};
}

// Builds an 8-bit image from the engine's rows, encodes it and streams the whole file to r->write.
// Returns 1 on success, or 0 with status filled.
int Encode(const rgbchan_heif_encode_request* r, rgbchan_heif_status* status) {
  *status = rgbchan_heif_status{};
  ContextPtr ctx(heif_context_alloc());
  heif_encoder* rawEncoder = nullptr;
  heif_error err = heif_context_get_encoder_for_format(ctx.get(), Coding(r->avif), &rawEncoder);
  // An encoder missing from this libheif build is reported as RGBCHAN_HEIF_NO_CODER.
  if (err.code != heif_error_Ok) return Fail(status, RGBCHAN_HEIF_NO_CODER, "no encoder", err.message);
  std::unique_ptr<heif_encoder, EncoderDeleter> encoder(rawEncoder);
  // Quality is clamped, so 150 is sent as 100 and -5 as 0.
  heif_encoder_set_lossy_quality(encoder.get(), std::clamp(r->quality, 0, 100));
  heif_encoder_set_lossless(encoder.get(), r->lossless ? 1 : 0);
  // Lossless asks the encoder for 4:4:4, so chroma is not subsampled.
  if (r->lossless) heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");

  heif_image* rawImage = nullptr;
  err =
      heif_image_create(r->width, r->height, heif_colorspace_RGB,
                        r->has_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &rawImage);
  if (err.code != heif_error_Ok) return Fail(status, RGBCHAN_HEIF_NO_MEMORY, "no image", err.message);
  ImagePtr image(rawImage);
  err = heif_image_add_plane(image.get(), heif_channel_interleaved, r->width, r->height, 8);
  if (err.code != heif_error_Ok) return Fail(status, RGBCHAN_HEIF_NO_MEMORY, "no image plane", err.message);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  // Each row starts at y times libheif's stride rather than width times channels, because the
  // plane's rows may be padded.
  for (int y = 0; y < r->height; ++y) r->fill_row(r->user, y, plane + size_t(y) * stride);
  // The ICC profile is attached only to lossy images; lossless ones carry the nclx profile built
  // below.
  if (r->icc_size > 0 && !r->lossless)
    heif_image_set_raw_color_profile(image.get(), "prof", r->icc, r->icc_size);

  heif_encoding_options* options = heif_encoding_options_alloc();
  heif_color_profile_nclx* nclx = nullptr;
  if (r->lossless) {
    // Exact RGB needs the identity matrix (the samples stay G, B, R) at full range; libheif 1.15
    // converts by the image's own profile, so the image carries it as well as the output.
    nclx = heif_nclx_color_profile_alloc();
    nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
    nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
    nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    nclx->full_range_flag = 1;
    heif_image_set_nclx_color_profile(image.get(), nclx);
    // output_nclx_profile is set only when the options struct reports version 4 or later, since
    // only those versions have that field.
    if (options->version >= 4) options->output_nclx_profile = nclx;
  }
  heif_image_handle* rawHandle = nullptr;
  err = heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options, &rawHandle);
  heif_encoding_options_free(options);
  // The options hold nclx's pointer, so nclx is freed only after heif_context_encode_image has
  // run.
  if (nclx) heif_nclx_color_profile_free(nclx);
  if (err.code != heif_error_Ok) return Fail(status, "the encoder failed", err);
  HandlePtr handle(rawHandle);
  // EXIF and XMP attach to the encoded image's handle, so they can only be added after encoding;
  // their results are not checked.
  if (r->exif_size > 0) heif_context_add_exif_metadata(ctx.get(), handle.get(), r->exif, int(r->exif_size));
  if (r->xmp_size > 0) heif_context_add_XMP_metadata(ctx.get(), handle.get(), r->xmp, int(r->xmp_size));

  // The request itself is passed to WriteThrough as user, hence the const_cast; WriteThrough only
  // reads it.
  heif_writer writer{1, WriteThrough};
  err = heif_context_write(ctx.get(), &writer, const_cast<rgbchan_heif_encode_request*>(r));
  if (err.code != heif_error_Ok) return Fail(status, "libheif failed to write", err);
  return 1;
}

}  // namespace

// The function-local static is built once, and the language makes that thread-safe, so heif_init
// runs once and every call returns the same table.
extern "C" __attribute__((visibility("default"))) const rgbchan_heif_api* rgbchan_heif_module(void) {
  // libheif's plug-ins are loaded once per process, when the engine first asks for the table.
  static const rgbchan_heif_api api = [] {
    heif_init(nullptr);
    return rgbchan_heif_api{
        RGBCHAN_HEIF_ABI_VERSION, LibheifVersion, CanDecode, CanEncode, Open, Decode, Close, Encode};
  }();
  return &api;
}
