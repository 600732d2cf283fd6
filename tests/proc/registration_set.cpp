#include "registration_set.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "io/ieio.h"
#include "io/ieioformats.h"
#include "platform/iestreams.h"

#ifndef RGBCHAN_SHARED_DIR
#define RGBCHAN_SHARED_DIR "../shared"
#endif

namespace regset {

namespace {

// A channel being made, in floating point so that the conditions stack without rounding between them.
struct Plane {
  int w = 0, h = 0;
  std::vector<float> v;
  Plane() = default;
  Plane(int width, int height, float fill = 0)
      : w(width), h(height), v(static_cast<size_t>(width) * height, fill) {}
  float& at(int x, int y) { return v[static_cast<size_t>(y) * w + x]; }
  float at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

using RGBPlanes = std::array<Plane, 3>;  // red, green, blue

std::mt19937 RandomFor(const std::string& name) {
  uint32_t seed = 2166136261u;
  for (char c : name) seed = (seed ^ static_cast<uint8_t>(c)) * 16777619u;
  return std::mt19937(seed);
}

int Uniform(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
float UniformF(std::mt19937& rng, float lo, float hi) {
  return std::uniform_real_distribution<float>(lo, hi)(rng);
}

bool LoadPicture(const std::string& file, RGBPlanes& out) {
  TIEBitmap bmp;
  TIEIO io;
  io.SetAttachedIEBitmap(&bmp);
  io.Params().SetNativePixelFormat(false);
  if (!io.LoadFromFile(file, true) || bmp.IsEmpty()) return false;
  if (bmp.PixelFormat() != ie24RGB) bmp.SetPixelFormat(ie24RGB);
  for (auto& p : out) p = Plane(bmp.Width(), bmp.Height());
  for (int y = 0; y < bmp.Height(); ++y) {
    const TRGB* row = reinterpret_cast<const TRGB*>(bmp.Scanline(y));
    for (int x = 0; x < bmp.Width(); ++x) {
      out[0].at(x, y) = row[x].r;
      out[1].at(x, y) = row[x].g;
      out[2].at(x, y) = row[x].b;
    }
  }
  return true;
}

Plane Crop(const Plane& p, int ox, int oy, int w, int h) {
  Plane out(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.at(x, y) = p.at(x + ox, y + oy);
  return out;
}

// A move of up to `fraction` of the smaller side in each direction (the search range is a fraction of
// the smaller side too), at least `least` pixels in one of them.
Move RandomMove(std::mt19937& rng, int w, int h, double fraction, int least = 0) {
  const int mx = static_cast<int>(std::min(w, h) * fraction), my = mx;
  for (;;) {
    Move m{Uniform(rng, -mx, mx), Uniform(rng, -my, my)};
    if (std::max(std::abs(m.dx), std::abs(m.dy)) >= least) return m;
  }
}

// Cuts the three channels out of the source so that the channels' layers need `moves` to register:
// channel c is the window at (o + move_c), so its content lies -move_c away from the reference's.
RGBPlanes CutMoved(const RGBPlanes& src, const std::array<Move, 3>& moves, int w, int h) {
  const int ox = (src[0].w - w) / 2, oy = (src[0].h - h) / 2;
  RGBPlanes out;
  for (int c = 0; c < 3; ++c) out[c] = Crop(src[c], ox + moves[c].dx, oy + moves[c].dy, w, h);
  return out;
}

void Expose(Plane& p, float gain, float offset, float gamma) {
  for (float& v : p.v) v = 255.f * std::pow(std::clamp(v / 255.f, 0.f, 1.f), gamma) * gain + offset;
}

void AddNoise(Plane& p, std::mt19937& rng, float sigma) {
  std::normal_distribution<float> n(0.f, sigma);
  for (float& v : p.v) v += n(rng);
}

// Three passes of a 3-pixel box come close to a Gaussian of sigma 1.4.
void Blur(Plane& p) {
  for (int pass = 0; pass < 3; ++pass) {
    Plane t = p;
    for (int y = 0; y < p.h; ++y)
      for (int x = 1; x + 1 < p.w; ++x) t.at(x, y) = (p.at(x - 1, y) + p.at(x, y) + p.at(x + 1, y)) / 3.f;
    for (int y = 1; y + 1 < p.h; ++y)
      for (int x = 0; x < p.w; ++x) p.at(x, y) = (t.at(x, y - 1) + t.at(x, y) + t.at(x, y + 1)) / 3.f;
  }
}

uint8_t Byte(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.f, 255.f))); }

std::unique_ptr<TIEBitmap> ToRGB(const RGBPlanes& p) {
  auto b = std::make_unique<TIEBitmap>(p[0].w, p[0].h, ie24RGB);
  for (int y = 0; y < p[0].h; ++y) {
    TRGB* row = reinterpret_cast<TRGB*>(b->Scanline(y));
    for (int x = 0; x < p[0].w; ++x)
      row[x] = TRGB{Byte(p[2].at(x, y)), Byte(p[1].at(x, y)), Byte(p[0].at(x, y))};
  }
  return b;
}

std::unique_ptr<TIEBitmap> ToGrey(const Plane& p) {
  auto b = std::make_unique<TIEBitmap>(p.w, p.h, ie8g);
  for (int y = 0; y < p.h; ++y) {
    uint8_t* row = b->Scanline(y);
    for (int x = 0; x < p.w; ++x) row[x] = Byte(p.at(x, y));
  }
  return b;
}

// Saves the picture as a JPEG of quality 80 with 4:2:0 colour and reads it back, keeping the bytes.
void ThroughJpeg(Case& c) {
  TMemoryStream stream;
  {
    TIEIO io;
    io.SetAttachedIEBitmap(c.picture.get());
    io.Params().SetJPEG_Quality(80);
    io.Params().SetJPEG_CromaSubsampling(ioJPEG_HIGH);
    io.SaveToStream(stream, ftJPEG);
  }
  c.jpeg = stream.Data();
  TMemoryStream in(c.jpeg.data(), static_cast<int64_t>(c.jpeg.size()));
  TIEIO io;
  io.SetAttachedIEBitmap(c.picture.get());
  io.LoadFromStream(in, ftJPEG);
  if (c.picture->PixelFormat() != ie24RGB) c.picture->SetPixelFormat(ie24RGB);
}

// Exposure, gamma and contrast differ per channel; grain on all; one channel out of focus.
void Degrade(RGBPlanes& p, std::mt19937& rng) {
  const int blurred = Uniform(rng, 0, 2);
  for (int c = 0; c < 3; ++c) {
    Expose(p[c], UniformF(rng, 0.7f, 1.2f), UniformF(rng, -10.f, 25.f), UniformF(rng, 0.6f, 1.6f));
    if (c == blurred) Blur(p[c]);
    AddNoise(p[c], rng, 6.f);
  }
}

// What stays in place on plates while the content moves: each plate's dark, ragged border and the
// light edge of the scanner's frame; scratches and dust on the scanner glass (the same on every
// plate) and dust of each plate's own.
struct FixedMarks {
  struct Scratch {
    float x0, y0, x1, y1, value;
  };
  struct Spot {
    int x, y, r;
    float value;
  };
  std::vector<Scratch> scratches;
  std::vector<Spot> dust;
};

FixedMarks Marks(std::mt19937& rng, int w, int h, int scratches, int specks) {
  FixedMarks m;
  for (int i = 0; i < scratches; ++i) {
    const bool across = i % 2 == 1;
    m.scratches.push_back(across ? FixedMarks::Scratch{0.f, UniformF(rng, 0.f, h), static_cast<float>(w),
                                                       UniformF(rng, 0.f, h), 240.f}
                                 : FixedMarks::Scratch{UniformF(rng, 0.f, w), 0.f, UniformF(rng, 0.f, w),
                                                       static_cast<float>(h), i % 4 ? 240.f : 10.f});
  }
  for (int i = 0; i < specks; ++i)
    m.dust.push_back(
        {Uniform(rng, 0, w - 1), Uniform(rng, 0, h - 1), Uniform(rng, 1, 3), i % 3 ? 5.f : 250.f});
  return m;
}

void DrawMarks(Plane& p, const FixedMarks& m) {
  for (const auto& s : m.scratches) {
    const float len = std::hypot(s.x1 - s.x0, s.y1 - s.y0);
    for (float t = 0; t <= len; t += 0.5f) {
      const int x = static_cast<int>(s.x0 + (s.x1 - s.x0) * t / len),
                y = static_cast<int>(s.y0 + (s.y1 - s.y0) * t / len);
      if (x >= 0 && y >= 0 && x < p.w && y < p.h) p.at(x, y) = s.value;
    }
  }
  for (const auto& d : m.dust)
    for (int y = d.y - d.r; y <= d.y + d.r; ++y)
      for (int x = d.x - d.r; x <= d.x + d.r; ++x)
        if (x >= 0 && y >= 0 && x < p.w && y < p.h &&
            (x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) <= d.r * d.r)
          p.at(x, y) = d.value;
}

// A dark border 2 to 5 % of each side wide whose inner edge wanders, and the scanner frame's light line
// outside it.
void DrawBorder(Plane& p, std::mt19937& rng) {
  const int percent = Uniform(rng, 2, 5);
  auto edge = [&](int length, int across) {
    const int base = std::max(3, across * percent / 100);
    std::vector<int> e(static_cast<size_t>(length));
    int v = base;
    for (int i = 0; i < length; ++i) {
      v = std::clamp(v + Uniform(rng, -1, 1), base / 2, base * 3 / 2);
      e[static_cast<size_t>(i)] = v;
    }
    return e;
  };
  const auto top = edge(p.w, p.h), bottom = edge(p.w, p.h), left = edge(p.h, p.w), right = edge(p.h, p.w);
  const float dark = UniformF(rng, 5.f, 35.f);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const bool inBorder = y < top[x] || y >= p.h - bottom[x] || x < left[y] || x >= p.w - right[y];
      if (inBorder) p.at(x, y) = dark;
      if (x < 2 || y < 2 || x >= p.w - 2 || y >= p.h - 2) p.at(x, y) = 235.f;
    }
}

// Content that differs between plates: something moved or changed while the plates were exposed.
void ChangeLocally(Plane& p, std::mt19937& rng) {
  const int rw = p.w / 6, rh = p.h / 6;
  const int x0 = Uniform(rng, p.w / 5, p.w - p.w / 5 - rw), y0 = Uniform(rng, p.h / 5, p.h - p.h / 5 - rh);
  const float v = UniformF(rng, 40.f, 220.f);
  for (int y = y0; y < y0 + rh; ++y)
    for (int x = x0; x < x0 + rw; ++x) p.at(x, y) = v + 20.f * std::sin(x * 0.21f) * std::cos(y * 0.17f);
}

// Plates as a camera with three filters takes them: each filter's exposure and gamma, grain, the
// fixed border and marks, and a local difference on one plate.
RGBPlanes MakePlates(RGBPlanes p, std::mt19937& rng) {
  const FixedMarks glass = Marks(rng, p[0].w, p[0].h, 1, 15);
  const int changed = Uniform(rng, 0, 2);
  for (int c = 0; c < 3; ++c) {
    Expose(p[c], UniformF(rng, 0.55f, 0.95f), UniformF(rng, 0.f, 15.f), UniformF(rng, 0.7f, 1.5f));
    if (c == changed) ChangeLocally(p[c], rng);
    AddNoise(p[c], rng, 8.f);
    DrawBorder(p[c], rng);
    DrawMarks(p[c], glass);
    DrawMarks(p[c], Marks(rng, p[c].w, p[c].h, 2, 20));  // the plate's own scratches and dust
  }
  return p;
}

std::unique_ptr<TIEBitmap> StackStrip(const RGBPlanes& p) {
  const int w = p[0].w, h = p[0].h;
  auto b = std::make_unique<TIEBitmap>(w, 3 * h, ie8g);
  const int order[3] = {2, 1, 0};  // blue, green, red from the top
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < h; ++y) {
      uint8_t* row = b->Scanline(k * h + y);
      for (int x = 0; x < w; ++x) row[x] = Byte(p[order[k]].at(x, y));
    }
  return b;
}

