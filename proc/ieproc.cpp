/*
 * Carries out edits and analyses on a bitmap, with undo and redo. A TIEProc works on its own
 * bitmap, a borrowed one or a view's, following the view through the handle-keyed change and
 * destroy events TIEProcView keeps. Each edit runs inside a frame: BeginImageProcessing checks the
 * bitmap, may store an undo copy, checks the format, finds the selection and can cut it out;
 * EndImageProcessing copies a cut-out back through the mask and announces the change. Undo and
 * redo entries sit in two TIEUndoStore lists capped by the undo limit, and restoring one moves the
 * current state to the other list.
 */
#include "proc/ieproc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "bitmap/ieblend.h"
#include "platform/iecpu.h"

namespace {

constexpr const char* kNoBitmap = "Active layer does not contain bitmap";
constexpr const char* kAdjustRGBCaption = "Adjust RGB";
// Operation id that IntensityRGBAll gives its undo entry; BeginImageProcessing stores undo only
// for an id other than -1.
constexpr int kIntensityRGBAllOpID = 57;

// Copies the rectangle (x, y, w, h) of src (inside src) into dst at (0, 0), alpha included.
void CopyRect(TIEBitmap& src, int x, int y, int w, int h, TIEBitmap& dst) {
  const int bits = src.BitCount();
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = src.GetRow(y + r);
    uint8_t* d = dst.GetRow(r);
    // Whole-byte formats copy the row slice at once; the other branch treats each pixel as one
    // bit, most significant first, and moves bits singly since x need not fall on a byte boundary:
    // pixel x+c=10 is byte 1, mask 0x20.
    if (bits % 8 == 0) {
      std::memcpy(d, s + static_cast<size_t>(x) * (bits / 8), static_cast<size_t>(w) * (bits / 8));
    } else {
      for (int c = 0; c < w; ++c) {
        const bool on = s[(x + c) >> 3] & (0x80 >> ((x + c) & 7));
        if (on)
          d[c >> 3] |= static_cast<uint8_t>(0x80 >> (c & 7));
        else
          d[c >> 3] &= static_cast<uint8_t>(~(0x80 >> (c & 7)));
      }
    }
    src.FreeRow(y + r);
    dst.FreeRow(r);
  }
  // The palette goes along, and a non-empty alpha channel is cut out by this same routine over the
  // same rectangle.
  src.CopyPaletteTo(&dst);
  if (src.AlphaChannelOpt() && !src.AlphaChannelOpt()->IsEmpty())
    CopyRect(*src.AlphaChannelOpt(), x, y, w, h, *dst.AlphaChannel());
}

