/*
 * Implements TIEBitmap, a picture whose rows can live in one of several stores: a 64-byte-aligned
 * block from the heap or the system, a set of row fragments, a temporary file mapped one row at a
 * time, or a vector for the ieTBitmap location. Allocate goes through CreateStore, which chooses
 * the location and store by size and falls back from one kind to another. Scanline and GetRow turn
 * a visible row into a storage row through StorageRow and then into an address, mapping file rows
 * on demand. Changes of format, size, location and alignment move the store into a temporary with
 * MoveStoreTo, allocate a new one and copy the rows back. Alpha lives either in a separate ie8g
 * bitmap or in the fourth byte of ie32RGB pixels. TIEMask is a bottom-up bit or byte mask that
 * keeps a bounding box of its set pixels.
 */
#include "bitmap/iexBitmaps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "bitmap/ieconvert.h"
#include "platform/ieglobalsettings.h"

// A hook that stays null unless something assigns it; AssignEx calls it only when it is set, to
// carry I/O parameters with a copy.
void (*TIEBitmap::sCopyIOParams)(TIEBitmap& dest, const TIEBitmap& source) = nullptr;

namespace {
// Used only by the iemaAuto allocator, and compared with the size that already includes
// kAlignSlack.
constexpr int64_t kSystemAllocThreshold = 1 << 20;  // blocks of 1 MiB and more bypass the heap
// AllocateFragments gives up once a split finer than four pieces would give fragments smaller than
// this.
constexpr int64_t kMinFragmentSize = 10 * 1024 * 1024;
// Extra bytes asked for with every memory store: rounding the start up to 64 bytes moves it by at
// most 63, so the rows still fit.
constexpr int kAlignSlack = 128;
}  // namespace

namespace {
// The Fill value that makes every component of a format white.
double WhiteFillValue(TIEPixelFormat pf) {
  switch (pf) {
    case ie1g:
      return 1;
    case ie16g:
      return 65535;
    case ie32f:
      return 1.0;
    case ieCMYK:
      return 4294967295.0;  // every byte 255 is white for the CMYK conversion
    case ie24RGB:
    case ie48RGB:
    case ie32RGB:
      return static_cast<double>(clWhite);
    default:
      return 255;  // ie8p, ie8g, ieCIELab (l = 255, a = b = 0)
  }
}
}  // namespace

// Bytes per row padded to the alignment in bits; zero or negative alignment means 32. Example:
// width 10 at 24 bits is 240 bits, (240 + 31) / 32 = 8 words, so 32 bytes; width 10 at 1 bit with
// alignment 8 is 2 bytes.
int64_t IEComputeRowLen(int width, int bitCount, int bitAlignment) {
  int64_t bits = static_cast<int64_t>(width) * bitCount;
  if (bitAlignment <= 0) bitAlignment = 32;
  if (bitAlignment == 32) return ((bits + 31) / 32) * 4;
  return ((bits + bitAlignment - 1) / bitAlignment) * (bitAlignment / 8);
}