std::string BaseName(const std::string& file) { return std::filesystem::path(file).stem().string(); }

bool IsGrey(const RGBPlanes& p) { return p[0].v == p[1].v && p[1].v == p[2].v; }

// A grey picture kept in a narrow band of values (a 16-bit scan shown in 8 bits) is stretched to the
// full range, as anyone would before registering it.
void Stretch(RGBPlanes& p) {
  const auto [lo, hi] = std::minmax_element(p[0].v.begin(), p[0].v.end());
  const float a = *lo, b = *hi;
  if (b - a < 1.f) return;
  for (auto& plane : p)
    for (float& v : plane.v) v = 4.f + (v - a) * 247.f / (b - a);
}

// A grey photograph has one channel; filters are imitated by different tone curves, which the plates
// then vary further.
void ToneGreyChannels(RGBPlanes& p) {
  Expose(p[0], 1.0f, 0.f, 0.8f);
  Expose(p[2], 0.9f, 10.f, 1.25f);
}

void AddCasesOf(const std::string& file, std::vector<Case>& cases) {
  RGBPlanes src;
  if (!LoadPicture(file, src)) return;
  const std::string base = BaseName(file);
  const bool grey = IsGrey(src);
  if (grey) {
    Stretch(src);
    ToneGreyChannels(src);
  }
  // The cases are windows of 80 % of the photograph, which leaves room for moves of 10 % of a window.
  const int w = src[0].w * 4 / 5, h = src[0].h * 4 / 5;
  auto add = [&](const std::string& cond, Form form, std::array<Move, 3> moves, auto make) {
    Case c;
    c.name = base + "-" + cond;
    c.form = form;
    c.truth = moves;
    make(c, CutMoved(src, moves, w, h));
    cases.push_back(std::move(c));
  };
  std::mt19937 rng = RandomFor(base);
  auto moves = [&](double fraction, int least) {
    return std::array<Move, 3>{RandomMove(rng, w, h, fraction, least), Move{},
                               RandomMove(rng, w, h, fraction, least)};
  };
  const std::array<Move, 3> none{};
  if (!grey) {
    add("clean", Form::Picture, moves(0.10, w / 20), [](Case& c, RGBPlanes p) { c.picture = ToRGB(p); });
    add("small", Form::Picture, moves(0.006, 1), [](Case& c, RGBPlanes p) { c.picture = ToRGB(p); });
    add("registered", Form::Picture, none, [](Case& c, RGBPlanes p) { c.picture = ToRGB(p); });
    for (const auto& [cond, m] : {std::pair{"jpeg", moves(0.10, 2)}, std::pair{"registered-jpeg", none}}) {
      add(cond, Form::Picture, m, [&](Case& c, RGBPlanes p) {
        Degrade(p, rng);
        c.picture = ToRGB(p);
        ThroughJpeg(c);
      });
    }
  }
  add("plates", Form::Plates, moves(0.10, 2), [&](Case& c, RGBPlanes p) {
    p = MakePlates(std::move(p), rng);
    for (int k = 0; k < 3; ++k) c.plates[k] = ToGrey(p[k]);
  });
  add("strip", Form::Strip, moves(0.10, 2),
      [&](Case& c, RGBPlanes p) { c.picture = StackStrip(MakePlates(std::move(p), rng)); });
  add("registered-plates", Form::Plates, none, [&](Case& c, RGBPlanes p) {
    p = MakePlates(std::move(p), rng);
    for (int k = 0; k < 3; ++k) c.plates[k] = ToGrey(p[k]);
  });
}

