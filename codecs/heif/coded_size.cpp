// Walks the boxes of a HEIF file far enough to find, for each coded image the primary image is
// made of, its declared size ('ispe'), its decoder configuration ('hvcC' or 'av1C') and its data
// ('iloc' extents in the file or in 'idat'), and reads the picture size out of every parameter set
// the decoder will be given. Every read is bounded by the box it belongs to.
#include "codecs/heif/coded_size.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "io/iedecodeguard.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Bytes and bits

struct Span {
  const uint8_t* p = nullptr;
  size_t n = 0;
};

// Big-endian reads from a span; any read past the end sets failed and gives 0.
class ByteReader {
 public:
  explicit ByteReader(Span s) : s_(s) {}
  uint64_t Read(int bytes) {
    if (failed_ || bytes < 0 || size_t(bytes) > s_.n - pos_) {
      failed_ = true;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | s_.p[pos_++];
    return v;
  }
  void Skip(size_t bytes) {
    if (failed_ || bytes > s_.n - pos_) {
      failed_ = true;
      return;
    }
    pos_ += bytes;
  }
  Span Take(size_t bytes) {
    if (failed_ || bytes > s_.n - pos_) {
      failed_ = true;
      return {};
    }
    Span out{s_.p + pos_, bytes};
    pos_ += bytes;
    return out;
  }
  size_t Left() const { return failed_ ? 0 : s_.n - pos_; }
  bool Failed() const { return failed_; }

 private:
  Span s_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Most-significant-bit-first reads, as both HEVC and AV1 headers are written.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& b) : b_(b) {}
  uint64_t Bits(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (bit_ >= b_.size() * 8) {
        failed_ = true;
        return 0;
      }
      v = (v << 1) | ((b_[bit_ / 8] >> (7 - bit_ % 8)) & 1);
      ++bit_;
    }
    return v;
  }
  void Skip(int n) { Bits(n); }
  // Exponential-Golomb code (HEVC ue(v)); more than 32 leading zeros is not a valid code.
  uint64_t UE() {
    int zeros = 0;
    while (!failed_ && Bits(1) == 0)
      if (++zeros > 32) failed_ = true;
    if (failed_) return 0;
    return (uint64_t(1) << zeros) - 1 + Bits(zeros);
  }
  // AV1's uvlc(): the same code, saturating instead of failing.
  uint64_t UVLC() {
    int zeros = 0;
    while (!failed_ && Bits(1) == 0) ++zeros;
    if (zeros >= 32) return (uint64_t(1) << 32) - 1;
    return (uint64_t(1) << zeros) - 1 + Bits(zeros);
  }
  bool Failed() const { return failed_; }

 private:
  const std::vector<uint8_t>& b_;
  size_t bit_ = 0;
  bool failed_ = false;
};

struct Size {
  uint64_t w = 0, h = 0;
  std::string Text() const { return std::to_string(w) + " x " + std::to_string(h); }
};

// ---------------------------------------------------------------------------------------------
// HEVC: the sequence parameter set

// The RBSP of a NAL unit: its two header bytes dropped and the emulation-prevention bytes (the
// 03 in 00 00 03) removed.
std::vector<uint8_t> Rbsp(Span nal) {
  std::vector<uint8_t> out;
  out.reserve(nal.n);
  int zeros = 0;
  for (size_t i = 2; i < nal.n; ++i) {
    if (zeros >= 2 && nal.p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal.p[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal.p[i]);
  }
  return out;
}

int NalType(Span nal) { return nal.n >= 1 ? (nal.p[0] >> 1) & 0x3f : -1; }
constexpr int kHevcSps = 33;

struct HevcPicture {
  Size coded;    // pic_width/height_in_luma_samples: what the decoder allocates
  Size cropped;  // after the conformance window: what it outputs
};

// The profile_tier_level() structure, skipped.
void SkipProfileTierLevel(BitReader& r, int maxSubLayersMinus1) {
  r.Skip(88);  // general profile space, tier, profile, compatibility and constraint flags
  r.Skip(8);   // general_level_idc
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.Bits(1) != 0;
    levelPresent[i] = r.Bits(1) != 0;
  }
  if (maxSubLayersMinus1 > 0)
    for (int i = maxSubLayersMinus1; i < 8; ++i) r.Skip(2);
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.Skip(88);
    if (levelPresent[i]) r.Skip(8);
  }
}