// Each listed bitmap hands its store and alpha channel to a private bitmap and is left empty, so
// the caller can reuse it at once. Null and empty entries are skipped. The size estimate counts
// only the main rows (RowLen × Height).
void IEReleaseInBackground(const std::vector<TIEBitmap*>& bitmaps) {
  // Below this a thread costs more than the release it would take off the caller's path.
  constexpr int64_t kWorthAThread = int64_t(4) << 20;
  std::vector<std::unique_ptr<TIEBitmap>> doomed;
  int64_t bytes = 0;
  for (TIEBitmap* b : bitmaps) {
    if (!b || b->IsEmpty()) continue;
    bytes += b->RowLen() * b->Height();
    b->MoveStoreTo(*doomed.emplace_back(std::make_unique<TIEBitmap>()));
  }
  if (bytes < kWorthAThread) return;  // released as doomed goes
  try {
    // The thread owns the bitmaps from here; they go when its function returns.
    std::thread([d = std::move(doomed)]() mutable { d.clear(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the bitmaps were released with the thread's function, here.
  }
}

int64_t IEDefaultMinFileSize() {
  int64_t def = IEGlobalSettings().DefMinFileSize;
  if (def >= 0) return def;
  uint64_t phys = IEPhysicalMemory();
  if (phys == 0) return 33554432;
  return static_cast<int64_t>(static_cast<double>(phys) / 1.1);
}

// =============================================================================================
// TIEMask

void TIEMask::Allocate(int width, int height, int bitsPerPixel) {
  // Negative sizes become 0 and any depth other than 8 becomes 1 bit. Rows are padded to 32 bits,
  // so width 10 at 1 bit takes 4 bytes. All bits are cleared and the bounding box gets the empty
  // marker X1 = Y1 = INT32_MAX, X2 = Y2 = 0, which the first set pixel replaces.
  fWidth = std::max(width, 0);
  fHeight = std::max(height, 0);
  fBitsperpixel = bitsPerPixel == 8 ? 8 : 1;
  fRowLen = IEComputeRowLen(fWidth, fBitsperpixel, 32);
  fBits.assign(static_cast<size_t>(fRowLen * fHeight), 0);
  fX1 = fY1 = INT32_MAX;
  fX2 = fY2 = 0;
}

void TIEMask::Empty() {
  std::fill(fBits.begin(), fBits.end(), 0);
  fX1 = fY1 = INT32_MAX;
  fX2 = fY2 = 0;
}

// Rows are stored bottom-up: for height 4, row 0 starts at 3 * fRowLen and row 3 at 0.
uint8_t* TIEMask::Scanline(int row) { return fBits.data() + (fHeight - 1 - row) * fRowLen; }
const uint8_t* TIEMask::Scanline(int row) const { return fBits.data() + (fHeight - 1 - row) * fRowLen; }

// Reads 0 outside the mask or when it has no bits. A set bit of a 1-bit mask reads 255, so callers
// see the same range as with an 8-bit mask. Bit 7 of each byte is the leftmost of its eight
// pixels.
int TIEMask::GetPixel(int x, int y) const {
  if (fBits.empty() || x < 0 || y < 0 || x >= fWidth || y >= fHeight) return 0;
  const uint8_t* row = Scanline(y);
  if (fBitsperpixel == 8) return row[x];
  return (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
}

bool TIEMask::IsPointInside(int x, int y) const { return GetPixel(x, y) != 0; }

// Setting a pixel can only grow the bounding box and clearing one never shrinks it, so after
// clears the box can be larger than the set pixels until SyncRect recomputes it.
void TIEMask::SetPixel(int x, int y, int value) {
  if (fBits.empty() || x < 0 || y < 0 || x >= fWidth || y >= fHeight) return;
  uint8_t* row = Scanline(y);
  if (fBitsperpixel == 8) {
    row[x] = static_cast<uint8_t>(value);
  } else if (value) {
    row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  } else {
    row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
  }
  if (value) {
    fX1 = std::min(fX1, x);
    fY1 = std::min(fY1, y);
    fX2 = std::max(fX2, x);
    fY2 = std::max(fY2, y);
  }
}

// A non-zero fill makes the box cover the whole mask; a zero fill or a zero size gives the empty
// marker. For 1 bit, any non-zero value sets every bit, padding included.
void TIEMask::Fill(int value) {
  if (fBitsperpixel == 8)
    std::fill(fBits.begin(), fBits.end(), static_cast<uint8_t>(value));
  else
    std::fill(fBits.begin(), fBits.end(), value ? 0xFF : 0x00);
  if (value && fWidth > 0 && fHeight > 0) {
    fX1 = fY1 = 0;
    fX2 = fWidth - 1;
    fY2 = fHeight - 1;
  } else {
    fX1 = fY1 = INT32_MAX;
    fX2 = fY2 = 0;
  }
}

// Rebuilds the box from a scan of width × height pixels; a mask with no set pixel ends with the
// empty marker.
void TIEMask::SyncRect() {
  fX1 = fY1 = INT32_MAX;
  fX2 = fY2 = 0;
  for (int y = 0; y < fHeight; ++y)
    for (int x = 0; x < fWidth; ++x)
      if (GetPixel(x, y)) {
        fX1 = std::min(fX1, x);
        fY1 = std::min(fY1, y);
        fX2 = std::max(fX2, x);
        fY2 = std::max(fY2, y);
      }
}

// =============================================================================================
// TIEBitmap: construction and release

TIEBitmap::TIEBitmap() { fMinFileSize = IEDefaultMinFileSize(); }

// Delegating to the default constructor sets fMinFileSize first, which CreateStore needs to choose
// the location.
TIEBitmap::TIEBitmap(int width, int height, TIEPixelFormat pf) : TIEBitmap() { Allocate(width, height, pf); }

TIEBitmap::~TIEBitmap() { ReleaseAll(); }

// Returns the Scanline working row and every row held through GetRow to the file store; pointers
// from those calls must not be used afterwards.
void TIEBitmap::UnmapFileRows() {
  if (fMemMap) fMemMap->UnMapAll();
  fWorkingMap = nullptr;
  fMappedRows.clear();
}

// Frees whichever store is present but keeps the geometry fields and the alpha channel. Mapped
// rows go first because they belong to the file buffer. Swapping with an empty vector also gives
// back capacity, which clear would keep.
void TIEBitmap::ReleaseStore() {
  UnmapFileRows();
  if (fMemMap) {
    fMemMap->DeAllocate();
    fMemMap.reset();
  }
  if (fRealMemory) {
    IEFree(fRealMemory, fRealSize, fRealSource);
    fRealMemory = nullptr;
    fRealSize = 0;
  }
  fMemory = nullptr;
  for (void* f : fFragments) IEFree(f, fFragmentSize, TIEAllocSource::System);
  fFragments.clear();
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
  fFragmentSize = 0;
  std::vector<uint8_t>().swap(fTBitmapStore);
}

// Geometry fields are left as they are; callers reset or overwrite them.
void TIEBitmap::ReleaseAll() {
  ReleaseStore();
  fAlphaChannel.reset();
}

// fFullReallocate set to true keeps the next Allocate from taking its reuse shortcut.
void TIEBitmap::FreeImage() {
  ReleaseAll();
  fWidth = fHeight = 0;
  fBitCount = fChannelCount = 0;
  fRowLen = 0;
  fPixelFormat = ieNull;
  fFull = false;
  fFullReallocate = true;
}

void TIEBitmap::Clear() {
  FreeImage();
  Changed();
}

// =============================================================================================
// Allocation

bool TIEBitmap::Allocate(int width, int height, TColor fillColor, int alpha) {
  // Always ie24RGB, with the TColor itself as the fill value, so clNone goes through the
  // white-and-transparent path below.
  return Allocate(width, height, ie24RGB, static_cast<double>(fillColor), alpha);
}

bool TIEBitmap::Allocate(int width, int height, TIEPixelFormat pf, double fillValue, int alpha) {
  // The old store is reused, pixels and alpha included, only when size and format match, no fill
  // (-1) and full alpha (255) are asked for, a store exists and no FreeImage or MoveStoreTo has
  // set fFullReallocate since. Every other case releases the store and the alpha channel and
  // builds new ones.
  if (!fFullReallocate && width == fWidth && height == fHeight && pf == fPixelFormat && fillValue == -1 &&
      alpha == 255 && !IsEmpty()) {
    Changed();
    return true;
  }
  ReleaseAll();
  fWidth = width;
  fHeight = height;
  fPixelFormat = pf;
  // On failure the bitmap is left empty with format ieNull, so later row reads return null instead
  // of pointing into a freed store.
  if (!CreateStore()) {
    fWidth = fHeight = 0;
    fRowLen = 0;
    fBitCount = fChannelCount = 0;
    fPixelFormat = ieNull;
    return false;
  }
  fFullReallocate = false;
  // clNone fills white and, except for alpha bitmaps, adds a fully transparent alpha channel. For
  // ie8p every index becomes 255, so palette entry 255 is set to white to make the picture show
  // white.
  if (fillValue == static_cast<double>(clNone)) {
    Fill(WhiteFillValue(fPixelFormat));
    if (fPixelFormat == ie8p) fRGBPalette[255] = TRGB{255, 255, 255};
    if (!fIsAlpha) {  // an alpha channel never has one of its own
      AlphaChannel()->Fill(0);
      fAlphaChannel->fFull = false;
    }
  } else if (fillValue != -1) {
    Fill(fillValue);
  }
  // Runs after the clNone branch, so a partial alpha replaces the transparent channel; for example
  // alpha 128 fills the channel with 128.
  if (alpha < 255 && !fIsAlpha) {
    AlphaChannel()->Fill(alpha);
    fAlphaChannel->fFull = false;
  }
  Changed();
  return true;
}

bool TIEBitmap::CreateStore() {
  // 3a
  if (fWidth <= 0 || fHeight <= 0 || fPixelFormat == ieNull || fPixelFormat >= kIEPixelFormatCount)
    return false;
  // 3g (format rules first, so the ie16g substitution is reflected in the geometry)
  if (fLocation == ieTBitmap) {
    // CreateStore checks the size and format, applies the ieTBitmap rules (ie16g becomes ie8g and
    // four formats fail), derives bits, channels and row length, checks for overflow, then picks
    // and allocates a store.
    switch (fPixelFormat) {
      case ie32f:
      case ieCMYK:
      case ie48RGB:
      case ieCIELab:
        // The operating-system bitmap cannot keep these formats; the allocation fails.
        return false;
      case ie16g:
        fPixelFormat = ie8g;
        break;
      default:
        break;
    }
  }
  // 3b
  if (fPixelFormat == ie8p) {
    fRGBPalette.assign(256, TRGB{0, 0, 0});
  }
  fBitCount = IEBitsPerPixel(fPixelFormat);
  fChannelCount = IEChannelsOf(fPixelFormat);
  fRowLen = IEComputeRowLen(fWidth, fBitCount, fBitAlignment);
  // 3c
  int64_t size = fRowLen * static_cast<int64_t>(fHeight);
  // Dividing the product back by the row length must give the height again, or the byte count
  // overflowed.
  if (fRowLen <= 0 || size / fRowLen != fHeight) return false;
  // 3d
  if (fLocation == ieFile && size <= fMinFileSize)
    fLocation = ieMemory;
  else if (fLocation == ieMemory && size > fMinFileSize)
    fLocation = ieFile;
  fFull = false;  // 3h
  // The size rule above moves a memory store bigger than fMinFileSize to a file and a file store
  // that small back to memory; ieTBitmap is not affected. Example: 4000 × 3000 ie24RGB has
  // 12000-byte rows, 36,000,000 bytes in all, which is above 32 MiB (33,554,432) and so goes to a
  // file.
  switch (fLocation) {
    case ieFile:
      // The fallbacks run in this order: file, then memory, then fragments if AutoFragmentBitmap
      // is set, then a file again if AutoLocateOnDisk is set. fLocation is updated at each step to
      // the kind being tried.
      if (AllocateFileStore(size)) return true;
      fLocation = ieMemory;
      [[fallthrough]];
    case ieMemory:
      if (AllocateMemoryStore(size)) return true;
      if (IEGlobalSettings().AutoFragmentBitmap && AllocateFragments()) return true;
      if (IEGlobalSettings().AutoLocateOnDisk) {
        fLocation = ieFile;
        return AllocateFileStore(size);
      }
      return false;
    case ieTBitmap: {
      // A size above the physical memory reported is refused before any allocation, and an
      // out-of-memory exception from the vector becomes false.
      if (IEPhysicalMemory() < static_cast<uint64_t>(size)) return false;
      try {
        fTBitmapStore.assign(static_cast<size_t>(size), 0);
      } catch (const std::bad_alloc&) {
        return false;
      }
      return true;
    }
  }
  return false;
}

// The temporary file is created under the global TempPath. fMemMap is set only on success, so a
// failure leaves the bitmap's members unchanged.
bool TIEBitmap::AllocateFileStore(int64_t size) {
  auto store = std::make_unique<TIEFileBuffer>();
  try {
    store->AllocateFile(IEGlobalSettings().TempPath, size);
  } catch (const EIEException&) {
    return false;
  }
  fMemMap = std::move(store);
  return true;
}

bool TIEBitmap::AllocateMemoryStore(int64_t size) {
  // iemaVCL uses the heap and iemaSystem the system source with the fault-in flag. iemaAuto
  // chooses by size and retries a failed heap request from the system without that flag. The raw
  // block, size and source are kept for IEFree.
  size_t total = static_cast<size_t>(size) + kAlignSlack;
  void* block = nullptr;
  TIEAllocSource source = TIEAllocSource::Heap;
  switch (fMemoryAllocator) {
    case iemaVCL:
      block = IEAlloc(total, TIEAllocSource::Heap);
      break;
    case iemaSystem:
      source = TIEAllocSource::System;
      block = IEAlloc(total, source, fFaultInOnAllocate);
      break;
    case iemaAuto:
      if (static_cast<int64_t>(total) >= kSystemAllocThreshold) {
        source = TIEAllocSource::System;
        block = IEAlloc(total, source, fFaultInOnAllocate);
      } else {
        block = IEAlloc(total, TIEAllocSource::Heap);
        if (!block) {
          source = TIEAllocSource::System;
          block = IEAlloc(total, source);
        }
      }
      break;
  }
  if (!block) return false;
  fRealMemory = block;
  fRealSize = total;
  fRealSource = source;
  auto addr = reinterpret_cast<uintptr_t>(block);
  // Rounds the start up to a multiple of 64: a block at 0x1010 gives rows starting at 0x1040, 48
  // bytes in, within the 128-byte slack.
  fMemory = reinterpret_cast<uint8_t*>((addr + 63) & ~uintptr_t(63));
  return true;
}

bool TIEBitmap::AllocateFragments() {
  // Tries 4, 8, 16, … pieces, each holding rowsPer consecutive storage rows. It stops when the
  // count reaches the height, or when a split finer than 4 would give fragments under 10 MiB.
  // Allocation is all or nothing: the pieces of a failed attempt are freed before the next try.
  int count = 4;
  while (true) {
    if (count >= fHeight) return false;
    int rowsPer = (fHeight + count - 1) / count;
    int64_t fragSize = rowsPer * fRowLen;
    if (count > 4 && fragSize < kMinFragmentSize) return false;
    // Rounding can need fewer pieces than count: height 10 with count 8 gives rowsPer 2 and only 5
    // fragments.
    int needed = (fHeight + rowsPer - 1) / rowsPer;
    std::vector<void*> frags;
    bool ok = true;
    for (int i = 0; i < needed; ++i) {
      void* f = IEAlloc(static_cast<size_t>(fragSize), TIEAllocSource::System);
      if (!f) {
        ok = false;
        break;
      }
      frags.push_back(f);
    }
    if (ok) {
      fFragments = std::move(frags);
      fFragmentSize = static_cast<size_t>(fragSize);
      fFragmentsCount = needed;
      fRowsPerFragment = rowsPer;
      return true;
    }
    for (void* f : frags) IEFree(f, static_cast<size_t>(fragSize), TIEAllocSource::System);
    count *= 2;
  }
}

// =============================================================================================
// Rows

void TIEBitmap::FaultInRows(int first, int last) {
  // Only a memory block from the system source is faulted in. The two end rows can lie in either
  // address order, so the range starts at the lower address and spans the gap plus one row; rows
  // at 5000 and 2000 with 100-byte rows fault 3100 bytes from 2000.
  first = std::max(first, 0);
  last = std::min(last, fHeight - 1);
  if (!fMemory || fRealSource != TIEAllocSource::System || first > last) return;
  const uint8_t* a = StoredRow(StorageRow(first));
  const uint8_t* b = StoredRow(StorageRow(last));
  IEFaultIn(const_cast<uint8_t*>(std::min(a, b)), static_cast<size_t>(std::abs(b - a) + fRowLen));
}

// r is a storage row. The memory block and the ieTBitmap vector keep storage row 0 at their end,
// while fragments hold rows in forward order. Returns null for a file store or no store.
uint8_t* TIEBitmap::StoredRow(int r) {
  if (fMemory) return fMemory + static_cast<int64_t>(fHeight - 1 - r) * fRowLen;
  if (!fFragments.empty())
    return static_cast<uint8_t*>(fFragments[r / fRowsPerFragment]) +
           static_cast<int64_t>(r % fRowsPerFragment) * fRowLen;
  if (!fTBitmapStore.empty()) return fTBitmapStore.data() + static_cast<int64_t>(fHeight - 1 - r) * fRowLen;
  return nullptr;
}

// On a file store only one Scanline row is mapped at a time: each call unmaps the previous one, so
// an earlier Scanline pointer is no longer valid. Rows outside the picture give null.
uint8_t* TIEBitmap::Scanline(int row) {
  if (row < 0 || row >= fHeight) return nullptr;
  int r = StorageRow(row);
  if (fMemMap && fMemMap->IsAllocated()) {
    if (fWorkingMap) fMemMap->UnMap(fWorkingMap);
    fWorkingMap = nullptr;
    // A row held through GetRow is the current copy of that row; a second buffer read from the
    // file would miss its changes.
    for (const auto& held : fMappedRows)
      if (held.second == row) return static_cast<uint8_t*>(held.first);
    // The row is mapped with the current Access mode, which CopyRowsFrom, ClearOutside and Fill
    // narrow to read-only or write-only around their loops.
    fWorkingMap = fMemMap->Map(static_cast<int64_t>(r) * fRowLen, fRowLen, Access);
    fWorkingRow = row;
    return static_cast<uint8_t*>(fWorkingMap);
  }
  return StoredRow(r);
}

// Unlike Scanline, a GetRow row on a file store stays mapped until FreeRow or UnmapFileRows, so
// several rows can be held at once; SetOrigin relies on this to swap two rows. In-process stores
// just return the address, and FreeRow does nothing for them.
uint8_t* TIEBitmap::GetRow(int row) {
  if (row < 0 || row >= fHeight) return nullptr;
  if (fMemMap && fMemMap->IsAllocated()) {
    // The working row of Scanline goes back to the file first, or writing it back later would
    // undo what is done through this row.
    if (fWorkingMap && fWorkingRow == row) {
      fMemMap->UnMap(fWorkingMap);
      fWorkingMap = nullptr;
    }
    void* p = fMemMap->Map(static_cast<int64_t>(StorageRow(row)) * fRowLen, fRowLen, Access);
    fMappedRows.emplace_back(p, row);
    return static_cast<uint8_t*>(p);
  }
  return StoredRow(StorageRow(row));
}

// Releases one mapping of the row, the earliest held; a row taken twice through GetRow needs two
// calls.
void TIEBitmap::FreeRow(int row) {
  if (!(fMemMap && fMemMap->IsAllocated())) return;
  for (size_t i = 0; i < fMappedRows.size(); ++i) {
    if (fMappedRows[i].second == row) {
      fMemMap->UnMap(fMappedRows[i].first);
      fMappedRows.erase(fMappedRows.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Pixel x is bit 7 − (x mod 8) of byte x / 8; x = 10 is byte 1 under mask 0x20.
bool TIEBitmap::Pixels_ie1g(int x, int y) { return (Scanline(y)[x >> 3] & (0x80 >> (x & 7))) != 0; }

void TIEBitmap::SetPixels_ie1g(int x, int y, bool white) {
  uint8_t* p = Scanline(y) + (x >> 3);
  if (white)
    *p |= static_cast<uint8_t>(0x80 >> (x & 7));
  else
    *p &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
}

// Reduces any format to 8-bit RGB. ie16g and ie48RGB keep the high byte (0x1234 gives 0x12). ie32f
// is clamped to 0..1 and scaled (0.5 gives 127). For CMYK, red is c·k/255, green m·k/255 and blue
// y·k/255, so all-255 bytes give white. ie32RGB drops the alpha byte.
TRGB TIEBitmap::GetPixelRGB(int x, int y) {
  uint8_t* row = Scanline(y);
  auto clamp8 = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 1.0) * 255.0); };
  switch (fPixelFormat) {
    case ie1g: {
      uint8_t v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      return TRGB{v, v, v};
    }
    case ie8p:
      return GetPalette(row[x]);
    case ie8g:
      return TRGB{row[x], row[x], row[x]};
    case ie16g: {
      uint8_t v = static_cast<uint8_t>(reinterpret_cast<uint16_t*>(row)[x] >> 8);
      return TRGB{v, v, v};
    }
    case ie24RGB:
      return reinterpret_cast<TRGB*>(row)[x];
    case ie32f: {
      uint8_t v = clamp8(reinterpret_cast<float*>(row)[x]);
      return TRGB{v, v, v};
    }
    case ieCMYK: {
      TCMYK c = reinterpret_cast<TCMYK*>(row)[x];
      return TRGB{uint8_t(c.y * c.k / 255), uint8_t(c.m * c.k / 255), uint8_t(c.c * c.k / 255)};
    }
    case ie48RGB: {
      TRGB48 c = reinterpret_cast<TRGB48*>(row)[x];
      return TRGB{uint8_t(c.b >> 8), uint8_t(c.g >> 8), uint8_t(c.r >> 8)};
    }
    case ie32RGB: {
      TRGBA c = reinterpret_cast<TRGBA*>(row)[x];
      return TRGB{c.b, c.g, c.r};
    }
    case ieCIELab: {
      // Rare on this path; convert one pixel through a scratch bitmap.
      TIEBitmap one(1, 1, ieCIELab);
      one.Pixels_ieCIELab(0, 0) = reinterpret_cast<TCIELab*>(row)[x];
      one.SetPixelFormat(ie24RGB);
      return one.Pixels_ie24RGB(0, 0);
    }
    default:
      return TRGB{0, 0, 0};
  }
}

// =============================================================================================
// Store hand-over, copying

void TIEBitmap::MoveStoreTo(TIEBitmap& d) {
  // Hands everything to d: store, palette, alpha channel, geometry and settings. d's own store and
  // alpha are released first. Held file rows are unmapped before the file buffer moves, since
  // those mappings belong to it. This bitmap is left empty as ieNull but keeps its location,
  // origin, alignment and palette copy.
  d.ReleaseAll();
  UnmapFileRows();
  d.fMemMap = std::move(fMemMap);
  d.fMemory = fMemory;
  d.fRealMemory = fRealMemory;
  d.fRealSize = fRealSize;
  d.fRealSource = fRealSource;
  d.fFragments = std::move(fFragments);
  d.fFragmentSize = fFragmentSize;
  d.fFragmentsCount = fFragmentsCount;
  d.fRowsPerFragment = fRowsPerFragment;
  d.fTBitmapStore = std::move(fTBitmapStore);
  d.fRGBPalette = fRGBPalette;
  d.fPaletteUsed = fPaletteUsed;
  d.fAlphaChannel = std::move(fAlphaChannel);
  d.fWidth = fWidth;
  d.fHeight = fHeight;
  d.fBitCount = fBitCount;
  d.fChannelCount = fChannelCount;
  d.fRowLen = fRowLen;
  d.fPixelFormat = fPixelFormat;
  d.fLocation = fLocation;
  d.fOrigin = fOrigin;
  d.fBitAlignment = fBitAlignment;
  d.fFull = fFull;
  d.fAlphaLocation = fAlphaLocation;
  d.fMinFileSize = fMinFileSize;
  d.fBlackValue = fBlackValue;
  d.fWhiteValue = fWhiteValue;
  d.fDefaultDitherMethod = fDefaultDitherMethod;
  d.fFullReallocate = false;

  fMemory = nullptr;
  fRealMemory = nullptr;
  fRealSize = 0;
  fFragments.clear();
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
  fFragmentSize = 0;
  fTBitmapStore.clear();
  fWidth = fHeight = 0;
  fBitCount = fChannelCount = 0;
  fRowLen = 0;
  fPixelFormat = ieNull;
  fFullReallocate = true;
}

// Copies visible row y to visible row y, min(height) rows of min(row length) bytes each, so
// differing origins are handled by Scanline. When both bitmaps are file stores of the same
// geometry and origin, the whole buffer is copied in one step. Otherwise rows are copied one at a
// time, with the source read-only and the destination write-only so file rows are not read back or
// written out for nothing.
void TIEBitmap::CopyRowsFrom(TIEBitmap& src) {
  int rows = std::min(fHeight, src.fHeight);
  int64_t len = std::min(fRowLen, src.fRowLen);
  bool bothFile = fMemMap && src.fMemMap && fMemMap->IsAllocated() && src.fMemMap->IsAllocated();
  if (bothFile && fRowLen == src.fRowLen && fHeight == src.fHeight && fOrigin == src.fOrigin) {
    UnmapFileRows();
    src.UnmapFileRows();
    fMemMap->CopyFrom(*src.fMemMap);
    return;
  }
  TIEDataAccess saveSrc = src.Access, saveDst = Access;
  src.Access = iedRead;
  Access = iedWrite;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = src.Scanline(y);
    uint8_t* d = Scanline(y);
    // A file-located source hands out a buffer that the destination's Scanline does not touch,
    // but two file rows of the same bitmap are never held at once here.
    if (!s || !d) break;  // a row buffer could not be had: never write through a missing row
    std::memcpy(d, s, static_cast<size_t>(len));
  }
  src.Access = saveSrc;
  Access = saveDst;
  UnmapFileRows();
  src.UnmapFileRows();
}

// Only the display settings are copied; no pixels change.
void TIEBitmap::CopyAdjustmentsFrom(const TIEBitmap& src) {
  fDefaultDitherMethod = src.fDefaultDitherMethod;
  fBlackValue = src.fBlackValue;
  fWhiteValue = src.fWhiteValue;
  fChannelOffset = src.fChannelOffset;
  fEnableChannelOffset = src.fEnableChannelOffset;
  fContrast = src.fContrast;
  fColorMap = src.fColorMap;
}

// Copies geometry, pixels, alpha, palette and adjustments, plus I/O parameters when asked and the
// hook is set. A null source only sets fFullReallocate. A source that is not a TIEBitmap throws.
// Location and fMinFileSize are this bitmap's own, so they decide the kind of store the copy gets.
void TIEBitmap::AssignEx(const TIEBaseBitmap* source, bool assignParams) {
  fFullReallocate = true;
  if (!source) return;
  auto* src = dynamic_cast<TIEBitmap*>(const_cast<TIEBaseBitmap*>(source));
  if (!src) throw EIEException("Cannot assign this object to a TIEBitmap");
  if (src == this) return;
  // Copying from our own alpha channel: keep it alive until the copy is done, since releasing
  // this bitmap's store would otherwise free the source.
  std::unique_ptr<TIEBitmap> keepSource;
  if (src == fAlphaChannel.get()) keepSource = std::move(fAlphaChannel);
  ReleaseAll();
  fWidth = src->fWidth;
  fHeight = src->fHeight;
  fPixelFormat = src->fPixelFormat;
  fBitAlignment = src->fBitAlignment;
  fAlphaLocation = src->fAlphaLocation;
  fOrigin = src->fOrigin;
  // An empty source leaves this bitmap empty but with the source's pixel format.
  if (src->IsEmpty()) {
    fWidth = fHeight = 0;
    fRowLen = 0;
    fBitCount = fChannelCount = 0;
  } else if (!CreateStore()) {
    // No store for the copy: leave this bitmap empty rather than write through a missing store.
    fWidth = fHeight = 0;
    fRowLen = 0;
    fBitCount = fChannelCount = 0;
    fPixelFormat = ieNull;
    Changed();
    return;
  } else {
    fFullReallocate = false;
    CopyRowsFrom(*src);
  }
  fFull = src->fFull;
  if (!fIsAlpha) {
    if (src->fAlphaChannel) {
      if (!fAlphaChannel) {
        fAlphaChannel = std::make_unique<TIEBitmap>();
        fAlphaChannel->fIsAlpha = true;
      }
      // The alpha copy is made recursively without I/O parameters and follows this bitmap's
      // location (ieTBitmap becomes memory). A copy that failed while the source's alpha had
      // pixels is dropped, not kept empty.
      fAlphaChannel->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
      fAlphaChannel->fMinFileSize = fMinFileSize;
      fAlphaChannel->AssignEx(src->fAlphaChannel.get(), false);
      if (fAlphaChannel->IsEmpty() && !src->fAlphaChannel->IsEmpty()) fAlphaChannel.reset();
    } else {
      fAlphaChannel.reset();
    }
  }
  src->CopyPaletteTo(this);
  CopyAdjustmentsFrom(*src);
  if (assignParams && src->fIOParams && src->fParamsEnabled && sCopyIOParams) sCopyIOParams(*this, *src);
  Changed();
}

// Copies only pixels, size, format and palette; alpha channel, adjustments, location, origin and
// alignment of this bitmap stay. Sources that are empty, not TIEBitmap, or this bitmap itself are
// ignored.
void TIEBitmap::AssignImage(const TIEBaseBitmap* source) {
  auto* src = dynamic_cast<TIEBitmap*>(const_cast<TIEBaseBitmap*>(source));
  if (!src || src->IsEmpty() || src == this) return;
  // Alpha kept in the fourth bytes would vanish with the store; move it into the channel we keep.
  SetAlphaLocation(iaAlphaChannel);
  ReleaseStore();
  fWidth = src->fWidth;
  fHeight = src->fHeight;
  fPixelFormat = src->fPixelFormat;
  fFull = false;
  if (!CreateStore()) {
    fWidth = fHeight = 0;
    fRowLen = 0;
    fBitCount = fChannelCount = 0;
    fPixelFormat = ieNull;
    Changed();
    return;
  }
  fFullReallocate = false;
  CopyRowsFrom(*src);
  // The alpha channel we keep must match the new geometry, or every reader of it would run past
  // its rows; the part that has no counterpart becomes opaque.
  if (fAlphaChannel && fAlphaChannel.get() != src &&
      (fAlphaChannel->fWidth != fWidth || fAlphaChannel->fHeight != fHeight)) {
    if (fAlphaChannel->IsEmpty()) {
      fAlphaChannel.reset();
    } else {
      // Resize zero-fills the new area and the loop below then makes it opaque. Example: an old
      // 100 × 50 alpha grown to 120 × 60 keeps rows 0..49, columns 0..99; columns 100..119 and
      // rows 50..59 become 255. SyncFull then refreshes fFull.
      int oldW = fAlphaChannel->fWidth, oldH = fAlphaChannel->fHeight;
      fAlphaChannel->Resize(fWidth, fHeight);
      if (fAlphaChannel->IsEmpty()) {
        fAlphaChannel.reset();
      } else {
        TIEBitmap* a = fAlphaChannel.get();
        for (int y = 0; y < a->fHeight; ++y) {
          uint8_t* row = a->GetRow(y);
          if (!row) break;
          int from = y < oldH ? std::min(oldW, a->fWidth) : 0;
          if (from < a->fWidth) std::memset(row + from, 255, static_cast<size_t>(a->fWidth - from));
          a->FreeRow(y);
        }
        a->SyncFull();
      }
    }
  }
  src->CopyPaletteTo(this);
  Changed();
}

// A source with no palette leaves dest with an empty palette and a used count of 256.
void TIEBitmap::CopyPaletteTo(TIEBaseBitmap* dest) const {
  auto* d = dynamic_cast<TIEBitmap*>(dest);
  if (!d || d == this) return;
  d->fRGBPalette.clear();
  d->fPaletteUsed = 256;
  if (!fRGBPalette.empty()) {
    d->fRGBPalette = fRGBPalette;
    d->fPaletteUsed = fPaletteUsed;
  }
}

// =============================================================================================
// Format check and format change

namespace {
// Conversion preference table: for each current format, the preferred targets in order.
const std::vector<TIEPixelFormat> kPreferredTargets[kIEPixelFormatCount] = {
    /* ieNull   */ {},
    /* ie1g     */ {ie8g, ie16g, ie32f, ie24RGB},
    /* ie8p     */ {ie24RGB, ieCMYK, ie48RGB, ieCIELab},
    /* ie8g     */ {ie16g, ie32f, ie24RGB, ieCMYK, ie48RGB},
    /* ie16g    */ {ie32f, ie8g, ie48RGB, ie24RGB, ieCMYK},
    /* ie24RGB  */ {ieCMYK, ieCIELab, ie48RGB, ie8p, ie16g, ie8g},
    /* ie32f    */ {ie16g, ie8g, ie24RGB, ie48RGB, ieCIELab},
    /* ieCMYK   */ {ie24RGB, ie48RGB, ieCIELab, ie8g},
    /* ie48RGB  */ {ie24RGB, ieCMYK, ieCIELab, ie16g},
    /* ieCIELab */ {ie24RGB, ieCMYK, ie48RGB, ie8g},
    /* ie32RGB  */ {ie24RGB, ieCMYK, ie48RGB, ie8g},
};
}  // namespace

// A zero mask accepts any format. Otherwise the preference table for the current format is tried
// first, then the highest allowed ordinal. Example: ie8p allowed {ie8g, ie1g} matches nothing in
// its table, and the scan from ie32RGB down picks ie8g (3) before ie1g (1). Returns true once
// SetPixelFormat has been called; a mask holding only ieNull frees the picture.
bool TIEBitmap::CheckFormat(TIEPixelFormats allowed, bool autoConvert) {
  if (allowed == 0) return true;
  if (allowed & IEPixelFormatBit(fPixelFormat)) return true;
  if (!autoConvert) return false;
  for (TIEPixelFormat f : kPreferredTargets[fPixelFormat]) {
    if (allowed & IEPixelFormatBit(f)) {
      SetPixelFormat(f);
      return true;
    }
  }
  for (int f = ie32RGB; f >= ieNull; --f) {
    if (allowed & (1u << f)) {
      SetPixelFormat(static_cast<TIEPixelFormat>(f));
      return true;
    }
  }
  return false;
}

// Alpha kept in ie32RGB fourth bytes is first moved to a separate channel so it survives the
// conversion. An empty bitmap only records the format, and ieNull frees the image. Otherwise the
// pixels move to a temporary, a new store is allocated and IEConvertPixelFormat fills it. If that
// allocation fails, the old pixels and the alpha channel go with the temporary.
void TIEBitmap::SetPixelFormat(TIEPixelFormat f) {
  if (f == fPixelFormat) return;
  if (f != ie32RGB && fPixelFormat == ie32RGB && fAlphaLocation == iaRGBA) SetAlphaLocation(iaAlphaChannel);
  // Fourth-byte alpha exists only in ie32RGB, so every other format uses a separate channel.
  if (f != ie32RGB) fAlphaLocation = iaAlphaChannel;
  if (IsEmpty()) {
    // No pixels to convert: only the format is recorded.
    fPixelFormat = f;
    return;
  }
  if (f == ieNull) {
    FreeImage();
    Changed();
    return;
  }
  TIEBitmap tmp;
  MoveStoreTo(tmp);
  // The alpha channel does not depend on the pixel format: hand it over instead of copying it.
  std::unique_ptr<TIEBitmap> alpha = std::move(tmp.fAlphaChannel);
  // The new store starts at the old location, but CreateStore's size rule can still move it
  // between memory and file, since ie8g to ie48RGB, for example, needs six times the bytes.
  fLocation = tmp.fLocation;
  if (!Allocate(tmp.fWidth, tmp.fHeight, f)) {
    Changed();
    return;  // no store for the new format: the bitmap stays empty
  }
  IEConvertPixelFormat(*this, tmp);
  if (alpha) fAlphaChannel = std::move(alpha);
  Changed();
}

// =============================================================================================
// Canvas resize, location, origin

void TIEBitmap::SetWidth(int w) { Resize(w, fHeight); }
void TIEBitmap::SetHeight(int h) { Resize(fWidth, h); }

// Changes the canvas without scaling: the overlapping top-left part is copied and the rest is
// zeroed by ClearOutside. A non-positive size frees the store but keeps the format. An empty
// bitmap with a format just gets a new store. The alpha channel is resized the same way, so its
// new area becomes 0.
void TIEBitmap::Resize(int w, int h) {
  if (w == fWidth && h == fHeight) return;
  if (fPixelFormat == ieNull || IsEmpty() || w <= 0 || h <= 0) {
    if (w <= 0 || h <= 0) {
      if (!IsEmpty()) {
        TIEPixelFormat pf = fPixelFormat;
        ReleaseAll();
        fPixelFormat = pf;
        fRowLen = 0;
      }
    }
    fWidth = std::max(w, 0);
    fHeight = std::max(h, 0);
    if (fPixelFormat != ieNull && fWidth > 0 && fHeight > 0) Allocate(fWidth, fHeight, fPixelFormat);
    return;
  }
  if (fAlphaChannel) fAlphaChannel->Resize(w, h);
  std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
  TIEBitmap tmp;
  MoveStoreTo(tmp);
  fLocation = tmp.fLocation;
  fOrigin = tmp.fOrigin;
  if (!Allocate(w, h, tmp.fPixelFormat)) {
    Changed();
    return;
  }
  CopyRowsFrom(tmp);
  ClearOutside(tmp.fHeight, tmp.fWidth);
  fRGBPalette = tmp.fRGBPalette;
  fPaletteUsed = tmp.fPaletteUsed;
  fAlphaChannel = std::move(alpha);
  fFull = false;
  Changed();
}

// In rows below keptRows, the bits after the first keptWidth pixels are zeroed up to the row end;
// later rows are zeroed whole. Example: ie1g grown from width 10 to 20 gives from 1 and
// partialBits 2. Byte 1 is masked with 0xFF00 >> 2 taken as a byte, 0xC0, keeping pixels 8 and 9,
// and bytes 2 onward are cleared.
void TIEBitmap::ClearOutside(int keptRows, int keptWidth) {
  // A grown canvas would otherwise show whatever the allocator handed out, and the old rows'
  // padding, which the row copy carries along, would become visible pixels.
  const int64_t keptBits = static_cast<int64_t>(std::min(keptWidth, fWidth)) * fBitCount;
  const int64_t usedBytes = (static_cast<int64_t>(fWidth) * fBitCount + 7) / 8;
  if (keptRows >= fHeight && keptBits >= static_cast<int64_t>(fWidth) * fBitCount) return;
  TIEDataAccess save = Access;
  for (int y = 0; y < fHeight; ++y) {
    int64_t from = y < keptRows ? keptBits / 8 : 0;
    int partialBits = y < keptRows ? static_cast<int>(keptBits % 8) : 0;
    // A kept part that already reaches the last used byte leaves the row as copied.
    if (from >= usedBytes) continue;
    // Whole new rows need no read-back from a file store.
    Access = (from == 0 && partialBits == 0) ? iedWrite : (iedRead | iedWrite);
    uint8_t* row = GetRow(y);
    if (!row) break;
    if (partialBits) row[from++] &= static_cast<uint8_t>(0xFF00 >> partialBits);
    if (from < fRowLen) std::memset(row + from, 0, static_cast<size_t>(fRowLen - from));
    FreeRow(y);
  }
  Access = save;
}

// Moves the store to memory, a file or ieTBitmap on request; an empty bitmap only records the
// choice. The old store is put back unchanged if allocation fails. The alpha channel follows, with
// ieTBitmap becoming memory for it.
void TIEBitmap::SetLocation(TIELocation l) {
  if (l == fLocation && !IsEmpty()) return;
  if (IsEmpty()) {
    fLocation = l;
    return;
  }
  TIEBitmap tmp;
  MoveStoreTo(tmp);
  std::unique_ptr<TIEBitmap> alpha = std::move(tmp.fAlphaChannel);
  fLocation = l;
  fOrigin = tmp.fOrigin;
  // An explicit location pins the store: bypass the size rule for this allocation.
  int64_t saveMin = fMinFileSize;
  // With -1 no size is small enough to turn a file back into memory, and with INT64_MAX none is
  // large enough to send memory to a file; CreateStore's failure fallbacks can still change the
  // location.
  fMinFileSize = l == ieFile ? -1 : INT64_MAX;
  bool ok = Allocate(tmp.fWidth, tmp.fHeight, tmp.fPixelFormat);
  fMinFileSize = saveMin;
  if (!ok) {
    // Put the old store back as it was.
    tmp.MoveStoreTo(*this);
    fAlphaChannel = std::move(alpha);
    return;
  }
  CopyRowsFrom(tmp);
  fRGBPalette = tmp.fRGBPalette;
  fPaletteUsed = tmp.fPaletteUsed;
  fAlphaChannel = std::move(alpha);
  if (fAlphaChannel) fAlphaChannel->SetLocation(l == ieTBitmap ? ieMemory : l);
  Changed();
}

// Rows are swapped in pairs through GetRow, so both stay mapped on a file store; the middle row of
// an odd height stays where it is. The alpha channel is flipped the same way.
void TIEBitmap::SetOrigin(TIEBitmapOrigin o) {
  if (o == fOrigin) return;
  if (!IsEmpty()) {
    // Flip the stored rows so that the picture seen through Scanline stays the same.
    std::vector<uint8_t> tmpRow(static_cast<size_t>(fRowLen));
    for (int y = 0; y < fHeight / 2; ++y) {
      uint8_t* a = GetRow(y);
      uint8_t* b = GetRow(fHeight - 1 - y);
      std::memcpy(tmpRow.data(), a, static_cast<size_t>(fRowLen));
      std::memcpy(a, b, static_cast<size_t>(fRowLen));
      std::memcpy(b, tmpRow.data(), static_cast<size_t>(fRowLen));
      FreeRow(y);
      FreeRow(fHeight - 1 - y);
    }
  }
  fOrigin = o;
  if (fAlphaChannel) fAlphaChannel->SetOrigin(o);
}

// Rebuilds the store with the new row padding and copies the smaller row length for each row. An
// empty bitmap only records the value. If allocation fails, the bitmap is left empty and the old
// pixels go with the temporary.
void TIEBitmap::SetBitAlignment(int bits) {
  if (bits == fBitAlignment) return;
  fBitAlignment = bits;
  if (!IsEmpty()) {
    TIEBitmap tmp;
    MoveStoreTo(tmp);
    fBitAlignment = bits;
    fLocation = tmp.fLocation;
    fOrigin = tmp.fOrigin;
    std::unique_ptr<TIEBitmap> alpha = std::move(tmp.fAlphaChannel);
    if (Allocate(tmp.fWidth, tmp.fHeight, tmp.fPixelFormat)) {
      int64_t len = std::min(fRowLen, tmp.fRowLen);
      for (int y = 0; y < fHeight; ++y) std::memcpy(Scanline(y), tmp.Scanline(y), static_cast<size_t>(len));
      UnmapFileRows();
      fRGBPalette = tmp.fRGBPalette;
      fPaletteUsed = tmp.fPaletteUsed;
      fAlphaChannel = std::move(alpha);
    }
    Changed();
  }
}

// =============================================================================================
// Fill and palette

void TIEBitmap::Fill(double value) {
  // Builds one row of fRowLen bytes and copies it into every row with write-only access. The value
  // is read per format: ie1g is all set when non-zero, 8-bit formats use the low byte, and RGB
  // formats take a 0x00BBGGRR colour, so 0x0000FF is red. ie48RGB scales by 257 (255 gives 65535)
  // and ie32RGB gets alpha 255. CIELab uses l = value with a = b = 0.
  if (IsEmpty()) return;
  // Out-of-range doubles (and NaN) would make the integer conversion undefined.
  if (!(value >= -9.0e18 && value <= 9.0e18)) value = 0;
  int64_t iv = static_cast<int64_t>(value);
  std::vector<uint8_t> pattern(static_cast<size_t>(fRowLen));
  switch (fPixelFormat) {
    case ie1g:
      std::fill(pattern.begin(), pattern.end(), iv ? 0xFF : 0x00);
      break;
    case ie8p:
    case ie8g:
      std::fill(pattern.begin(), pattern.end(), static_cast<uint8_t>(iv));
      break;
    case ie16g: {
      auto* p = reinterpret_cast<uint16_t*>(pattern.data());
      for (int x = 0; x < fWidth; ++x) p[x] = static_cast<uint16_t>(iv);
      break;
    }
    case ie24RGB: {
      TRGB c = TColor2TRGB(static_cast<TColor>(iv));
      auto* p = reinterpret_cast<TRGB*>(pattern.data());
      for (int x = 0; x < fWidth; ++x) p[x] = c;
      break;
    }
    case ie32f: {
      auto* p = reinterpret_cast<float*>(pattern.data());
      for (int x = 0; x < fWidth; ++x) p[x] = static_cast<float>(value);
      break;
    }
    case ie32RGB: {
      TRGB c = TColor2TRGB(static_cast<TColor>(iv));
      auto* p = reinterpret_cast<TRGBA*>(pattern.data());
      for (int x = 0; x < fWidth; ++x) p[x] = TRGBA{c.b, c.g, c.r, 255};
      break;
    }
    case ieCMYK: {
      auto* p = reinterpret_cast<uint32_t*>(pattern.data());
      for (int x = 0; x < fWidth; ++x) p[x] = static_cast<uint32_t>(iv);
      break;
    }
    case ie48RGB: {
      auto* p = reinterpret_cast<TRGB48*>(pattern.data());
      TRGB c = TColor2TRGB(static_cast<TColor>(iv));
      for (int x = 0; x < fWidth; ++x)
        p[x] = TRGB48{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)};
      break;
    }
    case ieCIELab: {
      auto* p = reinterpret_cast<TCIELab*>(pattern.data());
      for (int x = 0; x < fWidth; ++x) p[x] = TCIELab{uint8_t(iv), 0, 0};
      break;
    }
    default:
      break;
  }
  TIEDataAccess save = Access;
  Access = iedWrite;
  for (int y = 0; y < fHeight; ++y) std::memcpy(Scanline(y), pattern.data(), pattern.size());
  Access = save;
  UnmapFileRows();
  // fFull is true only for an ie8g fill with low byte 255, which is the opaque state of an alpha
  // channel.
  fFull = fPixelFormat == ie8g && (iv & 0xFF) == 255;
  Changed();
}

TRGB TIEBitmap::GetPalette(int index) const {
  // Indices outside the palette read black; SetPalette ignores them.
  if (index < 0 || index >= static_cast<int>(fRGBPalette.size())) return TRGB{0, 0, 0};
  return fRGBPalette[static_cast<size_t>(index)];
}

void TIEBitmap::SetPalette(int index, TRGB value) {
  if (index < 0 || index >= static_cast<int>(fRGBPalette.size())) return;
  fRGBPalette[static_cast<size_t>(index)] = value;
  Changed();
}

// =============================================================================================
// Alpha channel

TIEBitmap* TIEBitmap::AlphaChannel() {
  // Fourth-byte alpha is first moved out. A missing channel is created with the same origin, size
  // and threshold, and the same location except that ieTBitmap becomes memory; it is filled opaque
  // (255, fFull true). An empty bitmap gets a channel without a store. The pointer is owned here
  // and is lost when Allocate, AssignEx or RemoveAlphaChannel replace the channel.
  if (fPixelFormat == ie32RGB && fAlphaLocation == iaRGBA) SetAlphaLocation(iaAlphaChannel);
  if (!fAlphaChannel) {
    auto a = std::make_unique<TIEBitmap>();
    a->fIsAlpha = true;
    a->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
    a->fMinFileSize = fMinFileSize;
    a->fOrigin = fOrigin;
    if (fWidth > 0 && fHeight > 0) {
      a->Allocate(fWidth, fHeight, ie8g);
      a->Fill(255);
      a->fFull = true;
    }
    fAlphaChannel = std::move(a);
  }
  return fAlphaChannel.get();
}

// For fourth-byte alpha, validate scans every pixel for an alpha other than 255. For a separate
// channel, validate recomputes fFull and deletes a fully opaque channel, so a pointer from
// AlphaChannel may no longer be valid after it.
bool TIEBitmap::HasAlphaChannel(bool validate) {
  if (fPixelFormat == ie32RGB && fAlphaLocation == iaRGBA) {
    if (!validate) return true;
    for (int y = 0; y < fHeight; ++y) {
      auto* p = reinterpret_cast<TRGBA*>(Scanline(y));
      for (int x = 0; x < fWidth; ++x)
        if (p[x].a != 255) return true;
    }
    return false;
  }
  if (!fAlphaChannel) return false;
  if (validate) {
    fAlphaChannel->SyncFull();
    if (fAlphaChannel->fFull) {
      fAlphaChannel.reset();
      return false;
    }
  }
  return true;
}

// Checks only the used bytes of each row, not the padding: width 10 in ie8g checks 10 of 12 bytes.
// The scan stops at the first byte that is not 255.
void TIEBitmap::SyncFull() {
  fFull = true;
  int64_t usedBytes = (static_cast<int64_t>(fWidth) * fBitCount + 7) / 8;
  for (int y = 0; y < fHeight && fFull; ++y) {
    const uint8_t* p = Scanline(y);
    for (int64_t i = 0; i < usedBytes; ++i)
      if (p[i] != 255) {
        fFull = false;
        break;
      }
  }
  UnmapFileRows();
}

// Merging applies only to ie24RGB; for other formats the channel is just dropped. Each channel
// moves toward the background by (p − bg)·a·1024 >> 18, that is a/256. Example: red 200 over black
// with alpha 128 gives 200·128·1024 >> 18 = 100, and alpha 255 gives 199.
void TIEBitmap::RemoveAlphaChannel(bool merge, TColor backgroundColor) {
  if (fIsAlpha) return;
  if (fPixelFormat == ie32RGB && fAlphaLocation == iaRGBA) SetAlphaLocation(iaAlphaChannel);
  if (!fAlphaChannel) return;
  if (merge && fPixelFormat == ie24RGB) {
    TRGB bg = TColor2TRGB(backgroundColor);
    for (int y = 0; y < fHeight; ++y) {
      const uint8_t* a = fAlphaChannel->GetRow(y);
      auto* p = reinterpret_cast<TRGB*>(GetRow(y));
      for (int x = 0; x < fWidth; ++x) {
        int64_t w = static_cast<int64_t>(a[x]) * 1024;
        p[x].r = static_cast<uint8_t>(bg.r + (((static_cast<int64_t>(p[x].r) - bg.r) * w) >> 18));
        p[x].g = static_cast<uint8_t>(bg.g + (((static_cast<int64_t>(p[x].g) - bg.g) * w) >> 18));
        p[x].b = static_cast<uint8_t>(bg.b + (((static_cast<int64_t>(p[x].b) - bg.b) * w) >> 18));
      }
      FreeRow(y);
      fAlphaChannel->FreeRow(y);
    }
  }
  fAlphaChannel.reset();
  Changed();
}

void TIEBitmap::SetAlphaLocation(TIEAlphaLocation l) {
  // To fourth-byte alpha: the format becomes ie32RGB if needed, with the channel set aside and put
  // back. Its values are then written into the fourth bytes, or 255 when there is no channel or it
  // is fully opaque, and the channel is deleted.
  if (l == iaRGBA) {
    if (fPixelFormat != ie32RGB) {
      std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);
      fAlphaLocation = iaAlphaChannel;
      SetPixelFormat(ie32RGB);
      fAlphaChannel.reset();
      fAlphaChannel = std::move(alpha);
    }
    if (fAlphaLocation == iaRGBA) return;
    fAlphaLocation = iaRGBA;
    // SyncFull runs first so the opaque test reflects the current pixels.
    bool copy = fAlphaChannel && (fAlphaChannel->SyncFull(), !fAlphaChannel->fFull);
    for (int y = 0; y < fHeight; ++y) {
      auto* p = reinterpret_cast<TRGBA*>(GetRow(y));
      const uint8_t* a = copy ? fAlphaChannel->GetRow(y) : nullptr;
      for (int x = 0; x < fWidth; ++x) p[x].a = a ? a[x] : 255;
      FreeRow(y);
      if (copy) fAlphaChannel->FreeRow(y);
    }
    fAlphaChannel.reset();
    return;
  }
  // iaAlphaChannel
  if (fPixelFormat == ie32RGB && fAlphaLocation == iaRGBA) {
    // The location is switched before AlphaChannel is called; otherwise AlphaChannel would see
    // fourth-byte alpha and call back into this method again.
    fAlphaLocation = iaAlphaChannel;
    TIEBitmap* a = AlphaChannel();
    for (int y = 0; y < fHeight; ++y) {
      const auto* p = reinterpret_cast<TRGBA*>(GetRow(y));
      uint8_t* d = a->GetRow(y);
      for (int x = 0; x < fWidth; ++x) d[x] = p[x].a;
      FreeRow(y);
      a->FreeRow(y);
    }
    a->SyncFull();
  }
  fAlphaLocation = iaAlphaChannel;
}

// =============================================================================================
// Change notification and display adjustments

void TIEBitmap::Changed() {
  // Every change ends here, setting both modified flags and calling OnChanged when one is set.
  fModified = true;
  fModified_UpdateLayer = true;
  if (OnChanged) OnChanged(this);
}

// Only stores the offset and updates the enable flag; pixels change only in FixChannelOffset.
void TIEBitmap::SetChannelOffset(TIEChannel ch, int value) {
  fChannelOffset[ch] = value;
  fEnableChannelOffset =
      fChannelOffset[iecRed] != 0 || fChannelOffset[iecGreen] != 0 || fChannelOffset[iecBlue] != 0;
  Changed();
}

void TIEBitmap::SetContrast(int v) {
  fContrast = v;
  Changed();
}

TIEMask* TIEBitmap::AdjustmentsMask() {
  if (!fAdjustmentsMask) fAdjustmentsMask = std::make_unique<TIEMask>();
  return fAdjustmentsMask.get();
}

// Adds the stored offsets to the pixels of the RGB formats, clamped, and only inside a non-empty
// adjustments mask. Example: red offset +40 turns 230 into 255. The 8-bit formats store blue,
// green, red in that order, so p[0] takes the blue offset. The offsets are reset for every format,
// so other formats lose them without a change.
void TIEBitmap::FixChannelOffset() {
  const TIEMask* mask = fAdjustmentsMask && !fAdjustmentsMask->IsEmpty() ? fAdjustmentsMask.get() : nullptr;
  const int offR = fChannelOffset[iecRed], offG = fChannelOffset[iecGreen], offB = fChannelOffset[iecBlue];
  auto c8 = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  auto c16 = [](int v) { return static_cast<uint16_t>(std::clamp(v, 0, 65535)); };
  if (fPixelFormat == ie24RGB || fPixelFormat == ie32RGB || fPixelFormat == ie48RGB) {
    const int step = fPixelFormat == ie32RGB ? 4 : 3;
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* row = GetRow(y);
      for (int x = 0; x < fWidth; ++x) {
        if (mask && !mask->IsPointInside(x, y)) continue;
        if (fPixelFormat == ie48RGB) {
          auto* p = reinterpret_cast<TRGB48*>(row) + x;
          p->r = c16(p->r + offR);
          p->g = c16(p->g + offG);
          p->b = c16(p->b + offB);
        } else {
          uint8_t* p = row + x * step;
          p[0] = c8(p[0] + offB);
          p[1] = c8(p[1] + offG);
          p[2] = c8(p[2] + offR);
        }
      }
      FreeRow(y);
    }
  }
  fChannelOffset = {0, 0, 0};
  fEnableChannelOffset = false;
  Changed();
}
