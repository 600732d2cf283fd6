/*
 * Keeps the installed format records in one function-local state and answers every lookup from it.
 * Installing stores the list, gives each record a catalogue row when its id has none, and hands
 * IEFormatContentTest to the catalogue as its lookup. Replacing one record swaps it in place, or
 * appends it with a row and that lookup. Lookups go through IEFormatRecords, which raises until
 * installation has run; the content test alone reads the state directly, so detection can ask
 * before it.
 */
#include "io/ieformatrecord.h"

#include <stdexcept>

#include "io/ieioformats.h"
#include "platform/ietext.h"

namespace {

struct InstalledRecords {
  bool installed = false;
  std::vector<TIEFormatRecord> records;
};

InstalledRecords& Installed() {
  static InstalledRecords state;
  return state;
}

// Empty functions set on rows added to the catalogue: a row's read and write entries are non-null
// exactly when the record can read or write, and its try function answers false.
void PlaceholderRead(TStream&, TIEBitmap*, TIOParams&, TProgressRec&, bool) {}
void PlaceholderWrite(TStream&, TIEBitmap*, TIOParams&, TProgressRec&) {}
bool PlaceholderTry(TStream&, TIOFileType) { return false; }

// A record whose id the catalogue does not know gets a row, so that lookups by extension and the
// registry listing find it like every other format.
void AddCatalogueRow(const TIEFormatRecord& record) {
  // An id the catalogue already knows keeps its row unchanged, so neither a second install nor a
  // replacement adds a duplicate row.
  if (FindFormatById(record.Id)) return;
  auto row = std::make_unique<TIEFileFormatInfo>();
  row->FileType = record.Id;
  row->FullName = record.Name;
  row->Extensions = record.Extensions;
  row->InternalFormat = true;
  row->ReadFunction = record.CanRead() ? &PlaceholderRead : nullptr;
  row->WriteFunction = record.CanWrite() ? &PlaceholderWrite : nullptr;
  row->TryFunction = &PlaceholderTry;
  IEFileFormats().push_back(std::move(row));
}

// can is the member test (CanRead or CanWrite) that picks the records. Extensions "TIFF;TIF;"
// become {"tiff", "tif"}, because empty pieces are dropped.
std::vector<TIEFormatListing> Listing(bool (TIEFormatRecord::*can)() const) {
  std::vector<TIEFormatListing> out;
  for (const TIEFormatRecord& r : IEFormatRecords()) {
    if (!(r.*can)()) continue;
    TIEFormatListing l;
    l.Id = r.Id;
    l.Name = r.Name;
    for (const std::string& ext : IESplit(r.Extensions, ';'))
      if (!ext.empty()) l.Extensions.push_back(IELower(ext));
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

// Rows added by an earlier call stay in the catalogue.
void IEInstallFormatRecords(std::vector<TIEFormatRecord> records) {
  InstalledRecords& state = Installed();
  state.records = std::move(records);
  state.installed = true;
  for (const TIEFormatRecord& r : state.records) AddCatalogueRow(r);
  IESetContentTestLookup(&IEFormatContentTest);
}

bool IEFormatRecordsInstalled() { return Installed().installed; }

// A known id is swapped in place, so list order holds and its catalogue row stays as it was. Only
// a new id gets a row and goes to the end of the list.
TIEFormatRecord IEReplaceFormatRecord(TIEFormatRecord record) {
  InstalledRecords& state = Installed();
  for (TIEFormatRecord& r : state.records) {
    if (r.Id == record.Id) {
      TIEFormatRecord previous = std::move(r);
      r = std::move(record);
      return previous;
    }
  }
  AddCatalogueRow(record);
  IESetContentTestLookup(&IEFormatContentTest);
  state.records.push_back(std::move(record));
  return TIEFormatRecord();
}

const std::vector<TIEFormatRecord>& IEFormatRecords() {
  const InstalledRecords& state = Installed();
  if (!state.installed)
    throw std::logic_error(
        "no format records are installed: the program must call IERegisterFormats() "
        "(formats/formats.h) before it loads or saves a picture");
  return state.records;
}

const TIEFormatRecord* IEFindFormatRecord(TIOFileType id) {
  for (const TIEFormatRecord& r : IEFormatRecords())
    if (r.Id == id && id != ftUnknown) return &r;
  return nullptr;
}

TIEFormatContentTest IEFormatContentTest(TIOFileType id) {
  // Detection never raises, so it asks without the installation check.
  for (const TIEFormatRecord& r : Installed().records)
    if (r.Id == id) return r.IsFormat;
  return nullptr;
}

const char* IEStreamHeaderTag(TIOFileType fileType) {
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  return record ? record->StreamHeaderTag : nullptr;
}

bool IECanReadFormat(TIOFileType id) {
  const TIEFormatRecord* r = IEFindFormatRecord(id);
  return r && r->CanRead();
}

bool IECanWriteFormat(TIOFileType id) {
  const TIEFormatRecord* r = IEFindFormatRecord(id);
  return r && r->CanWrite();
}

TIEFormatAbilities IEFormatAbilities(TIOFileType id) {
  const TIEFormatRecord* r = IEFindFormatRecord(id);
  if (!r) return {};
  if (r->Abilities) return r->Abilities();
  // Without an Abilities function, the record's own reader and writer pointers decide, and the
  // note is empty.
  return {.Read = r->CanRead(), .Write = r->CanWrite(), .Note = ""};
}

std::vector<TIEFormatListing> IEReadableFormats() { return Listing(&TIEFormatRecord::CanRead); }
std::vector<TIEFormatListing> IEWritableFormats() { return Listing(&TIEFormatRecord::CanWrite); }