std::optional<HevcPicture> ParseHevcSps(Span nal) {
  const std::vector<uint8_t> rbsp = Rbsp(nal);
  BitReader r(rbsp);
  r.Skip(4);  // sps_video_parameter_set_id
  const int maxSubLayersMinus1 = int(r.Bits(3));
  r.Skip(1);  // sps_temporal_id_nesting_flag
  SkipProfileTierLevel(r, maxSubLayersMinus1);
  r.UE();  // sps_seq_parameter_set_id
  const uint64_t chroma = r.UE();
  bool separatePlanes = false;
  if (chroma == 3) separatePlanes = r.Bits(1) != 0;
  HevcPicture pic;
  pic.coded.w = r.UE();
  pic.coded.h = r.UE();
  pic.cropped = pic.coded;
  if (r.Bits(1)) {  // conformance_window_flag
    const uint64_t left = r.UE(), right = r.UE(), top = r.UE(), bottom = r.UE();
    const bool subsampled = !separatePlanes && (chroma == 1 || chroma == 2);
    const uint64_t unitX = subsampled ? 2 : 1, unitY = !separatePlanes && chroma == 1 ? 2 : 1;
    const uint64_t cutX = (left + right) * unitX, cutY = (top + bottom) * unitY;
    pic.cropped.w = cutX < pic.coded.w ? pic.coded.w - cutX : 0;
    pic.cropped.h = cutY < pic.coded.h ? pic.coded.h - cutY : 0;
  }
  if (r.Failed() || chroma > 3) return std::nullopt;
  return pic;
}

// The NAL units of an 'hvcC' box: the parameter sets the decoder is given before the item's data.
bool HevcConfigNals(Span box, std::vector<Span>& nals) {
  ByteReader r(box);
  r.Skip(22);  // version, profile, level, chroma format, bit depths, frame rate, length size
  const int arrays = int(r.Read(1));
  for (int a = 0; a < arrays && !r.Failed(); ++a) {
    r.Skip(1);  // completeness and NAL unit type
    const int count = int(r.Read(2));
    for (int i = 0; i < count && !r.Failed(); ++i) nals.push_back(r.Take(size_t(r.Read(2))));
  }
  return !r.Failed();
}

// The NAL units of an item's data, each preceded by a four-byte length as libheif hands them to
// the decoder.
bool HevcDataNals(Span data, std::vector<Span>& nals) {
  ByteReader r(data);
  while (r.Left() > 0) nals.push_back(r.Take(size_t(r.Read(4))));
  return !r.Failed();
}

// ---------------------------------------------------------------------------------------------
// AV1: the sequence header OBU

constexpr int kAv1SequenceHeader = 1;