bool SaveBitmap(TIEBitmap& b, const std::string& file) {
  TIEIO io;
  io.SetAttachedIEBitmap(&b);
  io.SaveToFile(file, SaveTypeFromExtension(file));
  return !io.Aborting();
}

}  // namespace

TIEChannelPlanes Case::Planes() const {
  switch (form) {
    case Form::Picture:
      return IEPlanesOfPicture(*picture);
    case Form::Strip:
      return IEPlanesOfStrip(*picture);
    case Form::Plates:
      break;
  }
  return {TIEChannelPlane{plates[0].get(), iecRed, 0, -1}, TIEChannelPlane{plates[1].get(), iecGreen, 0, -1},
          TIEChannelPlane{plates[2].get(), iecBlue, 0, -1}};
}

const char* FormName(Form f) {
  switch (f) {
    case Form::Picture:
      return "picture";
    case Form::Plates:
      return "plates";
    case Form::Strip:
      return "strip";
  }
  return "?";
}

std::vector<std::string> SourcePictures() {
  const std::string shared = RGBCHAN_SHARED_DIR;
  const std::string skimage = "/usr/lib/python3/dist-packages/skimage/data/";
  const std::vector<std::string> candidates = {shared + "/pictures/astronaut.png",
                                               shared + "/pictures/coffee.png",
                                               shared + "/corpus/jpg/flower.jpg",
                                               shared + "/corpus/tif/cmx3g8_wv_1998.260_0745_mcidas.tiff",
                                               skimage + "chelsea.png",
                                               skimage + "rocket.jpg",
                                               skimage + "motorcycle_left.png",
                                               skimage + "hubble_deep_field.jpg",
                                               skimage + "retina.jpg",
                                               skimage + "camera.png",
                                               skimage + "moon.png",
                                               skimage + "coins.png"};
  std::vector<std::string> found;
  for (const auto& f : candidates)
    if (std::filesystem::exists(f)) found.push_back(f);
  return found;
}

