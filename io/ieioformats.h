#pragma once
// The process-wide registry of file formats (names, extensions, capabilities), the lookups by id and
// extension, and the detection of a format from a stream's content.
#include <memory>
#include <string>
#include <vector>

#include "io/ieiotypes.h"
#include "platform/iestreams.h"

using TIETryImageStream = bool (*)(TStream& stream, TIOFileType tryingFormat);
using TIECountImageStream = int (*)(TStream& stream);
// Content test of a format with a codec: called with the stream at the start of the picture; answers
// whether the bytes hold this format.
using TIEFormatContentTest = bool (*)(TStream& stream);

// One registry entry. For the built-in rows the four functions only mark capabilities (a reader is
// present exactly when the format is readable, and so on); TIEIO reads and writes built-in formats
// through its own per-format methods. Entries registered from outside carry real functions.
class TIEFileFormatInfo {
 public:
  TIOFileType FileType = ftUnknown;
  std::string FullName;
  std::string Extensions;  // without dots, ";"-separated, upper case as registered
  bool InternalFormat = false;
  TIEReadImageStream ReadFunction = nullptr;
  TIEWriteImageStream WriteFunction = nullptr;
  TIETryImageStream TryFunction = nullptr;
  TIECountImageStream CountFunction = nullptr;

  // The first extension, lowercased, or "".
  std::string SuitableExtension() const;
};

// The registry, in build order; the built-in rows are made on first use.
std::vector<std::unique_ptr<TIEFileFormatInfo>>& IEFileFormats();
int IEFileFormatCount();
TIEFileFormatInfo* IEGetFileFormat(int index);

// Registration of an outside format: appended to the registry. The second overload accepts the
// internal flag, dialog page and suitable extension of the original interface and stores none.
TIEFileFormatInfo* IEAddFileFormat(TIOFileType fileType, const std::string& fullName,
                                   const std::string& extensions, TIEReadImageStream readFunction,
                                   TIEWriteImageStream writeFunction, TIETryImageStream tryFunction,
                                   TIECountImageStream countFunction = nullptr);
TIEFileFormatInfo* IEAddFileFormat(TIOFileType fileType, const std::string& fullName,
                                   const std::string& extensions, TIEReadImageStream readFunction,
                                   TIEWriteImageStream writeFunction, TIETryImageStream tryFunction,
                                   TIECountImageStream countFunction, bool internalFormat, int dialogPage,
                                   const std::string& suitableExtension);
// Frees the first entry with that id; false when there is none.
bool IERemoveFileFormat(TIOFileType fileType);

// nullptr for id 0 and unknown ids.
TIEFileFormatInfo* FindFormatById(TIOFileType id);
// ext with or without its dot, any case; nullptr when no entry claims it.
TIEFileFormatInfo* FindFormatByExtension(const std::string& ext);
// The id for a name's extension (media extensions give ftMPEG / ftWMV), or 0. Does not open the file.
TIOFileType FileTypeFromExtension(const std::string& fileName);

// The extension of a name from its last "." (with the dot), or "" when the name has none.
std::string IEExtractFileExt(const std::string& fileName);
// Whether ext (with or without dot) is in a "*.EXT;*.EXT" list; "*.*" matches everything.
bool ExtensionInList(const std::string& ext, const std::string& list);
// The output format for a file name by its extension; the ".avi" row only when includeAVI is set.
TIOFileType SaveTypeFromExtension(const std::string& fileName, bool includeAVI = false);
// The camera-raw extensions, ";"-separated without dots.
const std::string& IECameraRawExtensions();

// The format found in the stream's content from its current position, or 0. Never raises; the
// position is the same afterwards. The built-in signature chain runs first (it knows the order the
// built-in tests must run in), then the content tests of the formats with a codec.
TIOFileType DetectStreamFormat(TStream& stream);

// Where detection finds the content test of a built-in row's format (nullptr when that format
// brings none). The format records install their lookup here when they are installed (the records
// sit above this catalogue and fill its rows, so the catalogue asks them only through this hook);
// until then detection runs the signature chain alone.
using TIEContentTestLookup = TIEFormatContentTest (*)(TIOFileType id);
void IESetContentTestLookup(TIEContentTestLookup lookup);

enum TIEDetectMode { dmContent = 0, dmContentMatchingExtension = 1, dmContentElseExtension = 2 };
// Opens the file (0 for an empty name, a missing file or a folder) and reconciles content and extension.
TIOFileType DetectFileFormat(const std::string& fileName, TIEDetectMode mode = dmContent);