std::optional<Size> ParseAv1SequenceHeader(Span payload) {
  const std::vector<uint8_t> bytes(payload.p, payload.p + payload.n);
  BitReader r(bytes);
  r.Skip(3);  // seq_profile
  r.Skip(1);  // still_picture
  const bool reduced = r.Bits(1) != 0;
  if (reduced) {
    r.Skip(5);  // seq_level_idx[0]
  } else {
    bool decoderModelInfo = false;
    int bufferDelayLength = 0;
    if (r.Bits(1)) {            // timing_info_present_flag
      r.Skip(64);               // num_units_in_display_tick, time_scale
      if (r.Bits(1)) r.UVLC();  // equal_picture_interval: num_ticks_per_picture_minus_1
      decoderModelInfo = r.Bits(1) != 0;
      if (decoderModelInfo) {
        bufferDelayLength = int(r.Bits(5)) + 1;
        r.Skip(32 + 5 + 5);  // decoding tick, removal time and presentation time lengths
      }
    }
    const bool initialDisplayDelay = r.Bits(1) != 0;
    const int operatingPoints = int(r.Bits(5)) + 1;
    for (int i = 0; i < operatingPoints && !r.Failed(); ++i) {
      r.Skip(12);                    // operating_point_idc
      if (r.Bits(5) > 7) r.Skip(1);  // seq_level_idx, then seq_tier
      if (decoderModelInfo && r.Bits(1)) r.Skip(2 * bufferDelayLength + 1);
      if (initialDisplayDelay && r.Bits(1)) r.Skip(4);
    }
  }
  const int widthBits = int(r.Bits(4)) + 1, heightBits = int(r.Bits(4)) + 1;
  Size max;
  max.w = r.Bits(widthBits) + 1;
  max.h = r.Bits(heightBits) + 1;
  if (r.Failed()) return std::nullopt;
  return max;
}

// Unsigned LEB128 as AV1 codes OBU sizes (at most eight bytes).
uint64_t Leb128(ByteReader& r) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t b = r.Read(1);
    v |= (b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  return v;
}