// Copies the pixels of src that the mask contains back into dst at (x, y).
void CopyBackThroughMask(TIEBitmap& src, const TIEMask& mask, int x, int y, TIEBitmap& dst) {
  const int bits = src.BitCount();
  // The copy is clipped to dst: a 50-wide src placed at x=80 in a 100-wide dst copies 20 columns.
  const int w = std::min(src.Width(), dst.Width() - x), h = std::min(src.Height(), dst.Height() - y);
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = src.GetRow(r);
    uint8_t* d = dst.GetRow(y + r);
    for (int c = 0; c < w; ++c) {
      // The mask is tested in dst coordinates, so only selected pixels overwrite the target.
      if (!mask.IsPointInside(x + c, y + r)) continue;
      if (bits % 8 == 0) {
        const size_t n = static_cast<size_t>(bits / 8);
        std::memcpy(d + (x + c) * n, s + c * n, n);
      } else {
        const bool on = s[c >> 3] & (0x80 >> (c & 7));
        const int dx = x + c;
        if (on)
          d[dx >> 3] |= static_cast<uint8_t>(0x80 >> (dx & 7));
        else
          d[dx >> 3] &= static_cast<uint8_t>(~(0x80 >> (dx & 7)));
      }
    }
    src.FreeRow(r);
    dst.FreeRow(y + r);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels at a time: byte shuffles gather the channel byte of each pixel and spread it over
// the three bytes of the result pixels. Chosen at run time, since the baseline x86-64 lacks them.
__attribute__((target("ssse3"))) int ChannelRowSSSE3(const uint8_t* s, uint8_t* d, int w, int i,
                                                     uint32_t& sum) {
  // For result lane k the channel byte sits at 3k+i of the 48-byte block; each gather table picks
  // it from the 16-byte load that holds it and gives 0x80, which makes the shuffle write zero, for
  // the other loads. With i=1, k=6: byte 19 is lane 3 of the second load. The spread tables send
  // lane (16*part+j)/3 to output byte j, repeating each value three times.
  alignas(16) uint8_t gather[3][16], spread[3][16];
  for (int k = 0; k < 16; ++k) {
    const int pos = 3 * k + i;
    for (int part = 0; part < 3; ++part) {
      const int local = pos - 16 * part;
      gather[part][k] = static_cast<uint8_t>(local >= 0 && local < 16 ? local : 0x80);
    }
  }
  for (int part = 0; part < 3; ++part)
    for (int j = 0; j < 16; ++j) spread[part][j] = static_cast<uint8_t>((16 * part + j) / 3);
  const __m128i g0 = _mm_load_si128(reinterpret_cast<const __m128i*>(gather[0]));
  const __m128i g1 = _mm_load_si128(reinterpret_cast<const __m128i*>(gather[1]));
  const __m128i g2 = _mm_load_si128(reinterpret_cast<const __m128i*>(gather[2]));
  const __m128i s0 = _mm_load_si128(reinterpret_cast<const __m128i*>(spread[0]));
  const __m128i s1 = _mm_load_si128(reinterpret_cast<const __m128i*>(spread[1]));
  const __m128i s2 = _mm_load_si128(reinterpret_cast<const __m128i*>(spread[2]));
  __m128i total = _mm_setzero_si128();
  int x = 0;
  // Whole groups of 16 pixels only, 48 bytes in and out; the count done is returned so the
  // caller's loops finish the tail.
  for (; x + 16 <= w; x += 16) {
    const uint8_t* p = s + 3 * x;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i v =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, g0), _mm_shuffle_epi8(b, g1)), _mm_shuffle_epi8(c, g2));
    uint8_t* q = d + 3 * x;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm_shuffle_epi8(v, s0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), _mm_shuffle_epi8(v, s1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32), _mm_shuffle_epi8(v, s2));
    // Summing absolute differences against zero adds each 8-byte half of v into a 64-bit lane;
    // both lanes are added into sum after the loop.
    total = _mm_add_epi64(total, _mm_sad_epu8(v, _mm_setzero_si128()));
  }
  sum +=
      static_cast<uint32_t>(_mm_cvtsi128_si64(total) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
  return x;
}
#endif

// One row of a channel: byte i of every source pixel into all three bytes of the result pixel.
// Answers the sum of the channel values. Four pixels are written as three 32-bit words.
uint32_t ChannelRow(const uint8_t* s, uint8_t* d, int w, int i) {
  uint32_t sum = 0;
  int x = 0;
#if defined(__x86_64__) || defined(__i386__)
  // The SSSE3 path is taken only when the processor reports it; x then starts after the pixels it
  // handled.
  if (IECpuHasSsse3()) x = ChannelRowSSSE3(s, d, w, i, sum);
#endif
  // Little-endian packing: w0 holds c0,c0,c0,c1 from its low byte up, w1 holds c1,c1,c2,c2 and w2
  // holds c2,c3,c3,c3, the 12 bytes of four result pixels. With c0=0x10 and c1=0x20, w0 is
  // 0x20101010.
  if constexpr (std::endian::native == std::endian::little) {
    for (; x + 4 <= w; x += 4) {
      const uint8_t* p = s + 3 * x + i;
      const uint32_t c0 = p[0], c1 = p[3], c2 = p[6], c3 = p[9];
      const uint32_t w0 = c0 * 0x010101u | c1 << 24;
      const uint32_t w1 = c1 * 0x0101u | c2 * 0x01010000u;
      const uint32_t w2 = c2 | c3 * 0x01010100u;
      std::memcpy(d + 3 * x, &w0, 4);
      std::memcpy(d + 3 * x + 4, &w1, 4);
      std::memcpy(d + 3 * x + 8, &w2, 4);
      sum += c0 + c1 + c2 + c3;
    }
  }
  // Whatever pixels the wider paths left, one at a time.
  for (; x < w; ++x) {
    const uint8_t v = s[3 * x + i];
    d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = v;
    sum += v;
  }
  return sum;
}

// Joins a helper thread on every way out, also when a progress handler throws.
struct ThreadJoiner {
  std::thread& t;
  // Destroying a joinable std::thread calls std::terminate, so the join has to happen on every
  // exit.
  ~ThreadJoiner() {
    if (t.joinable()) t.join();
  }
};

}  // namespace

// =============================================================================================
// TIEUndoStore