std::vector<Case> MakeCases() {
  std::vector<Case> cases;
  for (const auto& f : SourcePictures()) AddCasesOf(f, cases);
  return cases;
}

Case MakeLargeCase(int width, int height) {
  Case c;
  c.name = "large";
  // The colour photographs at their own resolution, laid side by side in rows until they cover the
  // picture and room for moves of 10 % around it: detail everywhere, as a camera's picture has, so that
  // loading and saving it cost what they cost for a real one.
  std::vector<std::unique_ptr<TIEBitmap>> photos;
  for (const auto& f : SourcePictures()) {
    auto b = std::make_unique<TIEBitmap>();
    TIEIO io;
    io.SetAttachedIEBitmap(b.get());
    io.Params().SetNativePixelFormat(false);
    if (!io.LoadFromFile(f, true) || b->IsEmpty()) continue;
    if (b->PixelFormat() != ie24RGB) b->SetPixelFormat(ie24RGB);
    if (b->Height() >= 300 && b->Width() >= 300) photos.push_back(std::move(b));
  }
  if (photos.empty()) return c;
  const int mx = width / 10, my = height / 10;
  TIEBitmap mosaic(width + 2 * mx, height + 2 * my, ie24RGB);
  size_t next = 0;
  for (int y0 = 0; y0 < mosaic.Height();) {
    int rowHeight = 0;
    for (int x0 = 0; x0 < mosaic.Width();) {
      TIEBitmap& p = *photos[next++ % photos.size()];
      const int w = std::min(p.Width(), mosaic.Width() - x0), h = std::min(p.Height(), mosaic.Height() - y0);
      for (int y = 0; y < h; ++y)
        std::memcpy(mosaic.Scanline(y0 + y) + x0 * 3, p.Scanline(y), static_cast<size_t>(w) * 3);
      x0 += w;
      rowHeight = std::max(rowHeight, h);
    }
    y0 += rowHeight;
  }
  c.truth = {Move{width * 7 / 100, -height * 4 / 100}, Move{}, Move{-width * 3 / 100, height * 6 / 100}};
  c.picture = std::make_unique<TIEBitmap>(width, height, ie24RGB);
  for (int y = 0; y < height; ++y) {
    uint8_t* dst = c.picture->Scanline(y);
    for (int ch = 0; ch < 3; ++ch) {
      const uint8_t* row = mosaic.Scanline(my + y + c.truth[ch].dy);
      for (int x = 0; x < width; ++x) dst[x * 3 + (2 - ch)] = row[(mx + x + c.truth[ch].dx) * 3 + (2 - ch)];
    }
  }
  return c;
}

std::vector<std::string> WriteCase(const Case& c, const std::string& folder) {
  std::vector<std::string> files;
  const std::string stem = folder + "/" + c.name;
  if (c.form == Form::Plates) {
    const char* names[3] = {"red", "green", "blue"};
    for (int k = 0; k < 3; ++k) {
      files.push_back(stem + "-" + names[k] + ".png");
      if (!SaveBitmap(*c.plates[k], files.back())) return {};
    }
  } else if (!c.jpeg.empty()) {
    files.push_back(stem + ".jpg");
    TFileStream out(files.back(), fmCreate);
    out.Write(c.jpeg.data(), static_cast<int64_t>(c.jpeg.size()));
  } else {
    files.push_back(stem + (c.form == Form::Strip ? "-strip.png" : ".png"));
    if (!SaveBitmap(*c.picture, files.back())) return {};
  }
  return files;
}

}  // namespace regset