// The sequence headers among a run of OBUs ('av1C' config OBUs or an item's data).
bool Av1SequenceHeaders(Span obus, std::vector<Span>& headers) {
  ByteReader r(obus);
  while (r.Left() > 0) {
    const uint64_t header = r.Read(1);
    const int type = int(header >> 3) & 0xf;
    if (header & 0x04) r.Skip(1);  // obu_extension_flag: temporal and spatial ids
    const size_t size = (header & 0x02) ? size_t(Leb128(r)) : r.Left();
    const Span payload = r.Take(size);
    if (r.Failed()) return false;
    if (type == kAv1SequenceHeader) headers.push_back(payload);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// HEIF boxes

struct Box {
  std::string type;
  Span body;
};

// The boxes one after the other in a span. A box running past its parent fails the walk.
bool ChildBoxes(Span s, std::vector<Box>& out) {
  ByteReader r(s);
  while (r.Left() > 0) {
    const uint64_t start = s.n - r.Left();
    uint64_t size = r.Read(4);
    Box box;
    const Span type = r.Take(4);
    if (r.Failed()) return false;
    box.type.assign(reinterpret_cast<const char*>(type.p), 4);
    if (size == 1) size = r.Read(8);
    const uint64_t header = s.n - r.Left() - start;
    if (size == 0) size = s.n - start;  // to the end of the parent
    if (r.Failed() || size < header || size - header > r.Left()) return false;
    box.body = r.Take(size_t(size - header));
    out.push_back(box);
  }
  return true;
}

const Box* Find(const std::vector<Box>& boxes, const char* type) {
  for (const Box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

// A full box's body after its version and flags.
Span AfterVersion(Span body, int& version, uint32_t& flags) {
  ByteReader r(body);
  version = int(r.Read(1));
  flags = uint32_t(r.Read(3));
  return r.Take(r.Left());
}

struct Extent {
  uint64_t offset = 0, length = 0;
};

struct Item {
  std::string type;
  int constructionMethod = 0;
  uint64_t baseOffset = 0;
  std::vector<Extent> extents;
  bool located = false;
  std::vector<uint16_t> properties;   // indexes into ipco, 1-based
  std::vector<uint32_t> derivedFrom;  // 'dimg' references
};

struct Meta {
  uint32_t primary = 0;
  std::map<uint32_t, Item> items;
  std::vector<std::pair<uint32_t, uint32_t>> auxiliary;  // ('auxl' item, the item it belongs to)
  std::vector<Box> properties;
  Span idat;
};

bool ReadItemInfo(Span body, Meta& meta) {
  int version = 0;
  uint32_t flags = 0;
  ByteReader r(AfterVersion(body, version, flags));
  r.Read(version == 0 ? 2 : 4);  // entry_count; the boxes that follow say it again
  std::vector<Box> entries;
  if (r.Failed() || !ChildBoxes(Span{body.p + (body.n - r.Left()), r.Left()}, entries)) return false;
  for (const Box& e : entries) {
    if (e.type != "infe") continue;
    int v = 0;
    uint32_t f = 0;
    ByteReader er(AfterVersion(e.body, v, f));
    if (v < 2) continue;  // older entries carry no item type, hence no coded image
    const uint32_t id = uint32_t(er.Read(v == 2 ? 2 : 4));
    er.Skip(2);  // item_protection_index
    const Span type = er.Take(4);
    if (er.Failed()) return false;
    meta.items[id].type.assign(reinterpret_cast<const char*>(type.p), 4);
  }
  return true;
}

bool ReadItemLocations(Span body, Meta& meta) {
  int version = 0;
  uint32_t flags = 0;
  ByteReader r(AfterVersion(body, version, flags));
  const uint64_t sizes = r.Read(2);
  const int offsetSize = int(sizes >> 12) & 0xf, lengthSize = int(sizes >> 8) & 0xf;
  const int baseOffsetSize = int(sizes >> 4) & 0xf, indexSize = version >= 1 ? int(sizes & 0xf) : 0;
  const uint64_t count = r.Read(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < count && !r.Failed(); ++i) {
    const uint32_t id = uint32_t(r.Read(version < 2 ? 2 : 4));
    int method = 0;
    if (version >= 1) method = int(r.Read(2)) & 0xf;
    r.Skip(2);  // data_reference_index
    Item loc;
    loc.located = true;
    loc.constructionMethod = method;
    loc.baseOffset = r.Read(baseOffsetSize);
    const uint64_t extents = r.Read(2);
    for (uint64_t e = 0; e < extents && !r.Failed(); ++e) {
      r.Read(indexSize);
      Extent x;
      x.offset = r.Read(offsetSize);
      x.length = r.Read(lengthSize);
      loc.extents.push_back(x);
    }
    Item& item = meta.items[id];
    item.located = true;
    item.constructionMethod = loc.constructionMethod;
    item.baseOffset = loc.baseOffset;
    item.extents = std::move(loc.extents);
  }
  return !r.Failed();
}

bool ReadItemReferences(Span body, Meta& meta) {
  int version = 0;
  uint32_t flags = 0;
  const Span refs = AfterVersion(body, version, flags);
  std::vector<Box> boxes;
  if (!ChildBoxes(refs, boxes)) return false;
  const int idSize = version == 0 ? 2 : 4;
  for (const Box& b : boxes) {
    ByteReader r(b.body);
    const uint32_t from = uint32_t(r.Read(idSize));
    const uint64_t count = r.Read(2);
    for (uint64_t i = 0; i < count && !r.Failed(); ++i) {
      const uint32_t to = uint32_t(r.Read(idSize));
      if (b.type == "dimg") meta.items[from].derivedFrom.push_back(to);
      if (b.type == "auxl") meta.auxiliary.emplace_back(from, to);
    }
    if (r.Failed()) return false;
  }
  return true;
}

bool ReadItemProperties(Span body, Meta& meta) {
  std::vector<Box> boxes;
  if (!ChildBoxes(body, boxes)) return false;
  const Box* ipco = Find(boxes, "ipco");
  if (!ipco || !ChildBoxes(ipco->body, meta.properties)) return false;
  for (const Box& b : boxes) {
    if (b.type != "ipma") continue;
    int version = 0;
    uint32_t flags = 0;
    ByteReader r(AfterVersion(b.body, version, flags));
    const uint64_t count = r.Read(4);
    for (uint64_t i = 0; i < count && !r.Failed(); ++i) {
      const uint32_t id = uint32_t(r.Read(version < 1 ? 2 : 4));
      const uint64_t n = r.Read(1);
      for (uint64_t a = 0; a < n && !r.Failed(); ++a) {
        const uint16_t index = (flags & 1) ? uint16_t(r.Read(2) & 0x7fff) : uint16_t(r.Read(1) & 0x7f);
        if (index > 0) meta.items[id].properties.push_back(index);
      }
    }
    if (r.Failed()) return false;
  }
  return true;
}

bool ReadMeta(Span file, Meta& meta) {
  std::vector<Box> top;
  if (!ChildBoxes(file, top)) {
    // A file cut inside its media data still has a readable meta box before the cut.
    top.clear();
    ByteReader r(file);
    while (r.Left() >= 8) {
      const Span head = r.Take(8);
      const uint64_t size = (uint64_t(head.p[0]) << 24) | (head.p[1] << 16) | (head.p[2] << 8) | head.p[3];
      const std::string type(reinterpret_cast<const char*>(head.p + 4), 4);
      if (size < 8 || size - 8 > r.Left()) break;
      top.push_back({type, r.Take(size_t(size - 8))});
    }
  }
  const Box* metaBox = Find(top, "meta");
  if (!metaBox) return false;
  int version = 0;
  uint32_t flags = 0;
  std::vector<Box> boxes;
  if (!ChildBoxes(AfterVersion(metaBox->body, version, flags), boxes)) return false;
  const Box* pitm = Find(boxes, "pitm");
  const Box* iinf = Find(boxes, "iinf");
  const Box* iprp = Find(boxes, "iprp");
  if (!pitm || !iinf || !iprp) return false;
  {
    int v = 0;
    uint32_t f = 0;
    ByteReader r(AfterVersion(pitm->body, v, f));
    meta.primary = uint32_t(r.Read(v == 0 ? 2 : 4));
    if (r.Failed()) return false;
  }
  if (!ReadItemInfo(iinf->body, meta) || !ReadItemProperties(iprp->body, meta)) return false;
  if (const Box* iloc = Find(boxes, "iloc"); iloc && !ReadItemLocations(iloc->body, meta)) return false;
  if (const Box* iref = Find(boxes, "iref"); iref && !ReadItemReferences(iref->body, meta)) return false;
  if (const Box* idat = Find(boxes, "idat")) meta.idat = idat->body;
  return true;
}

// The items whose coded pictures decoding the primary image touches: the primary, what derived
// images are made from, and the auxiliary images of any of those, each once.
std::vector<uint32_t> ItemsToDecode(const Meta& meta) {
  std::set<uint32_t> seen;
  std::vector<uint32_t> order, pending{meta.primary};
  while (!pending.empty()) {
    const uint32_t id = pending.back();
    pending.pop_back();
    if (!seen.insert(id).second) continue;
    order.push_back(id);
    if (auto it = meta.items.find(id); it != meta.items.end())
      for (uint32_t from : it->second.derivedFrom) pending.push_back(from);
    for (const auto& [aux, master] : meta.auxiliary)
      if (master == id) pending.push_back(aux);
  }
  return order;
}

// An item's data: its extents joined. Well-formed extents never overlap, so together they are
// never longer than the file; more is refused rather than copied.
bool ItemData(Span file, const Meta& meta, const Item& item, std::vector<uint8_t>& out) {
  const Span source = item.constructionMethod == 1 ? meta.idat : file;
  for (const Extent& e : item.extents) {
    const uint64_t start = item.baseOffset + e.offset;
    if (start < item.baseOffset || start > source.n) return false;
    const uint64_t length = e.length == 0 ? source.n - start : e.length;
    if (length > source.n - start || out.size() + length > file.n) return false;
    out.insert(out.end(), source.p + start, source.p + start + length);
  }
  return true;
}

std::optional<Size> DeclaredSize(const Box& ispe) {
  ByteReader r(ispe.body);
  r.Skip(4);  // version and flags
  Size s;
  s.w = r.Read(4);
  s.h = r.Read(4);
  if (r.Failed()) return std::nullopt;
  return s;
}

// Sizes compare in either orientation: some writers (libheif 1.15 among them) declare a rotated
// image's size after the rotation instead of before it.
bool SameSize(const Size& a, const Size& b) {
  return (a.w == b.w && a.h == b.h) || (a.w == b.h && a.h == b.w);
}
bool Within(const Size& a, const Size& b, uint64_t slack) {
  return (a.w <= b.w + slack && a.h <= b.h + slack) || (a.w <= b.h + slack && a.h <= b.w + slack);
}

// The output size a grid ('grid') or overlay ('iovl') derived image is composed at, from the
// start of its item data.
std::optional<Size> DerivedOutputSize(const std::string& type, const std::vector<uint8_t>& data) {
  ByteReader r(Span{data.data(), data.size()});
  r.Skip(1);  // version
  const int fieldBytes = (r.Read(1) & 1) ? 4 : 2;
  if (type == "grid")
    r.Skip(2);  // rows and columns, less one
  else
    r.Skip(8);  // the canvas fill value, four 16-bit samples
  Size s;
  s.w = r.Read(fieldBytes);
  s.h = r.Read(fieldBytes);
  if (r.Failed()) return std::nullopt;
  return s;
}

TIEFailure Refuse(TIEFailureKind kind, std::string message) {
  TIEFailure f;
  f.Kind = kind;
  f.Message = std::move(message);
  return f;
}

// libheif allocates a derived image's whole canvas at the output size its data gives.
TIEFailure CheckDerived(const std::string& type, const std::vector<uint8_t>& data,
                        const std::optional<Size>& declared, size_t fileSize, uint32_t id) {
  const std::string item =
      std::string(type == "grid" ? "the grid" : "the overlay") + " of image item " + std::to_string(id);
  const auto out = DerivedOutputSize(type, data);
  if (!out) return Refuse(TIEFailureKind::Corrupt, "the description of " + item + " is damaged");
  if (!IEDecodeSizeAllowed(int64_t(out->w), int64_t(out->h), int64_t(fileSize), 65536))
    return Refuse(TIEFailureKind::OverBudget, item + " makes a picture of " + out->Text() +
                                                  " pixels, beyond the decode budget or what the file's "
                                                  "bytes can hold");
  if (declared && !SameSize(*out, *declared))
    return Refuse(TIEFailureKind::Corrupt, item + " makes a picture of " + out->Text() +
                                               " pixels, but the item declares " + declared->Text());
  return {};
}

TIEFailure CheckHevc(const Span& config, const std::vector<uint8_t>& data,
                     const std::optional<Size>& declared, size_t fileSize, uint32_t id) {
  std::vector<Span> nals;
  const std::string item = "image item " + std::to_string(id);
  if (!HevcConfigNals(config, nals))
    return Refuse(TIEFailureKind::Corrupt, "the HEVC configuration of " + item + " is damaged");
  // A cut file may end inside the item's data; the decoder is given what is there.
  HevcDataNals(Span{data.data(), data.size()}, nals);
  for (const Span& nal : nals) {
    if (NalType(nal) != kHevcSps) continue;
    const auto pic = ParseHevcSps(nal);
    if (!pic)
      return Refuse(TIEFailureKind::Corrupt, "a sequence parameter set of HEVC " + item + " is damaged");
    if (!IEDecodeSizeAllowed(int64_t(pic->coded.w), int64_t(pic->coded.h), int64_t(fileSize), 65536))
      return Refuse(TIEFailureKind::OverBudget, "the HEVC stream of " + item + " codes a picture of " +
                                                    pic->coded.Text() +
                                                    " pixels, beyond the decode budget or what the file's "
                                                    "bytes can hold");
    if (!declared) continue;
    // The coded picture is the declared one, or pads it to whole coding blocks (at most 64
    // pixels a side) and the conformance window crops the padding away.
    const bool matches = SameSize(pic->cropped, *declared) || SameSize(pic->coded, *declared);
    const bool padded = Within(pic->coded, *declared, 63);
    if (!matches || !padded)
      return Refuse(TIEFailureKind::Corrupt, "the HEVC stream of " + item + " codes a picture of " +
                                                 pic->coded.Text() + " pixels, but the item declares " +
                                                 declared->Text());
  }
  return {};
}

TIEFailure CheckAv1(const Span& config, const std::vector<uint8_t>& data, const std::optional<Size>& declared,
                    size_t fileSize, uint32_t id) {
  std::vector<Span> headers;
  const std::string item = "image item " + std::to_string(id);
  ByteReader r(config);
  r.Skip(4);  // marker, version, profile, level, tier, depth and chroma fields
  if (r.Failed() || !Av1SequenceHeaders(r.Take(r.Left()), headers))
    return Refuse(TIEFailureKind::Corrupt, "the AV1 configuration of " + item + " is damaged");
  Av1SequenceHeaders(Span{data.data(), data.size()}, headers);
  for (const Span& h : headers) {
    const auto max = ParseAv1SequenceHeader(h);
    if (!max) return Refuse(TIEFailureKind::Corrupt, "a sequence header of AV1 " + item + " is damaged");
    if (!IEDecodeSizeAllowed(int64_t(max->w), int64_t(max->h), int64_t(fileSize), 65536))
      return Refuse(TIEFailureKind::OverBudget, "the AV1 stream of " + item + " allows frames of " +
                                                    max->Text() +
                                                    " pixels, beyond the decode budget or what the file's "
                                                    "bytes can hold");
    // Frames never exceed the sequence's maximum; a maximum beyond the declared size lets the
    // decoder allocate more than the file admits to.
    if (declared && !Within(*max, *declared, 0))
      return Refuse(TIEFailureKind::Corrupt, "the AV1 stream of " + item + " allows frames of " +
                                                 max->Text() + " pixels, but the item declares " +
                                                 declared->Text());
  }
  return {};
}

}  // namespace

TIEFailure IEHeifCodedSizeProblem(const uint8_t* data, size_t size) {
  const Span file{data, size};
  Meta meta;
  if (!ReadMeta(file, meta))
    return Refuse(TIEFailureKind::Corrupt, "the file's item boxes (meta, pitm, iinf, iprp) are damaged");
  for (uint32_t id : ItemsToDecode(meta)) {
    auto it = meta.items.find(id);
    if (it == meta.items.end()) continue;
    const Item& item = it->second;
    const bool hevc = item.type == "hvc1", av1 = item.type == "av01";
    const bool derived = item.type == "grid" || item.type == "iovl";
    if (!hevc && !av1 && !derived) continue;
    std::optional<Size> declared;
    const Box* config = nullptr;
    for (uint16_t index : item.properties) {
      if (index > meta.properties.size()) continue;
      const Box& p = meta.properties[index - 1];
      if (p.type == "ispe" && !declared) declared = DeclaredSize(p);
      if (!config && p.type == (hevc ? "hvcC" : "av1C")) config = &p;
    }
    if (!config && !derived) continue;  // libheif refuses a coded item without its configuration
    if (item.constructionMethod > 1)
      return Refuse(TIEFailureKind::Unsupported, "the data of image item " + std::to_string(id) +
                                                     " is built from another item's data, which is not read");
    std::vector<uint8_t> bytes;
    if (item.located && !ItemData(file, meta, item, bytes))
      return Refuse(TIEFailureKind::CutShort,
                    "the data of image item " + std::to_string(id) + " runs past the end of the file");
    TIEFailure problem = derived ? CheckDerived(item.type, bytes, declared, size, id)
                         : hevc  ? CheckHevc(config->body, bytes, declared, size, id)
                                 : CheckAv1(config->body, bytes, declared, size, id);
    if (problem.Kind != TIEFailureKind::None) return problem;
  }
  return {};
}