void TIEUndoStore::AddImage(std::unique_ptr<TIEBitmap> copy, const TIEUndoStoreInfo& info) {
  // fObjects and fInfo are parallel: every add and delete touches both at the same index, so
  // Info(i) describes entry i.
  fObjects.push_back(Entry{std::move(copy), {}});
  fInfo.push_back(info);
}

void TIEUndoStore::AddStream(std::vector<uint8_t> stream, const TIEUndoStoreInfo& info) {
  fObjects.push_back(Entry{nullptr, std::move(stream)});
  fInfo.push_back(info);
}

TIEBitmap* TIEUndoStore::Image(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return fObjects[static_cast<size_t>(index)].image.get();
}

const std::vector<uint8_t>* TIEUndoStore::Stream(int index) const {
  // Image entries answer null here even though they also carry an empty stream.
  if (index < 0 || index >= Count() || fObjects[static_cast<size_t>(index)].image) return nullptr;
  return &fObjects[static_cast<size_t>(index)].stream;
}

std::unique_ptr<TIEBitmap> TIEUndoStore::TakeImage(int index) {
  if (index < 0 || index >= Count()) return nullptr;
  // The entry is removed whether or not it held an image, so a stream entry yields null and is
  // still gone; later entries move down one index.
  std::unique_ptr<TIEBitmap> image = std::move(fObjects[static_cast<size_t>(index)].image);
  Delete(index);
  return image;
}

void TIEUndoStore::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  fObjects.erase(fObjects.begin() + index);
  fInfo.erase(fInfo.begin() + index);
}

void TIEUndoStore::Clear() {
  fObjects.clear();
  fInfo.clear();
}

// =============================================================================================
// TIEProcView

TIEProcView::~TIEProcView() { CallDestroyEvents(); }

int TIEProcView::RegisterBitmapChangeEvent(std::function<void()> handler) {
  // One counter serves both lists, so a handle names one registration in either.
  int h = fNextHandle++;
  fBitmapChangeEvents.emplace_back(h, std::move(handler));
  return h;
}

void TIEProcView::RemoveBitmapChangeEvent(int handle) {
  std::erase_if(fBitmapChangeEvents, [handle](const auto& e) { return e.first == handle; });
}

int TIEProcView::RegisterDestroyEvent(std::function<void()> handler) {
  int h = fNextHandle++;
  fDestroyEvents.emplace_back(h, std::move(handler));
  return h;
}

void TIEProcView::RemoveDestroyEvent(int handle) {
  std::erase_if(fDestroyEvents, [handle](const auto& e) { return e.first == handle; });
}

void TIEProcView::CallBitmapChangeEvents() {
  // A handler may register or withdraw handlers: walk a copy.
  auto events = fBitmapChangeEvents;
  for (auto& e : events) e.second();
}

void TIEProcView::CallDestroyEvents() {
  // Moving out and clearing empties the list before any handler runs, so each handler is called at
  // most once and removals made by a handler find nothing left.
  auto events = std::move(fDestroyEvents);
  fDestroyEvents.clear();
  for (auto& e : events) e.second();
}

// =============================================================================================
// TIEProc: creation and attachment

TIEProc::TIEProc(TIEProcView* owner) : fAutoUndo(owner != nullptr), fOwner(owner) { UseOwnBitmap(); }

TIEProc::~TIEProc() {
  // Withdrawing the view registrations keeps the view from calling handlers that capture this
  // object after it is gone.
  DetachView();
  fUndoList.Clear();
  fRedoList.Clear();
}

void TIEProc::UseOwnBitmap() {
  fOwnBitmap = std::make_unique<TIEBitmap>();
  fIEBitmap = fOwnBitmap.get();
}

void TIEProc::UseBorrowedBitmap(TIEBitmap* bitmap) {
  // A null fOwnBitmap marks the borrowed state, which the view's change handler checks.
  fOwnBitmap.reset();
  fIEBitmap = bitmap;
}

void TIEProc::WithdrawBitmapChangeRegistration() {
  // Handle 0 stands for no registration.
  if (fIEView && fIEViewChangeHandle) fIEView->RemoveBitmapChangeEvent(fIEViewChangeHandle);
  fIEViewChangeHandle = 0;
}

void TIEProc::DetachView() {
  WithdrawBitmapChangeRegistration();
  if (fIEView && fIEViewDestroyHandle) fIEView->RemoveDestroyEvent(fIEViewDestroyHandle);
  fIEViewDestroyHandle = 0;
  fIEView = nullptr;
}

