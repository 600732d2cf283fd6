/*
 * Implements rgbchan convert: it parses the arguments and checks the save parameters and OUT's
 * extension before touching IN, then converts. A plain conversion first tries
 * TIEIO::ConvertFileInBands, which streams rows from reader to writer. When that answers
 * NotInBands, or the conversion is not plain, the picture is loaded whole, the parameters are
 * applied, its depth is fitted to PCX where needed, and it is saved. Both paths share
 * FitDepthToWriter and report failures through TIEIO's recorded failure.
 */
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cli/clicore.h"
#include "cli/commands.h"
#include "io/ieformatrecord.h"
#include "io/ieio.h"
#include "io/ieioformats.h"

namespace {
const char* kConvertHelp =
    "usage: rgbchan convert IN OUT [--index N] [--native] [--param NAME=VALUE ...]\n"
    "\n"
    "Loads IN (format by extension, else by content) and saves it to OUT in the format OUT's\n"
    "extension names; OUT without an extension is written in the format IN was read in, and an\n"
    "extension no format claims is refused. When the target format cannot hold the\n"
    "loaded depth (16-bit grey in PCX), the picture is written at the nearest depth it can hold\n"
    "and a note says so on stderr.\n"
    "\n"
    "  --index N            page or frame of IN to load\n"
    "  --native             keep IN's pixel format instead of converting it to 24-bit RGB\n"
    "  --param NAME=VALUE   set an I/O parameter for the save, by its name; enumerations by their\n"
    "                       names, colours as #RRGGBB, lists as a;b;c. Repeatable. Examples:\n"
    "                         --param BMP_Version=ioBMP_V5 --param BitsPerSample=4\n"
    "                         --param PCX_Compression=ioPCX_UNCOMPRESSED --param JPEG_Quality=90\n"
    "\n"
    "A plain conversion (no --native, no --index) from a BMP or raw portable anymap to a JPEG,\n"
    "an RGB PNG or a portable anymap passes the rows from the reader to the writer in bands,\n"
    "without holding the whole picture; the file written is the same. Everything else loads the\n"
    "whole picture, then saves it.\n"
    "RGBCHAN_WHOLE_PICTURE=1 in the environment always takes the whole picture.\n"
    "\n"
    "The target is replaced only when the whole picture was written.\n"
    "Exit status: 0 saved, 1 the load or the save failed, 2 usage error.\n";

// A depth (bits per sample, samples per pixel) that the target cannot hold is moved to the nearest
// one it can; answers a note for the user, or "" when the depth stays. PCX holds 1, 4 and 8 bits
// in one plane and 8 bits in three.
std::string FitDepthToWriter(TIOFileType ft, TIOParams& params) {
  // Only PCX is adjusted; every other type keeps its depth.
  if (ft != ftPCX) return "";
  const int bps = params.BitsPerSample(), spp = params.SamplesPerPixel();
  // One bit per sample counts as depth 1 whatever the samples per pixel; otherwise the depth is
  // bits times samples, e.g. 8-bit RGB gives 24.
  const int depth = bps == 1 ? 1 : bps * spp;
  if (depth == 1 || depth == 4 || depth == 8 || depth == 24) return "";
  const auto describe = [](int b, int s) {
    const char* kind = s == 1 ? "grey" : s == 2 ? "grey with alpha" : s == 3 ? "RGB" : "RGB with alpha";
    return std::to_string(b) + "-bit " + kind;
  };
  const std::string from = describe(bps, spp);
  // For example, 16-bit grey (depth 16) becomes 8-bit grey, 2-bit grey becomes 4-bit grey, and
  // 8-bit RGB with alpha (depth 32) becomes 8-bit RGB.
  if (spp <= 2) {
    params.SetBitsPerSample(bps < 4 ? 4 : 8);
    params.SetSamplesPerPixel(1);
  } else {
    params.SetBitsPerSample(8);
    params.SetSamplesPerPixel(3);
  }
  return "PCX cannot hold " + from + " pictures; writing " +
         describe(params.BitsPerSample(), params.SamplesPerPixel()) + " instead";
}

}  // namespace

