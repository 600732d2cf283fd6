// WebP through libwebp: the demuxer finds the chunks and frames, the decoder writes straight into
// the bitmap's rows when the picture is opaque, the encoder and muxer assemble a file with the
// picture's metadata.
#include "codecs/webp/webp_codec.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/exif/exif.h"
#include "codecs/stream_bytes.h"
#include "codecs/webp/webp_library.h"
#include "codecs/writer_source.h"
#include "io/iedecodeguard.h"
#include "io/ieio.h"

namespace {

// Passed to IEDecodeSizeAllowed in IEReadWebPStream as the most canvas pixels that one byte of the
// file may account for.
constexpr double kMaxPixelsPerByte = 65536;

// These deleters let unique_ptr release the demuxer, animation decoder and muxer on every early
// return.
struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
struct MuxDeleter {
  void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};

// Pairs with DecodeKind below and uses the same cases. Any other status, such as a bitstream or
// parameter error, is reported as a corrupt file. Both are only called with a status other than
// VP8_STATUS_OK.
std::string DecodeError(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "libwebp ran out of memory decoding the picture";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the WebP data ends before the picture does";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "the WebP file uses a feature libwebp does not support";
    default:
      return "the WebP bitstream is corrupt";
  }
}

TIEFailureKind DecodeKind(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return TIEFailureKind::SystemError;
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return TIEFailureKind::CutShort;
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return TIEFailureKind::Unsupported;
    default:
      return TIEFailureKind::Corrupt;
  }
}

void ReadChunks(WebPDemuxer* demux, TIOParams& params) {
  WebPChunkIterator it;
  // Only the first chunk of each kind is read, and the iterator is released only when a chunk was
  // found.
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
    params.InputICCProfile().LoadFromBuffer(it.chunk.bytes, int(it.chunk.size));
    WebPDemuxReleaseChunkIterator(&it);
  }
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    const uint8_t* d = it.chunk.bytes;
    size_t n = it.chunk.size;
    // Some writers keep the JPEG-style "Exif\0\0" header in the chunk.
    if (n >= 6 && std::memcmp(d, "Exif\0\0", 6) == 0) {
      d += 6;
      n -= 6;
    }
    // A chunk that was nothing but the header, or one that fails to parse, leaves EXIF_HasEXIFData
    // untouched.
    if (n > 0 && IEParseExifBlock(d, n, params)) params.SetEXIF_HasEXIFData(true);
    WebPDemuxReleaseChunkIterator(&it);
  }
  if (WebPDemuxGetChunk(demux, "XMP ", 1, &it)) {
    // The string is built with an explicit length, so the XMP bytes are kept whole, NULs included.
    params.SetXMP_Info(std::string(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size));
    WebPDemuxReleaseChunkIterator(&it);
  }
}

// Copies BGRA rows into the bitmap and its alpha channel (dropped again when fully opaque).
void StoreBGRA(const uint8_t* bgra, int stride, TIEBitmap* bitmap) {
  // The bitmap must already be 3 bytes a pixel, of the same width and height as the source. The
  // source has 4 bytes a pixel and `stride` bytes a row. A single pixel whose alpha is, say, 128
  // keeps the alpha channel; if every pixel is 255, the channel is dropped.
  TIEBitmap* alpha = bitmap->AlphaChannel();
  bool opaque = true;
  for (int y = 0; y < bitmap->Height(); ++y) {
    const uint8_t* s = bgra + size_t(y) * stride;
    uint8_t* d = bitmap->Scanline(y);
    uint8_t* a = alpha->Scanline(y);
    for (int x = 0; x < bitmap->Width(); ++x, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      a[x] = s[3];
      opaque &= s[3] == 255;
    }
  }
  if (opaque)
    bitmap->RemoveAlphaChannel(false);
  else
    alpha->SyncFull();
}