void TIEProc::SetAttachedIEBitmap(TIEBitmap* bitmap) {
  WithdrawBitmapChangeRegistration();
  if (!bitmap && fIEView) return;  // stays on the view's bitmap, unregistered
  // Otherwise the bitmap is borrowed; with null and no view, fIEBitmap becomes null and
  // CheckBitmap throws.
  UseBorrowedBitmap(bitmap);
  // A real bitmap also drops the view, so its selection mask and events no longer apply.
  if (bitmap) DetachView();
}

void TIEProc::SetAttachedIEView(TIEProcView* view) {
  // Detaching first removes the old view's handlers, which has to go through the old fIEView
  // before it is replaced.
  DetachView();
  fIEView = view;
  if (!view) {
    UseOwnBitmap();
    return;
  }
  UseBorrowedBitmap(view->IEBitmap());
  fIEViewDestroyHandle = view->RegisterDestroyEvent([this] {
    // The view's bitmaps die with it: forget them rather than keep a dangling pointer.
    fIEView = nullptr;
    fIEViewChangeHandle = 0;
    fIEViewDestroyHandle = 0;
    UseOwnBitmap();
  });
  fIEViewChangeHandle = view->RegisterBitmapChangeEvent([this] {
    // Follows the view's current bitmap only while borrowing it.
    if (fIEView && !fOwnBitmap) fIEBitmap = fIEView->IEBitmap();
  });
}

void TIEProc::SetUndoLimit(int v) {
  // A negative limit counts as 0, and surplus entries go oldest first: limit 3 with 5 undo entries
  // deletes index 0 twice.
  fUndoLimit = std::max(0, v);
  while (fUndoList.Count() > fUndoLimit) fUndoList.Delete(0);
  while (fRedoList.Count() > fUndoLimit) fRedoList.Delete(0);
}

// =============================================================================================
// The frame

void TIEProc::SetTask(int task) {
  fProgressTask = task;
  if (fIEView) fIEView->SetCurrentTask(task);
}

void TIEProc::CheckBitmap() {
  // The view may still be loading: wait for it before judging the bitmap valid.
  if (fIEView) fIEView->WaitForImage();
  if (!fIEBitmap || (fIEView && !fIEView->IsValidBitmap())) throw EIEException(kNoBitmap);
}

bool TIEProc::MakeConsistentBitmap(TIEPixelFormats allowedFormats) {
  CheckBitmap();
  return fIEBitmap->CheckFormat(allowedFormats, fAutoConvertFormat);
}

void TIEProc::GetReSel(int& x1, int& y1, int& x2, int& y2, TIEMask*& mask) {
  x1 = y1 = 0;
  // Ranges are half-open: x2 and y2 are one past the last column and row, hence the +1 on the
  // mask's inclusive X2 and Y2; a mask over columns 10 to 19 gives x1=10, x2=20.
  x2 = fIEBitmap ? fIEBitmap->Width() : 0;
  y2 = fIEBitmap ? fIEBitmap->Height() : 0;
  mask = nullptr;
  if (fIEView) {
    mask = fIEView->SelectionMask();
    if (mask && !mask->IsEmpty()) {
      x1 = mask->X1();
      y1 = mask->Y1();
      x2 = mask->X2() + 1;
      y2 = mask->Y2() + 1;
    }
  } else if (fSelected && fSelectedRect.Right > 0 && fSelectedRect.Bottom > 0) {
    // Without a view the stored rectangle is used only when Right and Bottom are positive, and it
    // is clipped to the bitmap; the mask box above is not clipped here.
    x1 = std::max(fSelectedRect.Left, 0);
    y1 = std::max(fSelectedRect.Top, 0);
    x2 = std::min(fSelectedRect.Right, x2);
    y2 = std::min(fSelectedRect.Bottom, y2);
  }
}

