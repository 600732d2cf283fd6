// rgbchan --version: the program's version and the versions of the image libraries it uses.
#include <png.h>
#include <webp/decode.h>
#include <zlib.h>

#include <cstdio>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "cli/clicore.h"
#include "codecs/heif/heif_codec.h"
#include "codecs/heif/heif_module_loader.h"
#include "codecs/webp/webp_library.h"

#define RGBCHAN_STRINGIFY_(x) #x
#define RGBCHAN_STRINGIFY(x) RGBCHAN_STRINGIFY_(x)

namespace cli {

std::string VersionText() {
  std::string text = "rgbchan " RGBCHAN_VERSION "\n";
  // libjpeg has no call that answers its version; the headers we were built with name it.
#ifdef LIBJPEG_TURBO_VERSION
  text += "libjpeg-turbo " RGBCHAN_STRINGIFY(LIBJPEG_TURBO_VERSION) " (libjpeg API " RGBCHAN_STRINGIFY(
      JPEG_LIB_VERSION) ", as built)\n";
#else
  text += "libjpeg API " RGBCHAN_STRINGIFY(JPEG_LIB_VERSION) " (as built)\n";
#endif
  // libpng and zlib answer the version of the library loaded at run time.
  text += std::string("libpng ") + png_get_libpng_ver(nullptr) + "\n";
  text += std::string("zlib ") + zlibVersion() + "\n";
  // libwebp answers 0xMMmmpp (major, minor, revision), through its module (loaded for this question).
  if (IEWebPLibraryAvailable()) {
    const int webp = WebPGetDecoderVersion();
    text += "libwebp " + std::to_string((webp >> 16) & 0xff) + "." + std::to_string((webp >> 8) & 0xff) +
            "." + std::to_string(webp & 0xff) + "\n";
  } else {
    text += IEWebPLibraryProblem() + "\n";
  }
  // libheif answers a string, from the HEIF/AVIF module (loaded for this question only).
  const std::string heif = IEHeifLibraryVersion();
  text += (heif.empty() ? IEHeifModuleProblem() : "libheif " + heif) + "\n";
  return text;
}

}  // namespace cli
