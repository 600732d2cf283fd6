// The libwebp functions the WebP codec and `rgbchan --version` call, each defined here under its
// own name and passing the call to the library loaded on first use (webp_library.h). The program
// links no libwebp itself, so these definitions are the only ones it sees; libwebp's headers
// declare them, so a signature that differs from the library's does not compile. A function asked
// for while the library is unavailable answers failure (the codec checks IEWebPLibraryAvailable
// first and never gets there).
#include "codecs/webp/webp_library.h"

#include <dlfcn.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <mutex>

#include "codecs/codec_module.h"

namespace {

struct Library {
  std::once_flag once;
  void* handle = nullptr;
  std::string problem;
};

Library& Loaded() {
  static Library library;
  std::call_once(library.once, [] {
    std::string why;
    library.handle = IEOpenCodecModule("librgbchan-webp.so", "RGBCHAN_WEBP_MODULE", why);
    if (!library.handle) {
      library.problem = "WebP support is not available: " + why;
      return;
    }
    // The module is only a list of libraries: check that they are the ones it must bring.
    if (!dlsym(library.handle, "WebPDecode") || !dlsym(library.handle, "WebPMuxAssemble") ||
        !dlsym(library.handle, "WebPDemuxGetI")) {
      const char* e = dlerror();
      library.problem = std::string(
                            "WebP support is not available: the module does not bring libwebp, "
                            "libwebpmux and libwebpdemux: ") +
                        (e ? e : "a function is missing");
      library.handle = nullptr;
    }
  });
  return library;
}

// The library's own function (dlsym through the module searches the libraries it brings).
template <typename Fn>
Fn Real(const char* name) {
  void* h = Loaded().handle;
  return h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
}

}  // namespace

bool IEWebPLibraryAvailable() { return Loaded().handle != nullptr; }

std::string IEWebPLibraryProblem() { return Loaded().problem; }

// Defines libwebp's function `name` (returning `type`, with the parameter list `params` and the
// same names as `args`) to call the loaded library's, or answer `failed` without one.
#define IE_WEBP_PASS_ON(type, name, params, args, failed) \
  extern "C" type name params {                           \
    using Fn = type(*) params;                            \
    static const Fn real = Real<Fn>(#name);               \
    if (!real) return failed;                             \
    return real args;                                     \
  }

// decode.h
IE_WEBP_PASS_ON(int, WebPGetDecoderVersion, (void), (), 0)
IE_WEBP_PASS_ON(VP8StatusCode, WebPGetFeaturesInternal,
                (const uint8_t* data, size_t size, WebPBitstreamFeatures* features, int version),
                (data, size, features, version), VP8_STATUS_UNSUPPORTED_FEATURE)
IE_WEBP_PASS_ON(int, WebPInitDecoderConfigInternal, (WebPDecoderConfig * config, int version),
                (config, version), 0)
IE_WEBP_PASS_ON(VP8StatusCode, WebPDecode, (const uint8_t* data, size_t size, WebPDecoderConfig* config),
                (data, size, config), VP8_STATUS_UNSUPPORTED_FEATURE)
IE_WEBP_PASS_ON(void, WebPFreeDecBuffer, (WebPDecBuffer * buffer), (buffer), void())
IE_WEBP_PASS_ON(void, WebPFree, (void* ptr), (ptr), void())

// encode.h
IE_WEBP_PASS_ON(int, WebPConfigInitInternal,
                (WebPConfig * config, WebPPreset preset, float quality, int version),
                (config, preset, quality, version), 0)
IE_WEBP_PASS_ON(int, WebPValidateConfig, (const WebPConfig* config), (config), 0)
IE_WEBP_PASS_ON(int, WebPPictureInitInternal, (WebPPicture * picture, int version), (picture, version), 0)
IE_WEBP_PASS_ON(void, WebPPictureFree, (WebPPicture * picture), (picture), void())
IE_WEBP_PASS_ON(int, WebPPictureImportBGR, (WebPPicture * picture, const uint8_t* bgr, int stride),
                (picture, bgr, stride), 0)
IE_WEBP_PASS_ON(int, WebPPictureImportBGRA, (WebPPicture * picture, const uint8_t* bgra, int stride),
                (picture, bgra, stride), 0)
IE_WEBP_PASS_ON(int, WebPEncode, (const WebPConfig* config, WebPPicture* picture), (config, picture), 0)

// demux.h
IE_WEBP_PASS_ON(WebPDemuxer*, WebPDemuxInternal,
                (const WebPData* data, int allowPartial, WebPDemuxState* state, int version),
                (data, allowPartial, state, version), nullptr)
IE_WEBP_PASS_ON(void, WebPDemuxDelete, (WebPDemuxer * demux), (demux), void())
IE_WEBP_PASS_ON(uint32_t, WebPDemuxGetI, (const WebPDemuxer* demux, WebPFormatFeature feature),
                (demux, feature), 0)
IE_WEBP_PASS_ON(int, WebPDemuxGetChunk,
                (const WebPDemuxer* demux, const char fourcc[4], int number, WebPChunkIterator* iter),
                (demux, fourcc, number, iter), 0)
IE_WEBP_PASS_ON(void, WebPDemuxReleaseChunkIterator, (WebPChunkIterator * iter), (iter), void())
IE_WEBP_PASS_ON(int, WebPAnimDecoderOptionsInitInternal, (WebPAnimDecoderOptions * options, int version),
                (options, version), 0)
IE_WEBP_PASS_ON(WebPAnimDecoder*, WebPAnimDecoderNewInternal,
                (const WebPData* data, const WebPAnimDecoderOptions* options, int version),
                (data, options, version), nullptr)
IE_WEBP_PASS_ON(int, WebPAnimDecoderGetNext, (WebPAnimDecoder * decoder, uint8_t** buf, int* timestamp),
                (decoder, buf, timestamp), 0)
IE_WEBP_PASS_ON(void, WebPAnimDecoderDelete, (WebPAnimDecoder * decoder), (decoder), void())

// mux.h
IE_WEBP_PASS_ON(WebPMux*, WebPMuxCreateInternal, (const WebPData* data, int copy, int version),
                (data, copy, version), nullptr)
IE_WEBP_PASS_ON(void, WebPMuxDelete, (WebPMux * mux), (mux), void())
IE_WEBP_PASS_ON(WebPMuxError, WebPMuxSetChunk,
                (WebPMux * mux, const char fourcc[4], const WebPData* data, int copy),
                (mux, fourcc, data, copy), WEBP_MUX_BAD_DATA)
IE_WEBP_PASS_ON(WebPMuxError, WebPMuxAssemble, (WebPMux * mux, WebPData* assembled), (mux, assembled),
                WEBP_MUX_BAD_DATA)