bool TIEProc::BeginImageProcessing(TIEPixelFormats allowedFormats, int& x1, int& y1, int& x2, int& y2,
                                   const std::string& opName, TIEBitmap*& procBitmap, TIEMask*& mask,
                                   int opID, bool extractROI) {
  CheckBitmap();
  // The undo copy is taken before the format check, so it holds the bitmap as it was before
  // anything the check does.
  if (fAutoUndo && opID != -1) SaveUndo(opName, ieuImage, true, opID, nullptr);
  if (!MakeConsistentBitmap(allowedFormats)) return false;
  GetReSel(x1, y1, x2, y2, mask);
  procBitmap = fIEBitmap;
  if (extractROI && mask && !mask->IsEmpty()) {
    // The mask's box may reach past a bitmap that shrank since it was drawn.
    const int mx1 = std::max(mask->X1(), 0), my1 = std::max(mask->Y1(), 0);
    // Example: a mask over columns -5 to 120 on a 100-wide bitmap gives mx1=0 and w=100.
    const int w = std::min(mask->X2(), fIEBitmap->Width() - 1) - mx1 + 1;
    const int h = std::min(mask->Y2(), fIEBitmap->Height() - 1) - my1 + 1;
    auto roi = std::make_unique<TIEBitmap>();
    if (w > 0 && h > 0 && roi->Allocate(w, h, fIEBitmap->PixelFormat())) {
      CopyRect(*fIEBitmap, mx1, my1, w, h, *roi);
      // The cut-out now belongs to the caller through procBitmap; EndImageProcessing deletes it
      // because it differs from fIEBitmap.
      procBitmap = roi.release();
      x1 = y1 = 0;
      x2 = w;
      y2 = h;
    } else {
      // x2 equal to x1 leaves an empty column range while procBitmap stays the whole bitmap.
      x2 = x1;  // nothing to work on
    }
  }
  SetTask(ietProcessing);
  return true;
}

void TIEProc::EndImageProcessing(TIEBitmap* procBitmap, TIEMask* mask) {
  if (procBitmap && procBitmap != fIEBitmap) {
    // The cut-out is freed on return whether or not anything is copied back.
    std::unique_ptr<TIEBitmap> roi(procBitmap);
    if (mask && fIEBitmap) {
      // Same clamped origin as in BeginImageProcessing, so the pixels land where they were taken
      // from.
      const int mx1 = std::max(mask->X1(), 0), my1 = std::max(mask->Y1(), 0);
      CopyBackThroughMask(*roi, *mask, mx1, my1, *fIEBitmap);
      TIEBitmap* alpha = roi->AlphaChannelOpt();
      if (alpha && !alpha->IsEmpty()) {
        // Alpha is copied back only when the cut-out's alpha is not Full after SyncFull, and the
        // target's alpha is then marked not Full.
        alpha->SyncFull();
        if (!alpha->Full()) {
          CopyBackThroughMask(*alpha, *mask, mx1, my1, *fIEBitmap->AlphaChannel());
          fIEBitmap->AlphaChannel()->SetFull(false);
        }
      }
    }
  }
  Update();
}

bool TIEProc::BeginImageAnalysis(TIEPixelFormats allowedFormats, int& x1, int& y1, int& x2, int& y2,
                                 TIEBitmap*& procBitmap, TIEMask*& mask) {
  CheckBitmap();
  if (!MakeConsistentBitmap(allowedFormats)) return false;
  GetReSel(x1, y1, x2, y2, mask);
  procBitmap = fIEBitmap;
  SetTask(ietAnalysis);
  return true;
}

void TIEProc::EndImageAnalysis(TIEBitmap* procBitmap) {
  if (procBitmap && procBitmap != fIEBitmap) delete procBitmap;
}

void TIEProc::Update() {
  if (fIEBitmap) fIEBitmap->Changed();
  if (fIEView) fIEView->ImageEdited();
}

void TIEProc::DoFinishWork() {
  // Order: a final 100 per cent, the finish event, then the idle task.
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
  SetTask(kIEProcIdle);
}

void TIEProc::ReportProgress(int percent, int& last) {
  // Callers start last at -1, so the first report always goes out and repeats of the same value
  // are dropped.
  if (percent == last || !OnProgress) return;
  last = percent;
  OnProgress(this, percent);
}

// =============================================================================================
// Undo and redo

bool TIEProc::StoreEntry(TIEUndoStore& store, const std::string& caption, TIEUndoSource source, int operation,
                         TIEBitmap* bmp) {
  // A limit of 0 turns off both lists.
  if (fUndoLimit <= 0) return false;
  TIEUndoStoreInfo info;
  info.Caption = caption;
  info.Source = source;
  info.Operation = operation;
  info.MViewIndex = fMViewIndex;
  info.LayerIndex = fIEView ? fIEView->LayersCurrent() : -1;
  if (source != ieuImage) {
    // Selection and layer entries: this system keeps only their description.
    while (store.Count() >= fUndoLimit) store.Delete(0);
    // RestoreEntry only announces such an entry through OnUndoRedo before dropping it.
    store.AddStream({}, info);
    return true;
  }
  TIEBitmap* from = bmp ? bmp : fIEBitmap;
  // Bitmaps narrower or lower than 2 pixels are not stored.
  if (!from || from->Width() < 2 || from->Height() < 2) return false;
  auto copy = std::make_unique<TIEBitmap>();
  copy->SetMinFileSize(0);
  copy->SetLocation(fUndoLocation);
  copy->AssignEx(from, false);
  // No store for the copy: drop the entry rather than keep an empty one.
  if (copy->IsEmpty() && !from->IsEmpty()) return false;
  while (store.Count() >= fUndoLimit) store.Delete(0);
  // The trim above keeps Count within the limit: at limit 3 with 3 entries the oldest goes,
  // leaving 3 after this add.
  store.AddImage(std::move(copy), info);
  return true;
}

