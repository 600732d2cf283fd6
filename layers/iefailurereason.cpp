#include "layers/iefailurereason.h"

#include <filesystem>

#include "io/ieformatrecord.h"
#include "io/ieioformats.h"

std::string IEFormatName(TIOFileType ft) {
  const TIEFileFormatInfo* e = FindFormatById(ft);
  return e ? e->FullName : "format " + std::to_string(ft);
}

std::string IELoadFailureReason(const TIEIO& io, const std::string& file) {
  std::error_code ec;
  if (io.LastFailure().Failed()) {
    // A reader handed bytes of no format at all (a text file named .png) calls them corrupt, or cut
    // short when they are fewer than its signature; when no format claims them by content either,
    // the user's answer is that the format is not recognised.
    const TIEFailureKind kind = io.LastFailure().Kind;
    const bool noFormatAtAll = (kind == TIEFailureKind::Corrupt || kind == TIEFailureKind::CutShort) &&
                               std::filesystem::is_regular_file(file, ec) &&
                               DetectFileFormat(file, dmContent) == ftUnknown;
    return noFormatAtAll ? "the format is not recognised (" + IEFailureText(io.LastFailure()) + ")"
                         : IEFailureText(io.LastFailure());
  }
  if (!std::filesystem::exists(file, ec)) return "there is no such file";
  if (std::filesystem::is_directory(file, ec)) return "it is a folder";
  const TIOFileType byContent = DetectFileFormat(file, dmContent);
  if (byContent == ftUnknown) return "the format is not recognised";
  if (!IECanReadFormat(byContent)) return "this build has no reader for " + IEFormatName(byContent);
  return "the file could not be read (a damaged or unsupported " + IEFormatName(byContent) + " file)";
}

std::string IESaveFailureReason(const TIEIO& io, TIOFileType ft) {
  if (io.LastFailure().Failed()) return IEFailureText(io.LastFailure());
  if (ft == ftUnknown) return "no format this build writes has that file extension";
  if (!IECanWriteFormat(ft)) return "this build has no writer for " + IEFormatName(ft);
  return "the " + IEFormatName(ft) + " writer failed (unsupported options or the disk refused the data)";
}
