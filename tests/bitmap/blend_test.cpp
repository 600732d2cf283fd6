// The 45 blend operations against a plain reference written from the operation table, over a grid
// of source and destination values, plus the worked examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bitmap/ieblend.h"

namespace {

using LD = long double;

int Clamp(LD v) { return static_cast<int>(std::min<LD>(255, std::max<LD>(0, v))); }
int Near(LD v) { return static_cast<int>(std::nearbyint(v)); }

// One component, straight from the table (floating point where the table says so).
int RefComponent(TIERenderOperation op, int S, int D) {
  // Returns the result for one 0..255 channel, or -1 for any operation it has no case for;
  // RefPixel relies on that -1 to tell per-channel operations from whole-pixel ones.
  switch (op) {
    case ielAdd:
      return Clamp(D + S);
    case ielSub:
      return std::abs(D - S);
    case ielDiv:
      // Dividing by max(S, 1) keeps a zero source from dividing by zero, so S=0 with D=200 gives
      // 200.
      return D / std::max(S, 1);
    case ielMul:
      // The shift divides by 256, not 255, so 255 times 255 gives 254 rather than 255.
      return (D * S) >> 8;
    case ielOR:
      return D | S;
    case ielAND:
      return D & S;
    case ielXOR:
      return D ^ S;
    case ielMAX:
      return std::max(D, S);
    case ielMIN:
      return std::min(D, S);
    case ielAverage:
      return (D + S) >> 1;
    case ielScreen:
      return static_cast<int>(std::trunc(255.0L - (255.0L - D) * (255.0L - S) / 255.0L));
    case ielNegation:
      return 255 - std::abs(255 - S - D);
    case ielExclusion:
      // The sum can fall below zero or pass 255, and the double modulo wraps it into 0..255 either
      // way; S=D=255 gives 510-508=2.
      return ((S + D - ((S * D) >> 7)) % 256 + 256) % 256;
    case ielOverlay:
      // Overlay picks its branch on the destination and HardLight on the source; otherwise the two
      // formulas are the same.
      return D < 128 ? (S * D) >> 7 : 255 - (((255 - S) * (255 - D)) >> 7);
    case ielHardLight:
      return S < 128 ? (S * D) >> 7 : 255 - (((255 - S) * (255 - D)) >> 7);
    case ielSoftLight: {
      LD s = S / 255.0L, d = D / 255.0L;
      // Works in 0..1 units and scales back by 255 with truncation, so a result of 0.999 gives
      // 254.
      LD x = s < 0.5L ? (1 - 2 * s) * d * d + 2 * d * s : std::sqrt(d) * (2 * s - 1) + 2 * d * (1 - s);
      return static_cast<int>(std::trunc(x * 255));
    }
    case ielXFader: {
      // m is the multiply result and c a screen-like result; the return value moves from m toward
      // c by D/256.
      int m = (D * S) >> 8;
      int c = 255 - (((255 - D) * (255 - S)) >> 8);
      return m + (((c - m) * D) >> 8);
    }
    case ielColorEdge:
      // S=255 is handled first to avoid dividing by zero, and the quotient is capped at 255.
      return S == 255 ? 255 : std::min(255, (D * 256) / (255 - S));
    case ielColorBurn:
      return S == 0 ? 0 : std::max(0, 255 - ((255 - D) * 256) / S);
    case ielInverseColorDodge:
      return D == 255 ? 255 : std::min(255, (S * 256) / (255 - D));
    case ielInverseColorBurn:
      return D == 0 ? 0 : std::max(0, 255 - ((255 - S) * 256) / D);
    case ielSoftDodge:
      // The first half needs the S=255 guard; the second half divides by D, which is at least 1
      // there because S+D is at least 256 and S is at most 255.
      if (S + D < 256) return S == 255 ? 255 : std::min(255, (D * 128) / (255 - S));
      return std::max(0, 255 - ((255 - S) * 128) / D);
    case ielSoftBurn:
      if (S + D < 256) return D == 255 ? 255 : std::min(255, (S * 128) / (255 - D));
      // As in the soft dodge, S is at least 1 whenever S+D is at least 256, so the second division
      // cannot be by zero.
      return std::max(0, 255 - ((255 - D) * 128) / S);
    case ielReflect:
      return S == 255 ? 255 : std::min(255, (D * D) / (255 - S));
    case ielGlow:
      return D == 255 ? 255 : std::min(255, (S * S) / (255 - D));
    case ielFreeze:
      return S == 0 ? 0 : std::max(0, 255 - ((255 - D) * (255 - D)) / S);
    case ielEat:
      return D == 0 ? 0 : std::max(0, 255 - ((255 - S) * (255 - S)) / D);
    case ielSubtractive:
      // Subtracts 256 rather than 255, so S=D=128 gives 0.
      return Clamp(D + S - 256);
    case ielInterpolation: {
      auto T = [](int i) {
        // T follows half a cosine from T(0)=0 to T(255)=128, so two inputs of 255 sum to 256,
        // which the min caps at 255.
        return Near(64 - 64 * std::cos(i * 3.14159265358979323846264338327950288L / 255));
      };
      return std::min(255, T(S) + T(D));
    }
    case ielStamp:
      return Clamp(D + 2 * S - 256);
    default:
      return -1;
  }
}

struct HSL {
  LD h, s, l;
};
// Returns h, s and l each in 0..1, with grey inputs left at h=s=0; pure red gives h=0, s=1, l=0.5.
HSL RefToHSL(TRGB c) {
  LD r = c.r / 255.0L, g = c.g / 255.0L, b = c.b / 255.0L;
  LD mx = std::max({r, g, b}), mn = std::min({r, g, b});
  HSL o{0, 0, (mx + mn) / 2};
  if (mx == mn) return o;
  // The divisor depends on which half of the lightness range the colour is in; this keeps s within
  // 0..1 near black and near white.
  o.s = o.l < 0.5L ? (mx - mn) / (mx + mn) : (mx - mn) / (2 - mx - mn);
  // Hue is first measured in sixths of the circle: red largest gives (g-b)/range, blue largest
  // adds 4, green largest adds 2.
  if (r == mx)
    o.h = (g - b) / (mx - mn);
  else if (g != mx)
    o.h = (r - g) / (mx - mn) + 4;
  else
    o.h = (b - r) / (mx - mn) + 2;
  o.h /= 6;
  // A red-dominant colour with more blue than green gives a negative hue, which is wrapped into
  // 0..1.
  if (o.h < 0) o.h += 1;
  return o;
}
// Wraps the hue once into 0..1, clamps s and l, and rounds each channel through Near; red back
// from (0, 1, 0.5) gives q=1, p=0, and only f(1/3) returns q.
TRGB RefFromHSL(HSL v) {
  LD H = v.h;
  if (H < 0) H += 1;
  if (H > 1) H -= 1;
  LD S = std::clamp<LD>(v.s, 0, 1), L = std::clamp<LD>(v.l, 0, 1);
  auto byte = [](LD x) { return static_cast<uint8_t>(std::clamp(Near(x * 255), 0, 255)); };
  // With zero saturation all three channels equal the lightness.
  if (S == 0) return TRGB{byte(L), byte(L), byte(L)};
  LD q = L <= 0.5L ? L * (1 + S) : L + S - L * S, p = 2 * L - q;
  auto f = [&](LD t) -> LD {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (6 * t < 1) return p + (q - p) * 6 * t;
    if (2 * t < 1) return q;
    if (3 * t < 2) return p + (q - p) * (2.0L / 3 - t) * 6;
    return p;
  };
  // Red samples H+1/3 and blue H-1/3; the braces list them blue first because TRGB is built in b,
  // g, r order.
  return TRGB{byte(f(H - 1.0L / 3)), byte(f(H)), byte(f(H + 1.0L / 3))};
}

// The integer weights sum to 100, so white stays 255; r=10, g=20, b=30 gives (210+1420+240)/100 =
// 18.
int Grey(TRGB c) { return (c.r * 21 + c.g * 71 + c.b * 8) / 100; }

// Builds the expected pixel for S drawn over D; row only matters to the even and odd stereo
// operations.
TRGB RefPixel(TIERenderOperation op, TRGB S, TRGB D, int row) {
  // Probing with zeros works because every per-channel case returns a non-negative value for
  // S=D=0, while the default returns -1.
  if (RefComponent(op, 0, 0) >= 0) {
    return TRGB{static_cast<uint8_t>(RefComponent(op, S.b, D.b)),
                static_cast<uint8_t>(RefComponent(op, S.g, D.g)),
                static_cast<uint8_t>(RefComponent(op, S.r, D.r))};
  }
  // The single-channel operations start from the destination and replace just one channel.
  TRGB o = D;
  switch (op) {
    case ielNormal:
      return S;
    case ielRed:
      o.r = S.r;
      return o;
    case ielGreen:
      o.g = S.g;
      return o;
    case ielBlue:
      o.b = S.b;
      return o;
    case ielHue: {
      HSL s = RefToHSL(S), d = RefToHSL(D);
      return RefFromHSL({s.h, d.s, d.l});
    }
    case ielSaturation: {
      HSL s = RefToHSL(S), d = RefToHSL(D);
      return RefFromHSL({d.h, s.s, d.l});
    }
    case ielColor: {
      HSL s = RefToHSL(S), d = RefToHSL(D);
      return RefFromHSL({s.h, s.s, d.l});
    }
    case ielLuminosity: {
      HSL s = RefToHSL(S), d = RefToHSL(D);
      return RefFromHSL({d.h, d.s, s.l});
    }
    case ielStereoBW:
      // Blue and green take the grey of the source, and red takes the grey of the destination.
      return TRGB{static_cast<uint8_t>(Grey(S)), static_cast<uint8_t>(Grey(S)),
                  static_cast<uint8_t>(Grey(D))};
    case ielStereoColor:
      return TRGB{S.b, S.g, D.r};
    case ielStereoColorDubois: {
      // Rounds with Near and clamps to 0..255 before the value is narrowed to a byte.
      auto c = [](LD v) { return static_cast<uint8_t>(std::clamp(Near(v), 0, 255)); };
      LD r = 0.4561L * D.r + 0.500484L * D.g + 0.176381L * D.b - 0.0434706L * S.r - 0.0879388L * S.g -
             0.00155529L * S.b;
      LD g = -0.0400822L * D.r - 0.0378246L * D.g - 0.0157589L * D.b + 0.378476L * S.r + 0.73364L * S.g -
             0.0184503L * S.b;
      LD b = -0.0152161L * D.r - 0.0205971L * D.g - 0.00546856L * D.b - 0.0721527L * S.r - 0.112961L * S.g +
             1.2264L * S.b;
      return TRGB{c(b), c(g), c(r)};
    }
    case ielStereoEven:
      return row % 2 == 0 ? S : D;
    case ielStereoOdd:
      return row % 2 == 1 ? S : D;
    case ielLuminosity2: {
      // t truncates toward zero and then clamps; luma comes from the source and the two chroma
      // values from the destination.
      auto t = [](LD v) { return Clamp(std::trunc(v)); };
      int Y = t(0.299L * S.r + 0.587L * S.g + 0.114L * S.b);
      int Cb = t(-0.16874L * D.r - 0.33126L * D.g + 0.5L * D.b + 128);
      int Cr = t(0.5L * D.r - 0.41869L * D.g - 0.08131L * D.b + 128);
      return TRGB{static_cast<uint8_t>(t(Y + 1.772L * (Cb - 128))),
                  static_cast<uint8_t>(t(Y - 0.34414L * (Cb - 128) - 0.71414L * (Cr - 128))),
                  static_cast<uint8_t>(t(Y + 1.402L * (Cr - 128)))};
    }
    case ielStereoRedGreen:
      // Blue is always zero; green comes from the source and red from the destination.
      return TRGB{0, S.g, D.r};
    default:
      // An operation with no case here fails the grid test instead of being compared against
      // nothing.
      ADD_FAILURE() << "operation " << int(op) << " has no reference";
      return D;
  }
}

// Prints the channels in the order they are stored: blue, green, red.
std::string Str(TRGB c) {
  return "(b " + std::to_string(c.b) + ", g " + std::to_string(c.g) + ", r " + std::to_string(c.r) + ")";
}

// The values cover both ends and both sides of 128, where the formulas change branch on tests like
// D<128, S==0, S==255 and S+D<256.
const int kGrid[] = {0, 1, 2, 7, 63, 64, 100, 127, 128, 129, 180, 191, 200, 253, 254, 255};

TEST(Blend, AllOperationsMatchTheReferenceOverAGrid) {
  for (int op = 0; op < kIERenderOperationCount; ++op) {
    // Every mismatch is counted, but only the first three for each operation are reported.
    int failures = 0;
    for (int s : kGrid)
      for (int d : kGrid)
        for (int row = 0; row < 2; ++row) {
          // Unequal components so that channel mix-ups show.
          TRGB S{static_cast<uint8_t>(s), static_cast<uint8_t>(255 - s), static_cast<uint8_t>((s * 7) % 256)};
          // Each channel follows a different pattern, so an operation that swaps channels produces
          // a visible mismatch.
          TRGB D{static_cast<uint8_t>(d), static_cast<uint8_t>((d * 3) % 256), static_cast<uint8_t>(255 - d)};
          TRGB want = RefPixel(static_cast<TIERenderOperation>(op), S, D, row);
          // IEBlendPixel writes its result into its first argument, so got starts as the
          // destination.
          TRGB got = D;
          IEBlendPixel(got, S, static_cast<TIERenderOperation>(op), row);
          if (!(got == want) && failures++ < 3)
            ADD_FAILURE() << "op " << op << " S " << Str(S) << " D " << Str(D) << " row " << row << ": got "
                          << Str(got) << ", want " << Str(want);
        }
  }
}

TEST(Blend, RowKernelsAgreeWithThePixelForm) {
  std::vector<TRGB> src, dst;
  for (int s : kGrid)
    for (int d : kGrid) {
      // 256 source and destination pairs, one for each pair of grid values, with channels that
      // differ from each other.
      src.push_back(TRGB{static_cast<uint8_t>(s), static_cast<uint8_t>(d), static_cast<uint8_t>(s ^ d)});
      dst.push_back(TRGB{static_cast<uint8_t>(d), static_cast<uint8_t>(s), static_cast<uint8_t>(255 - d)});
    }
  for (int op = 0; op < kIERenderOperationCount; ++op)
    for (int row : {4, 7}) {
      // Both outputs start from the same destination and must match exactly, byte for byte.
      std::vector<TRGB> rowOut = dst, pixOut = dst;
      IEBlendRow(static_cast<TIERenderOperation>(op), rowOut.data(), src.data(), static_cast<int>(src.size()),
                 row);
      for (size_t i = 0; i < src.size(); ++i)
        IEBlendPixel(pixOut[i], src[i], static_cast<TIERenderOperation>(op), row);
      ASSERT_TRUE(rowOut == pixOut) << "operation " << op << " row " << row;
    }
}

TEST(Blend, WorkedExamples) {
  struct Case {
    TIERenderOperation op;
    int s, d, want;
  } cases[] = {
      {ielMul, 255, 255, 254},
      {ielAverage, 255, 0, 127},
      {ielSub, 10, 200, 190},
      {ielSub, 200, 10, 190},
      {ielColorEdge, 255, 17, 255},
      {ielColorBurn, 0, 200, 0},
      {ielInterpolation, 255, 255, 255},
      {ielInterpolation, 0, 0, 0},
      {ielOverlay, 127, 127, 126},
      {ielExclusion, 255, 255, 2},
  };
  for (const Case& c : cases) {
    // Grey pixels make every channel equal, so checking green alone is enough.
    TRGB d{uint8_t(c.d), uint8_t(c.d), uint8_t(c.d)};
    IEBlendPixel(d, TRGB{uint8_t(c.s), uint8_t(c.s), uint8_t(c.s)}, c.op, 0);
    EXPECT_EQ(d.g, c.want) << "operation " << int(c.op) << " S " << c.s << " D " << c.d;
  }
  const uint8_t* t = IEInterpolationTable();
  EXPECT_EQ(t[0], 0);
  // Matches T(255)=128 in the reference: the table holds the half-cosine curve that the
  // interpolation operation sums.
  EXPECT_EQ(t[255], 128);

  TRGB d{0, 150, 0};
  IEBlendPixel(d, TRGB{0, 0, 200}, ielOR, 0);
  // ORing red 200 into a pixel that has only green sets red and keeps the green.
  EXPECT_EQ(d, (TRGB{0, 150, 200}));

  // Blue, green and red layers ORed over each other give back the pixel they were split from.
  TRGB px{12, 170, 231};
  TRGB acc{0, 0, 0};
  // Normal replaces the zeroed accumulator with the blue layer; the two ORs then add green and
  // red.
  IEBlendPixel(acc, TRGB{px.b, 0, 0}, ielNormal, 0);
  IEBlendPixel(acc, TRGB{0, px.g, 0}, ielOR, 0);
  IEBlendPixel(acc, TRGB{0, 0, px.r}, ielOR, 0);
  EXPECT_EQ(acc, px);

  // ielStereoEven leaves odd destination rows alone.
  TRGB odd{1, 2, 3};
  // Row 3 is odd, so the source is ignored.
  IEBlendPixel(odd, TRGB{9, 9, 9}, ielStereoEven, 3);
  EXPECT_EQ(odd, (TRGB{1, 2, 3}));
}

TEST(Blend, SaturatingOffsetsOverEveryValue) {
  // Long enough for the vector body and the scalar tail.
  std::vector<uint8_t> row(3 * 100);
  // Offsets beyond ±255 saturate every byte to 0 or 255, whatever its value.
  for (int offset : {-300, -255, -128, -1, 0, 1, 77, 255, 300})
    for (int start = 0; start < 256; start += 37) {
      // Byte values wrap from 255 back to 0 along the row, and each start value that is 37 higher
      // lines different values up with each channel.
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>((start + i) % 256);
      std::vector<uint8_t> out(row.size());
      IEAddOffsetsRow24(out.data(), row.data(), 100, offset, -offset, offset / 2);
      for (size_t i = 0; i < row.size(); ++i) {
        // The first byte of each pixel gets offset, the second -offset and the third offset/2,
        // which truncates toward zero (77 gives 38, -1 gives 0).
        int o = i % 3 == 0 ? offset : (i % 3 == 1 ? -offset : offset / 2);
        ASSERT_EQ(out[i], std::clamp(row[i] + o, 0, 255)) << "offset " << offset << " byte " << i;
      }
    }
}

TEST(Blend, MixFloorsTowardTheDestination) {
  TRGB d[3] = {{100, 100, 100}, {255, 255, 255}, {10, 20, 30}};
  const TRGB s[3] = {{200, 200, 200}, {0, 0, 0}, {10, 20, 30}};
  const uint8_t e[3] = {128, 100, 255};
  // Each pixel has its own weight in e, and the result is d + floor(e*(s-d)/256).
  IEMixRow(d, s, e, 3);
  EXPECT_EQ(d[0].b, 150);  // 100 + floor(128 * 100 / 256)
  EXPECT_EQ(d[1].b, 155);  // 255 + floor(100 * -255 / 256) = 255 - 100
  // When source equals destination, even weight 255 leaves the pixel unchanged.
  EXPECT_EQ(d[2], (TRGB{10, 20, 30}));
  TRGB c[2] = {{0, 0, 0}, {200, 200, 200}};
  const TRGB w[2] = {{255, 255, 255}, {0, 0, 0}};
  // One weight is applied to every pixel in the row.
  IEMixRowConst(c, w, 255, 2);
  EXPECT_EQ(c[0].r, 254);  // a full weight of 255 is not quite opaque
  EXPECT_EQ(c[1].r, 0);    // 200 + floor(255 * -200 / 256) = 200 - 200
}

}  // namespace