void TIEProc::SaveUndo(TIEUndoSource source, bool clearRedo) {
  SaveUndo(std::string(), source, clearRedo, 0, nullptr);
}

void TIEProc::SaveUndo(const std::string& caption, TIEUndoSource source, bool clearRedo, int operation,
                       TIEBitmap* undoBmp) {
  // Redo is cleared and OnSaveUndo called only when an entry was actually stored.
  if (!StoreEntry(fUndoList, caption, source, operation, undoBmp)) return;
  if (clearRedo) fRedoList.Clear();
  if (OnSaveUndo) OnSaveUndo(this, source);
}

void TIEProc::SaveUndoCaptioned(const std::string& caption, TIEUndoSource source) {
  SaveUndo(caption, source, false, 0, nullptr);
}

void TIEProc::SaveRedo(TIEUndoSource source) { SaveRedo(std::string(), source, 0, nullptr); }

void TIEProc::SaveRedo(const std::string& caption, TIEUndoSource source, int operation, TIEBitmap* redoBmp) {
  // Unlike SaveUndo, no event is raised and the result is dropped.
  StoreEntry(fRedoList, caption, source, operation, redoBmp);
}

std::string TIEProc::UndoCaptions(int index) const {
  return index >= 0 && index < fUndoList.Count() ? fUndoList.Info(index).Caption : std::string();
}

std::string TIEProc::RedoCaptions(int index) const {
  return index >= 0 && index < fRedoList.Count() ? fRedoList.Info(index).Caption : std::string();
}

// Removes only the newest entry; on an empty list the index is -1, which Delete ignores.
void TIEProc::ClearUndo() { fUndoList.Delete(fUndoList.Count() - 1); }
void TIEProc::ClearAllUndo() { fUndoList.Clear(); }
void TIEProc::ClearRedo() { fRedoList.Delete(fRedoList.Count() - 1); }
void TIEProc::ClearAllRedo() { fRedoList.Clear(); }
void TIEProc::ClearRedoAt(int position) { fRedoList.Delete(position); }

void TIEProc::RestoreEntry(TIEUndoStore& from, int position, bool isUndo, bool autoUndoRedo) {
  if (position < 0 || position >= from.Count()) return;
  // Copied first, because TakeImage erases the entry together with its info.
  const TIEUndoStoreInfo info = from.Info(position);
  bool handled = false;
  if (OnUndoRedo) OnUndoRedo(this, isUndo, info.Source, handled);
  // The entry leaves the list in every case, also when a handler took care of it or it holds no
  // image.
  std::unique_ptr<TIEBitmap> image = from.TakeImage(position);
  if (handled || info.Source != ieuImage || !image || !fIEBitmap) return;
  // The state being left goes to the other list, so that the step can be reversed.
  if (autoUndoRedo)
    StoreEntry(isUndo ? fRedoList : fUndoList, info.Caption, ieuImage, info.Operation, nullptr);
  // AssignEx copies the stored image into the working bitmap, so fIEBitmap stays the same object
  // for the view.
  fIEBitmap->AssignEx(image.get(), false);
  Update();
}

// The newest entry; an empty list passes -1, which RestoreEntry ignores.
void TIEProc::Undo(bool autoUndoRedo) { UndoAt(fUndoList.Count() - 1, autoUndoRedo); }
void TIEProc::UndoAt(int position, bool autoUndoRedo) {
  RestoreEntry(fUndoList, position, true, autoUndoRedo);
}
void TIEProc::Redo(bool autoUndoRedo) { RedoAt(fRedoList.Count() - 1, autoUndoRedo); }
void TIEProc::RedoAt(int position, bool autoUndoRedo) {
  RestoreEntry(fRedoList, position, false, autoUndoRedo);
}

bool TIEProc::GetUndoInfo(int index, TIEUndoStoreInfo& info) const {
  if (index < 0 || index >= fUndoList.Count()) return false;
  info = fUndoList.Info(index);
  return true;
}

TIEUndoStoreInfo TIEProc::GetUndoInfo(int index) const {
  TIEUndoStoreInfo info;
  // Out of range leaves a default-constructed info.
  GetUndoInfo(index, info);
  return info;
}

