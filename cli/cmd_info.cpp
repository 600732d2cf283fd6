/*
 * Implements the info command: it reads --native and --index, then loads each file in turn with
 * its own TIEIO and prints one JSON object per line. The object holds the reader's params and the
 * loaded bitmap's shape. It also holds every params field whose name starts with a prefix
 * PrefixesOf gives for the detected format, each rendered by JsonValue according to its kind.
 * Layer files add their layer listing and JPEG files their kept markers. A file that fails to load
 * is reported on stderr; the status becomes 1 and the next file is still processed.
 */
#include <iostream>
#include <sstream>

#include "cli/clicore.h"
#include "cli/commands.h"
#include "io/ieioformats.h"
#include "layers/ielayerfile.h"

namespace {

const char* kInfoHelp =
    "usage: rgbchan info [--native] [--index N] FILE...\n"
    "\n"
    "Loads each FILE (its format found by extension, else by content) and prints one JSON object\n"
    "per line: the detected format (id and name), width, height, bits per sample, samples per pixel,\n"
    "DPI, image count, the pixel format of the loaded bitmap, whether it has alpha, and the\n"
    "format-specific parameters the reader filled; \"warning\" says when only part of the picture\n"
    "could be read (a file cut short).\n"
    "\n"
    "  --native    keep paletted, grey, 16-bit and 32-bit pixel formats (no conversion to RGB)\n"
    "  --index N   page or frame to load\n"
    "\n"
    "Exit status: 0 all files loaded, 1 a file could not be loaded, 2 usage error.\n";

// The parameter-name prefix of each format's own fields.
std::vector<std::string> PrefixesOf(TIOFileType ft) {
  // Formats not named here give no prefixes, so their "params" object is empty.
  switch (ft) {
    case ftBMP:
      return {"BMP_"};
    case ftPCX:
      return {"PCX_"};
    case ftJPEG:
      return {"JPEG_", "EXIF_"};
    case ftPNG:
      return {"PNG_", "EXIF_"};
    case ftGIF:
      return {"GIF_"};
    case ftTIFF:
      return {"TIFF_", "EXIF_"};
    case ftLYR:
      return {"IEN_"};
    case ftPXM:
      return {"PXM_"};
    case ftTGA:
      return {"TGA_"};
    case ftWEBP:
      return {"WEBP_", "EXIF_"};
    case ftHEIF:
    case ftAVIF:
      return {"HEIF_", "EXIF_"};
    default:
      return {};
  }
}

std::string JsonValue(const TIOParamFieldInfo& f, const std::string& text) {
  // INT, DBL and BOOL text goes out unquoted, exactly as IOParamsGetByName wrote it.
  if (f.Kind == "INT" || f.Kind == "DBL") return text;
  if (f.Kind == "BOOL") return text;
  // Splits on ';' into an array of JSON strings: "a;b" gives ["a","b"], "a;" gives ["a",""], and
  // empty text gives [].
  if (f.Kind == "LIST") {
    std::string out = "[";
    size_t start = 0;
    bool first = true;
    if (!text.empty()) {
      while (true) {
        size_t end = text.find(';', start);
        out += (first ? "" : ",") +
               cli::JsonString(text.substr(start, end == std::string::npos ? end : end - start));
        first = false;
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    return out + "]";
  }
  // Any other kind is quoted as a string.
  return cli::JsonString(text);
}

}  // namespace

namespace {
// A layer file also lists its layers: names, positions, operations and display offsets.
void AppendLayerListing(std::ostringstream& o, const std::string& file) {
  TIELayerFileListing listing;
  try {
    // A listing failure or exception only leaves out the "layers" key; the rest of the object is
    // still printed.
    if (!IEListLayersFile(file, listing)) return;
  } catch (const std::exception&) {
    return;
  }
  // Starts with a comma because it is appended after the object's other keys.
  o << ",\"layers\":[";
  for (size_t i = 0; i < listing.Layers.size(); ++i) {
    const TIELayerFileEntry& l = listing.Layers[i];
    o << (i ? "," : "") << "{\"name\":" << cli::JsonString(l.Name) << ",\"x\":" << l.PosX
      << ",\"y\":" << l.PosY << ",\"width\":" << l.Width << ",\"height\":" << l.Height
      << ",\"operation\":" << cli::JsonString(IERenderOperationName(l.Operation)) << ",\"offsets\":["
      << l.ChannelOffset[0] << "," << l.ChannelOffset[1] << "," << l.ChannelOffset[2] << "]"
      << ",\"visible\":" << (l.Visible ? "true" : "false") << ",\"transparency\":" << l.Transparency
      << ",\"opacity\":" << l.Opacity << ",\"has_alpha\":" << (l.HasAlpha ? "true" : "false") << "}";
  }
  o << "]";
}
}  // namespace

int RunInfoCommand(const std::vector<std::string>& args) {
  if (cli::WantsHelp(args)) {
    std::cout << kInfoHelp;
    return 0;
  }
  bool native = false;
  int index = -1;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--native") {
      native = true;
    } else if (args[i] == "--index") {
      if (i + 1 >= args.size() || !cli::ParseInt(args[i + 1], index) || index < 0) {
        std::cerr << "rgbchan info: --index needs a page number (0 or more)\n";
        return 2;
      }
      ++i;
    } else if (args[i].rfind("--", 0) == 0) {
      std::cerr << "rgbchan info: unknown option " << args[i] << "\n" << kInfoHelp;
      return 2;
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.empty()) {
    std::cerr << "rgbchan info: no file given\n" << kInfoHelp;
    return 2;
  }
  // Once set to 1, the status stays 1 even if later files load.
  int status = 0;
  for (const std::string& file : files) {
    // A fresh TIEIO per file keeps params and the bitmap from carrying over between files.
    TIEIO io;
    std::string reason;
    bool ok;
    {
      cli::ProgressBar bar(io, "loading " + file);
      ok = cli::Load(io, file, index, native, reason);
    }
    if (!ok) {
      std::cerr << "rgbchan info: " << reason << "\n";
      status = 1;
      continue;
    }
    TIOParams& p = io.Params();
    TIEBitmap* bmp = io.IEBitmap();
    // An id missing from the registry gives a null fmt, printed as an empty name.
    TIEFileFormatInfo* fmt = FindFormatById(p.FileType());
    std::ostringstream o;
    o << "{\"file\":" << cli::JsonString(file) << ",\"format\":{\"id\":" << p.FileType()
      << ",\"name\":" << cli::JsonString(fmt ? fmt->FullName : "") << "}"
      << ",\"width\":" << p.Width() << ",\"height\":" << p.Height()
      << ",\"bits_per_sample\":" << p.BitsPerSample() << ",\"samples_per_pixel\":" << p.SamplesPerPixel()
      << ",\"dpi\":{\"x\":" << p.DpiX() << ",\"y\":" << p.DpiY() << "}"
      << ",\"image_count\":" << p.ImageCount()
      << ",\"pixel_format\":" << cli::JsonString(kIEPixelFormatInfo[bmp->PixelFormat()].Name)
      << ",\"bitmap_width\":" << bmp->Width() << ",\"bitmap_height\":" << bmp->Height()
      << ",\"has_alpha\":" << (bmp->HasAlphaChannel() ? "true" : "false")
      << ",\"color_map_count\":" << p.ColorMapCount() << ",\"params\":{";
    bool first = true;
    for (const TIOParamFieldInfo& f : IOParamsFields()) {
      bool wanted = false;
      // rfind(prefix, 0) == 0 is a starts-with test; a field is kept if any of the format's
      // prefixes match.
      for (const std::string& prefix : PrefixesOf(p.FileType())) wanted |= f.Name.rfind(prefix, 0) == 0;
      // BYTES fields are never printed.
      if (!wanted || f.Kind == "BYTES") continue;
      std::string text;
      IOParamsGetByName(p, f.Name, text);
      // The first flag puts a comma before every field but the first.
      o << (first ? "" : ",") << cli::JsonString(f.Name) << ":" << JsonValue(f, text);
      first = false;
    }
    o << "}";
    // A picture loaded only in part says so.
    if (!io.LastFailure().Warning.empty()) o << ",\"warning\":" << cli::JsonString(io.LastFailure().Warning);
    if (p.FileType() == ftLYR) AppendLayerListing(o, file);
    if (p.FileType() == ftJPEG) {
      // The segments the reader kept (APPn, COM, ...), by marker code and length.
      const TIEMarkerList& markers = p.JPEG_MarkerList();
      o << ",\"jpeg_markers\":[";
      for (int i = 0; i < markers.Count(); ++i)
        o << (i ? "," : "") << "{\"marker\":" << int(markers.MarkerType(i))
          << ",\"length\":" << markers.MarkerLength(i) << "}";
      o << "]";
    }
    // Closes the object opened with "file".
    o << "}";
    std::cout << o.str() << "\n";
  }
  return status;
}