bool DecodeStill(const std::vector<uint8_t>& data, const WebPBitstreamFeatures& f, TIEBitmap* bitmap,
                 TProgressRec& progress) {
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  // One thread, as dwebp decodes: libwebp's filter thread syncs every macroblock row and costs more
  // CPU than it saves on a busy machine.
  config.options.use_threads = 0;
  std::vector<uint8_t> bgra;
  // Opaque pictures are decoded straight into the bitmap's rows, top row first or (flipped by
  // libwebp) bottom row first; anything else goes through a buffer of libwebp's own layout.
  const bool topDown = !f.has_alpha && IERowsContiguous(*bitmap);
  const bool bottomUp = !f.has_alpha && !topDown && IERowsContiguousBottomUp(*bitmap);
  if (!topDown && !bottomUp) {
    config.output.colorspace = f.has_alpha ? MODE_BGRA : MODE_BGR;
    const int bpp = f.has_alpha ? 4 : 3;
    // A tight buffer, for example 100 x 50 with alpha gives 20000 bytes and a stride of 400.
    bgra.resize(size_t(f.width) * f.height * bpp);
    config.output.u.RGBA.rgba = bgra.data();
    config.output.u.RGBA.stride = f.width * bpp;
    config.output.u.RGBA.size = bgra.size();
  } else {
    config.output.colorspace = MODE_BGR;
    config.options.flip = bottomUp ? 1 : 0;
    config.output.u.RGBA.rgba = bitmap->Scanline(bottomUp ? f.height - 1 : 0);
    config.output.u.RGBA.stride = int(bitmap->RowLen());
    // The size tells libwebp how far it may write: RowLen bytes for each of the height rows,
    // padding included.
    config.output.u.RGBA.size = size_t(bitmap->RowLen()) * f.height;
  }
  // libwebp writes into the memory given here instead of allocating its own, so WebPFreeDecBuffer
  // does not release the bitmap's or the vector's bytes.
  config.output.is_external_memory = 1;
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  // This is called before the status check, so whatever libwebp allocated internally is released
  // on failure too.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    progress.Fail(DecodeKind(status), DecodeError(status));
    return false;
  }
  if (f.has_alpha) {
    StoreBGRA(bgra.data(), f.width * 4, bitmap);
  } else if (!bgra.empty()) {
    for (int y = 0; y < f.height; ++y)
      std::memcpy(bitmap->Scanline(y), bgra.data() + size_t(y) * f.width * 3, size_t(f.width) * 3);
  }
  return true;
}

bool DecodeFirstFrame(const std::vector<uint8_t>& data, TIEBitmap* bitmap, TProgressRec& progress) {
  WebPData wd{data.data(), data.size()};
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_BGRA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, AnimDeleter> dec(WebPAnimDecoderNew(&wd, &options));
  uint8_t* frame = nullptr;
  int timestamp = 0;
  // Any failure, whether while creating the decoder or decoding the first frame, is reported as
  // corruption.
  if (!dec || !WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp)) {
    progress.Fail(TIEFailureKind::Corrupt, "the first frame of the WebP animation cannot be decoded");
    return false;
  }
  // The animation decoder returns the whole composed canvas in BGRA, owned by the decoder, so it
  // is copied before `dec` is destroyed. Its stride is canvas width*4, which is the bitmap's
  // width.
  StoreBGRA(frame, bitmap->Width() * 4, bitmap);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

int StreamWriter(const uint8_t* data, size_t size, const WebPPicture* picture) {
  // custom_ptr is the output vector set in IEWriteWebPStream. Each piece libwebp produces is
  // appended, and returning 1 lets the encoding go on.
  auto* out = static_cast<std::vector<uint8_t>*>(picture->custom_ptr);
  out->insert(out->end(), data, data + size);
  return 1;
}

std::string EncodeError(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "libwebp ran out of memory encoding the picture";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "WebP pictures are at most 16383 pixels wide and high";
    default:
      // Any other encoder error is shown by its number.
      return "libwebp failed to encode the picture (error " + std::to_string(int(e)) + ")";
  }
}

// Adds the metadata chunks to an encoded still picture; returns the assembled file, or the
// picture itself when there is nothing to add.
bool AddChunks(std::vector<uint8_t>& file, TIOParams& params) {
  std::vector<uint8_t> exif;
  // EXIF is written only when the flag is set, the block builds, and it is not empty.
  const bool haveExif = params.EXIF_HasEXIFData() && IEBuildExifBlock(params, exif) && !exif.empty();
  const auto& icc = params.InputICCProfile().Raw();
  const std::string& xmp = params.XMP_Info();
  // When there is nothing to add, `file` is left exactly as the encoder wrote it.
  if (!haveExif && icc.empty() && xmp.empty()) return true;
  WebPData image{file.data(), file.size()};
  // With copy = 0 the muxer refers to `file`'s bytes, so `file` must not change until the assembly
  // below is done.
  std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&image, 0));
  if (!mux) return false;
  auto add = [&](const char* id, const void* p, size_t n) {
    WebPData d{static_cast<const uint8_t*>(p), n};
    // With copy = 1 the muxer keeps its own copy of each chunk, so the local EXIF buffer and the
    // parameter strings need not outlive the call.
    return WebPMuxSetChunk(mux.get(), id, &d, 1) == WEBP_MUX_OK;
  };
  if (!icc.empty() && !add("ICCP", icc.data(), icc.size())) return false;
  if (haveExif && !add("EXIF", exif.data(), exif.size())) return false;
  if (!xmp.empty() && !add("XMP ", xmp.data(), xmp.size())) return false;
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) return false;
  // The assembled bytes are copied out before WebPDataClear frees them. The muxer's references
  // into the old contents of `file` are no longer used by then.
  file.assign(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  return true;
}

}  // namespace