bool TIEProc::GetRedoInfo(int index, TIEUndoStoreInfo& info) const {
  if (index < 0 || index >= fRedoList.Count()) return false;
  info = fRedoList.Info(index);
  return true;
}

TIEUndoStoreInfo TIEProc::GetRedoInfo(int index) const {
  TIEUndoStoreInfo info;
  GetRedoInfo(index, info);
  return info;
}

// =============================================================================================
// Channel operations

std::unique_ptr<TIEBitmap> TIEProc::ExtractChannel(int byteIndex, double& pct) {
  pct = 0;
  // pct stays 0 on every early return.
  if (!MakeConsistentBitmap(IEPixelFormatBit(ie24RGB))) return nullptr;
  SetTask(ietAnalysis);
  TIEBitmap* src = fIEBitmap;
  // The format check may leave a bitmap that is still not 24-bit RGB; then nothing is made.
  if (src->PixelFormat() != ie24RGB) {
    SetTask(kIEProcIdle);
    return nullptr;
  }
  const int w = src->Width(), h = src->Height();
  auto result = std::make_unique<TIEBitmap>();
  if (!result->Allocate(w, h, ie24RGB)) {
    // A failed allocation still finishes the work, reporting 100 and the finish event, before
    // returning null.
    DoFinishWork();
    return nullptr;
  }
  // Out-of-range indices clamp to the nearest byte: 5 reads byte 2.
  const int i = std::clamp(byteIndex, 0, 2);
  const TIEDataAccess saveAccess = src->Access;
  // The source is only read during the pass; its access is put back afterwards.
  src->Access = iedRead;
  uint64_t sum = 0;
  int last = -1;
  // Example: 400 rows give 0.25 per row, so row 399 reports 99 and DoFinishWork reports 100.
  const double step = h > 0 ? 100.0 / h : 0;
  auto row = [&](int y) {
    const uint32_t rowSum = ChannelRow(src->Scanline(y), result->GetRow(y), w, i);
    result->FreeRow(y);
    return rowSum;
  };
  // Large pictures in memory: a helper takes the odd rows. The caller's thread takes the even ones and
  // reports; from 200 rows on every per-cent value has an even row, so the reports are the same.
  const bool split = h >= 200 && static_cast<int64_t>(w) * h >= (int64_t(1) << 19) &&
                     src->Location() != ieFile && result->Location() != ieFile &&
                     std::thread::hardware_concurrency() >= 2;
  // The split needs at least 2^19 pixels, such as 1024 by 512, with neither bitmap kept in a file
  // and two hardware threads. The helper adds into its own helperSum, so the two threads never
  // write the same total.
  if (split) {
    uint64_t helperSum = 0;
    std::thread helper([&] {
      for (int y = 1; y < h; y += 2) helperSum += row(y);
    });
    {
      // The joiner's scope ends before helperSum is read, so all odd rows are done; it also joins
      // if a progress handler throws.
      ThreadJoiner joiner{helper};
      for (int y = 0; y < h; y += 2) {
        sum += row(y);
        ReportProgress(static_cast<int>(y * step), last);
      }
    }
    sum += helperSum;
  } else {
    for (int y = 0; y < h; ++y) {
      sum += row(y);
      ReportProgress(static_cast<int>(y * step), last);
    }
  }
  src->Access = saveAccess;
  // Mean channel value as per cent of 255: every pixel at 255 gives 100, every pixel at 128 gives
  // about 50.2.
  if (w > 0 && h > 0) pct = static_cast<double>(sum) / w / h / 2.55;
  DoFinishWork();
  return result;
}

std::unique_ptr<TIEBitmap> TIEProc::GetRGBChannel(TIEChannel ch, double& pct) {
  // The enum value v reads byte 2 - v, clamped to 0..2.
  return ExtractChannel(2 - static_cast<int>(ch), pct);
}

std::unique_ptr<TIEBitmap> TIEProc::GetRGBChannel(TIEChannel ch) {
  double pct;
  return GetRGBChannel(ch, pct);
}

std::unique_ptr<TIEBitmap> TIEProc::GetRGBChannel(int ch) {
  double pct;
  return ExtractChannel(ch, pct);
}

