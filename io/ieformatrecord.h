#pragma once
// One record per format with a codec: who reads and writes it and what it can do. The records are
// made in one list (formats/formats.cpp, IERegisterFormats) and installed here once at program start;
// TIEIO, `rgbchan formats` and the dialog filters all look formats up in what was installed.
//
// The registry of ieioformats.h stays the catalogue of every format this system knows by name and
// extension (many of them without a codec in this build); a record adds the codec to its row.
#include <memory>
#include <string>
#include <vector>

#include "io/ieioformats.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

class TIEIO;

// A record's content test (TIEFormatContentTest, ieioformats.h) is what detection asks after the
// built-in signature chain; installing or replacing records hands IEFormatContentTest to the
// catalogue as its lookup (IESetContentTestLookup).

// Readers and writers of a format whose file is a whole layered view rather than one picture (layer
// files): they go through the I/O object to reach its view or bitmap.
using TIEReadIntoIO = bool (*)(TIEIO& io, TStream& stream, bool append);
using TIEWriteFromIO = bool (*)(TIEIO& io, TStream& stream, bool selectedOnly);

// What a format's codec can do on this machine, asked of the codec itself.
struct TIEFormatAbilities {
  bool Read = false;
  bool Write = false;
  std::string Note;  // what is missing, for the format list; "" when nothing is
};

struct TIEFormatRecord {
  TIOFileType Id = ftUnknown;
  std::string Name;        // as `rgbchan formats` and the dialogs show it
  std::string Extensions;  // without dots, ";"-separated, upper case; the first one is the usual one
  TIEFormatContentTest IsFormat = nullptr;  // null: the built-in signature chain recognises it

  // Picture formats: one picture (or one page or frame) into a bitmap and back.
  TIEReadImageStream Read = nullptr;
  TIEWriteImageStream Write = nullptr;
  // A reader that wants its caller's file identity and state, and may ask the caller to place the
  // picture or take its background colour (GIF). TIEIO prefers it to Read; MakeReaderState makes the
  // state each I/O object keeps for the format.
  TIEReadImageInContext ReadInContext = nullptr;
  std::unique_ptr<TIEReaderState> (*MakeReaderState)() = nullptr;
  // Whole-view formats (layer files) instead.
  TIEReadIntoIO ReadView = nullptr;
  TIEWriteFromIO WriteView = nullptr;

  // Capabilities.
  std::vector<int> WriteBitsPerPixel;     // the depths the writer produces, ascending
  bool MultiPage = false;                 // a file may hold several pages or frames (ImageIndex)
  bool Alpha = false;                     // transparency travels as the bitmap's alpha channel
  const char* StreamHeaderTag = nullptr;  // 4-character tag of the 12-byte header streams may carry
  bool ReadsInSmallPieces = false;        // file loads go through a read-ahead buffer
  // A codec in a module loaded on first use (HEIF, AVIF): the record describes it without loading
  // it (Read and Write are set; they fail with the reason when the module or its coder is
  // missing), and this asks the loaded codec what it can really do. Null: Read and Write say all.
  TIEFormatAbilities (*Abilities)() = nullptr;

  bool CanRead() const { return Read || ReadInContext || ReadView; }
  bool CanWrite() const { return Write || WriteView; }
};

// Installs the records (called by IERegisterFormats; a second call replaces the first). Each record
// completes the registry row of its id, or adds a row for an id the catalogue does not know.
void IEInstallFormatRecords(std::vector<TIEFormatRecord> records);
// Whether IEInstallFormatRecords has run.
bool IEFormatRecordsInstalled();
// Replaces (or adds) the record of one id and answers the record it had, or an empty record (Id 0).
// For tests that put a stand-in codec in place and restore the real one afterwards.
TIEFormatRecord IEReplaceFormatRecord(TIEFormatRecord record);

// The record of a format, or nullptr when it has no codec. Raises std::logic_error when no records
// were installed: a program that forgot IERegisterFormats() fails at its first load or save.
const TIEFormatRecord* IEFindFormatRecord(TIOFileType id);
// Every installed record, in list order (same error as above).
const std::vector<TIEFormatRecord>& IEFormatRecords();
// The content test of a format's record, or nullptr (also before installation: detection never raises).
TIEFormatContentTest IEFormatContentTest(TIOFileType id);

// The 12-byte header stream writers put before an image when asked to ("JFIF", "PCX2", "TIFF").
constexpr int kIEStreamHeaderSize = 12;
// The 4-character tag for a format (from its record), or nullptr when that format writes no stream
// header.
const char* IEStreamHeaderTag(TIOFileType fileType);

// ---- queries for the window, the command-line tool and the desktop entry
// From the records alone: loads no codec module.
bool IECanReadFormat(TIOFileType id);
bool IECanWriteFormat(TIOFileType id);
// What the format's codec can do on this machine, loading its module when it has one; all false
// for a format without a record.
TIEFormatAbilities IEFormatAbilities(TIOFileType id);

struct TIEFormatListing {
  TIOFileType Id = ftUnknown;
  std::string Name;
  std::vector<std::string> Extensions;  // lower case, without dots; the first one is the usual one
};
// The formats this build reads / writes, in list order, with their extensions.
std::vector<TIEFormatListing> IEReadableFormats();
std::vector<TIEFormatListing> IEWritableFormats();