int RunConvertCommand(const std::vector<std::string>& args) {
  if (cli::WantsHelp(args)) {
    std::cout << kConvertHelp;
    return 0;
  }
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> params;
  int index = -1;
  bool native = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--native") {
      native = true;
    } else if (a == "--index") {
      if (i + 1 >= args.size() || !cli::ParseInt(args[i + 1], index) || index < 0) {
        std::cerr << "rgbchan convert: --index needs a page number (0 or more)\n";
        return 2;
      }
      ++i;
    } else if (a == "--param" || a.rfind("--param=", 0) == 0) {
      std::string kv;
      if (a == "--param") {
        if (i + 1 >= args.size()) {
          std::cerr << "rgbchan convert: --param needs NAME=VALUE\n";
          return 2;
        }
        kv = args[++i];
      } else {
        // Drops the 8 characters of "--param=", leaving NAME=VALUE.
        kv = a.substr(8);
      }
      const size_t eq = kv.find('=');
      // An empty NAME ('=' first) or a missing '=' fails; an empty VALUE is left for
      // IOParamsSetByName to judge.
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "rgbchan convert: --param needs NAME=VALUE, got \"" << kv << "\"\n";
        return 2;
      }
      params.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (a.rfind("--", 0) == 0) {
      std::cerr << "rgbchan convert: unknown option " << a << "\n" << kConvertHelp;
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) {
    std::cerr << "rgbchan convert: need exactly IN and OUT\n" << kConvertHelp;
    return 2;
  }
  // Check the parameters before any work, so a typo never costs a load.
  {
    // The parameters go into a scratch TIOParams that is then discarded; the later calls set them
    // again without checking the answer, since each name and value already passed here.
    TIOParams probe;
    for (const auto& [name, value] : params) {
      std::string error;
      if (!IOParamsSetByName(probe, name, value, &error)) {
        std::cerr << "rgbchan convert: " << error << "\n";
        return 2;
      }
    }
  }
  // An extension that names no writable format is a usage error, found before any work.
  TIOFileType ft = SaveTypeFromExtension(files[1]);
  const TIEFileFormatInfo* target = ft != ftUnknown ? FindFormatById(ft) : nullptr;
  const bool hasExtension = !IEExtractFileExt(std::filesystem::path(files[1]).filename().string()).empty();
  // OUT without an extension passes with ft unknown and is then written in the format IN was read
  // in.
  if (hasExtension && !target) {
    std::cerr << "rgbchan convert: no format has the extension of \"" << files[1]
              << "\"; writable extensions: " << cli::WritableExtensions() << "\n";
    return 2;
  }
  // A plain conversion passes the rows from the reader to the writer in bands, without holding
  // the picture, when both formats can; everything else loads and saves the whole picture.
  // RGBCHAN_WHOLE_PICTURE=1 always takes the whole picture (tests compare the two ways).
  const char* whole = std::getenv("RGBCHAN_WHOLE_PICTURE");
  // The variable counts as set when it is non-empty and not "0"; --native and --index always take
  // the whole-picture path.
  if (!native && index < 0 && !(whole && *whole && std::string(whole) != "0")) {
    const TIOFileType sourceType = DetectFileFormat(files[0], dmContent);
    // Only when the whole-picture load would use the same reader first: by the extension.
    if (sourceType != ftUnknown && FileTypeFromExtension(files[0]) == sourceType) {
      TIEIO io;
      std::string note;
      // Applied to the writer's parameters; note records any depth change so it can be printed
      // whatever the outcome.
      const auto prepareSave = [&](TIOParams& p) {
        for (const auto& [name, value] : params) IOParamsSetByName(p, name, value);
        note = FitDepthToWriter(ft == ftUnknown ? sourceType : ft, p);
      };
      TIEIO::TBandConversion outcome;
      try {
        cli::ProgressBar bar(io, "converting " + files[0]);
        outcome = io.ConvertFileInBands(files[0], sourceType, files[1], ft == ftUnknown ? sourceType : ft,
                                        prepareSave);
      } catch (const std::exception& e) {
        // The bar was destroyed as the try block unwound, so these lines start clean.
        if (!note.empty()) std::cerr << "rgbchan convert: note: " << note << "\n";
        std::cerr << "rgbchan convert: " << e.what() << "\n";
        return 1;
      }
      // NotInBands means nothing was done and falls through to the whole-picture path below; any
      // other outcome ends the command here.
      if (outcome != TIEIO::TBandConversion::NotInBands) {
        if (!note.empty()) std::cerr << "rgbchan convert: note: " << note << "\n";
        cli::PrintWarning(io, "convert", files[0]);
        if (outcome == TIEIO::TBandConversion::Failed) {
          std::cerr << "rgbchan convert: " << cli::SaveFailureReason(io, files[1]) << "\n";
          return 1;
        }
        return 0;
      }
    }
  }
  TIEIO io;
  std::string reason;
  {
    // The block ends the bar before the warning, the note and the save messages are printed.
    cli::ProgressBar bar(io, "loading " + files[0]);
    if (!cli::Load(io, files[0], index, native, reason)) {
      std::cerr << "rgbchan convert: " << reason << "\n";
      return 1;
    }
  }
  cli::PrintWarning(io, "convert", files[0]);
  // Set after the load, so the user's values take the place of what the load left in io.Params().
  for (const auto& [name, value] : params) IOParamsSetByName(io.Params(), name, value);
  // Without an extension, OUT gets the type IN was read as.
  if (ft == ftUnknown) ft = io.Params().FileType();
  const std::string note = FitDepthToWriter(ft, io.Params());
  if (!note.empty()) std::cerr << "rgbchan convert: note: " << note << "\n";
  try {
    cli::ProgressBar bar(io, "saving " + files[1]);
    io.SaveToFile(files[1], ft);
  } catch (const std::exception& e) {
    std::cerr << "rgbchan convert: " << e.what() << "\n";
    return 1;
  }
  // A save can fail without throwing; Aborting is how that shows.
  if (io.Aborting()) {
    std::cerr << "rgbchan convert: " << cli::SaveFailureReason(io, files[1]) << "\n";
    return 1;
  }
  return 0;
}