bool IEIsWebPStream(TStream& stream) {
  const int64_t start = stream.Position();
  uint8_t h[12];
  const bool ok =
      stream.Read(h, 12) == 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0;
  // The position is restored whether or not the 12 bytes could be read.
  stream.Seek(start, soBeginning);
  return ok;
}

void IEReadWebPStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                      bool paramsOnly) {
  std::vector<uint8_t> data;
  // The whole rest of the stream is read into memory, because the demuxer and decoders work on one
  // buffer.
  if (!IEReadRestOfStream(stream, data))
    return progress.Fail(TIEFailureKind::SystemError, "the WebP file could not be read");
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 ||
      std::memcmp(data.data() + 8, "WEBP", 4) != 0)
    return progress.Fail(TIEFailureKind::Corrupt, "the file is not a WebP file (no RIFF WEBP header)");
  // The header is checked first, so a file that is not WebP is called corrupt even when libwebp
  // cannot be loaded.
  if (!IEWebPLibraryAvailable()) return progress.Fail(TIEFailureKind::NoCodec, IEWebPLibraryProblem());
  WebPData wd{data.data(), data.size()};
  WebPDemuxState state;
  // The partial demuxer accepts a truncated file and reports in `state` how far it got. A parsed
  // header is enough for the parameters; decoding waits for WEBP_DEMUX_DONE below.
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemuxPartial(&wd, &state));
  if (!demux || state < WEBP_DEMUX_PARSED_HEADER)
    return progress.Fail(TIEFailureKind::Corrupt, "the WebP container is corrupt");
  const int width = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
  const int height = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
  const int frames = int(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT));
  const bool animated = (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0;
  WebPBitstreamFeatures f;
  // An animation may fail this bitstream check and still be decoded through the animation decoder;
  // a still picture may not.
  const VP8StatusCode fs = WebPGetFeatures(data.data(), data.size(), &f);
  if (fs != VP8_STATUS_OK && !animated) return progress.Fail(DecodeKind(fs), DecodeError(fs));

  params.SetWidth(width);
  params.SetHeight(height);
  params.SetOriginalWidth(width);
  params.SetOriginalHeight(height);
  params.SetImageCount(1);
  // A still picture counts as at least one frame even if the demuxer reports 0; an animation keeps
  // the demuxer's count.
  params.SetWEBP_FrameCount(std::max(frames, animated ? 0 : 1));
  // A format of 2 is libwebp's code for a lossless bitstream.
  params.SetWEBP_Lossless(fs == VP8_STATUS_OK && f.format == 2);
  params.SetBitsPerSample(8);
  params.SetSamplesPerPixel(fs == VP8_STATUS_OK && f.has_alpha ? 4 : 3);
  params.UpdateDpi(dpiResetToDefault);
  ReadChunks(demux.get(), params);
  // Returning here, before the completeness check, lets a truncated file still give its size and
  // metadata.
  if (paramsOnly) return;
  if (state != WEBP_DEMUX_DONE)
    return progress.Fail(TIEFailureKind::CutShort, "the WebP file ends before its last chunk");

  // The format caps each side at 16383 pixels, and a flat picture codes to almost nothing (a
  // lossless one with single-symbol codes to no bits at all), so the bytes bound the size only
  // loosely: at most 65536 pixels a byte, which keeps a hostile 100-byte header below 7 million
  // pixels while every real photograph passes.
  if (!IEDecodeSizeAllowed(width, height, int64_t(data.size()), kMaxPixelsPerByte))
    return progress.Fail(TIEFailureKind::OverBudget,
                         "the declared size " + std::to_string(width) + " x " + std::to_string(height) +
                             " exceeds the decode budget or what the file's bytes can hold");
  if (!bitmap->Allocate(width, height, ie24RGB))
    return progress.Fail(TIEFailureKind::SystemError, "no memory for a picture of " + std::to_string(width) +
                                                          " x " + std::to_string(height) + " pixels");
  // The new picture starts without an alpha channel; StoreBGRA takes one again only for a picture
  // that has alpha.
  bitmap->RemoveAlphaChannel(false);
  if (animated) {
    // The decoders report their own failures through `progress`, so their results are not needed
    // here.
    DecodeFirstFrame(data, bitmap, progress);
  } else {
    // The direct-to-rows path and the buffer strides both assume that the bitstream's picture
    // fills the canvas exactly.
    if (f.width != width || f.height != height)
      return progress.Fail(TIEFailureKind::Corrupt, "the WebP picture's size differs from its canvas size");
    DecodeStill(data, f, bitmap, progress);
  }
}

void IEWriteWebPStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  if (!bitmap || bitmap->IsEmpty()) return progress.Fail(TIEFailureKind::Unsupported, "the picture is empty");
  // This is checked before the library is loaded, so an oversized picture gets this message and
  // not a library problem.
  if (bitmap->Width() > WEBP_MAX_DIMENSION || bitmap->Height() > WEBP_MAX_DIMENSION)
    return progress.Fail(TIEFailureKind::Unsupported, "WebP pictures are at most 16383 pixels wide and high");
  if (!IEWebPLibraryAvailable()) return progress.Fail(TIEFailureKind::NoCodec, IEWebPLibraryProblem());
  // `src` may own a converted copy, so it must stay alive until the encoding below is finished.
  TIEWriterSource src = IEWriterSource(bitmap, ie24RGB);
  if (!src.Pixels)
    return progress.Fail(TIEFailureKind::SystemError, "no memory to convert the picture for saving");
  TIEBitmap* px = src.Pixels;
  const int w = px->Width(), h = px->Height();

  WebPConfig config;
  if (!WebPConfigInit(&config))
    return progress.Fail(TIEFailureKind::SystemError, "the linked libwebp does not match its headers");
  // Out-of-range settings are clamped, for example a quality of 150 becomes 100 and a method of 9
  // becomes 6.
  config.quality = float(std::clamp(params.WEBP_Quality(), 0, 100));
  config.method = std::clamp(params.WEBP_Method(), 0, 6);
  config.lossless = params.WEBP_Lossless() ? 1 : 0;
  // Lossless keeps the colour of fully transparent pixels too: what is written reads back exactly.
  config.exact = config.lossless;
  if (!WebPValidateConfig(&config))
    return progress.Fail(TIEFailureKind::Unsupported, "the WebP quality or method is out of range");

  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.width = w;
  pic.height = h;
  // The lossless coder works on ARGB samples and the lossy one on YUV, so the import is told which
  // one to build.
  pic.use_argb = config.lossless;
  int ok = 0;
  if (src.Alpha) {
    // The BGR rows and the separate alpha channel are interleaved into one tight BGRA buffer with
    // a stride of w*4.
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = px->Scanline(y);
      const uint8_t* a = src.Alpha->Scanline(y);
      uint8_t* d = bgra.data() + size_t(y) * w * 4;
      for (int x = 0; x < w; ++x, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = a[x];
      }
    }
    ok = WebPPictureImportBGRA(&pic, bgra.data(), w * 4);
  } else if (IERowsContiguous(*px)) {
    // With contiguous rows the bitmap is imported in place; RowLen as the stride skips any row
    // padding.
    ok = WebPPictureImportBGR(&pic, px->Scanline(0), int(px->RowLen()));
  } else {
    // Otherwise the rows are packed tightly first, w*3 bytes each.
    std::vector<uint8_t> bgr(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) std::memcpy(bgr.data() + size_t(y) * w * 3, px->Scanline(y), size_t(w) * 3);
    ok = WebPPictureImportBGR(&pic, bgr.data(), w * 3);
  }
  if (!ok) {
    WebPPictureFree(&pic);
    return progress.Fail(TIEFailureKind::SystemError, "libwebp ran out of memory taking the picture");
  }
  std::vector<uint8_t> file;
  pic.writer = StreamWriter;
  pic.custom_ptr = &file;
  const int encoded = WebPEncode(&config, &pic);
  // The error code is read before WebPPictureFree resets the picture.
  const WebPEncodingError error = pic.error_code;
  WebPPictureFree(&pic);
  if (!encoded) return progress.Fail(TIEFailureKind::SystemError, EncodeError(error));
  if (!AddChunks(file, params))
    return progress.Fail(TIEFailureKind::SystemError, "libwebp's muxer failed to add the metadata chunks");
  // A short write is reported, but the bytes already written stay in the stream.
  if (stream.Write(file.data(), int64_t(file.size())) != int64_t(file.size()))
    progress.Fail(TIEFailureKind::SystemError, "the WebP file could not be written in full");
}