void TIEProc::GetRGBChannel(TIEBitmap* bitmapR, TIEBitmap* bitmapG, TIEBitmap* bitmapB) {
  if (!MakeConsistentBitmap(IEPixelFormatBit(ie24RGB))) return;
  SetTask(ietAnalysis);
  TIEBitmap* src = fIEBitmap;
  const int w = src->Width(), h = src->Height();
  // outs is indexed by byte, so byte 0 fills bitmapB and byte 2 fills bitmapR.
  TIEBitmap* outs[3] = {bitmapB, bitmapG, bitmapR};  // by byte index
  for (TIEBitmap*& o : outs)
    if (o && (o == src || !o->Allocate(w, h, ie24RGB))) o = nullptr;
  // Outputs that are null, the source itself or fail to allocate were dropped above and are
  // skipped on every row.
  const TIEDataAccess saveAccess = src->Access;
  src->Access = iedRead;
  int last = -1;
  const double step = h > 0 ? 100.0 / h : 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src->Scanline(y);
    for (int i = 0; i < 3; ++i) {
      if (!outs[i]) continue;
      uint8_t* d = outs[i]->GetRow(y);
      for (int x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[3 * x + i];
      outs[i]->FreeRow(y);
    }
    ReportProgress(static_cast<int>(y * step), last);
  }
  src->Access = saveAccess;
  DoFinishWork();
}

void TIEProc::GetRGBChannelAll(TIEBitmap* bitmapR, TIEBitmap* bitmapG, TIEBitmap* bitmapB) {
  GetRGBChannel(bitmapR, bitmapG, bitmapB);
}

void TIEProc::IntensityRGBAll(int r, int g, int b) {
  int x1, y1, x2, y2;
  TIEBitmap* procBitmap = nullptr;
  TIEMask* mask = nullptr;
  // Only 24- and 32-bit RGB are accepted, and with extractROI a mask turns the selection into a
  // cut-out bitmap.
  if (!BeginImageProcessing(IEPixelFormatSet(ie24RGB, ie32RGB), x1, y1, x2, y2, kAdjustRGBCaption, procBitmap,
                            mask, kIntensityRGBAllOpID, true))
    return;
  // A cut-out region belongs to the frame until EndImageProcessing; free it if the worker throws.
  struct RoiGuard {
    // Deletes procBitmap on an early exit unless it is the attached bitmap; disarmed just before
    // EndImageProcessing takes over the cut-out.
    TIEProc* self;
    TIEBitmap*& roi;
    bool armed = true;
    ~RoiGuard() {
      if (armed && roi != self->AttachedIEBitmap()) delete roi;
    }
  } guard{this, procBitmap};

  const TIEPixelFormat pf = procBitmap->PixelFormat();
  if (pf == ie24RGB || pf == ie32RGB) {
    // Inclusive last column and row, clipped to procBitmap.
    const int c2 = std::min(x2, procBitmap->Width()) - 1;
    const int r2 = std::min(y2, procBitmap->Height()) - 1;
    // Progress scale over the rows y1..r2: for 100 rows s is 100/99.5, so the last row gives
    // 100.5, reported as 100.
    const double s = 100.0 / ((r2 - y1) + 0.5);
    // The tables serve the 32-bit path only; 24-bit rows use IEAddOffsetsRow24.
    uint8_t tR[256], tG[256], tB[256];
    for (int i = 0; i < 256; ++i) {
      tR[i] = static_cast<uint8_t>(std::clamp(i + r, 0, 255));
      tG[i] = static_cast<uint8_t>(std::clamp(i + g, 0, 255));
      tB[i] = static_cast<uint8_t>(std::clamp(i + b, 0, 255));
    }
    const int n = procBitmap->BitCount() / 8;
    int last = -1;
    for (int y = y1; y <= r2; ++y) {
      uint8_t* row = procBitmap->GetRow(y);
      if (c2 >= x1) {
        if (n == 3) {
          // The tables are clamp(i + offset): a saturating add gives the same bytes.
          IEAddOffsetsRow24(row + x1 * 3, row + x1 * 3, c2 - x1 + 1, b, g, r);
        } else {
          // Four-byte pixels: byte 0 takes the blue offset, byte 2 the red, and byte 3 is left as
          // is.
          for (int x = x1; x <= c2; ++x) {
            uint8_t* p = row + x * n;
            p[2] = tR[p[2]];
            p[1] = tG[p[1]];
            p[0] = tB[p[0]];
          }
        }
      }
      procBitmap->FreeRow(y);
      // Very small regions would report past 100 with the row formula; the finish step says 100.
      ReportProgress(std::min(100, static_cast<int>((y - y1 + 1) * s)), last);
    }
  }
  // Disarmed so the guard does not free the cut-out that EndImageProcessing copies back and
  // deletes.
  guard.armed = false;
  EndImageProcessing(procBitmap, mask);
  DoFinishWork();
}
