#pragma once
// TIEQuantizer: reduces the colours of a bitmap to a palette of at most 256 entries and maps any
// colour to a palette index. The writers of palette formats and the conversion into ie8p share it.
//
// Creating the object computes the palette at once; the source bitmap is only read. The method is
// chosen in this order: a greyscale picture gets a grey ramp (unless forbidden), an ie8p picture
// keeps its own palette, a picture with at most N distinct colours gets exactly those colours in
// order of first appearance, and anything else goes through the neural network (NeuQuant) or the
// 5-bit histogram split, as IEGlobalSettings().ColorReductionAlgorithm says.
#include <cstdint>
#include <memory>
#include <vector>

#include "bitmap/iexBitmaps.h"

enum TIEQuantizerMethod : uint8_t {
  iqmGrayScale = 0,  // grey ramp of N entries
  iqmPalette,        // the source's own palette (ie8p)
  iqmExact,          // at most N distinct colours, kept as they are
  iqmNeural,         // NeuQuant
  iqmHistogram,      // median cut of the 32 x 32 x 32 histogram
};

class TIEQuantizer {
 public:
  // palette must have room for nCol entries (nCol is clamped to 1..256). noGrayScale forbids the
  // greyscale shortcut. Entries beyond FoundColors() are set to black. indices, when given, has room
  // for width x height bytes (rows one after another); when the picture turns out to have at most
  // nCol colours, the scan that finds them also writes every pixel's index there and
  // IndicesWritten() says so, which spares the caller mapping the rows itself.
  TIEQuantizer(TIEBitmap* srcBmp, bool noGrayScale, int nCol, TRGB* palette, uint8_t* indices = nullptr);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;

  // The palette index for a colour (nearest entry when the colour is not in the palette).
  int GetRGBIndex(TRGB c);
  // Maps a row of colours to indices.
  void MapRow(const TRGB* src, uint8_t* dst, int width);

  int FoundColors() const { return fFoundColors; }  // palette entries produced
  int NCol() const { return fNCol; }
  bool GrayScale() const { return fGrayScale; }
  TIEQuantizerMethod Method() const { return fMethod; }
  bool IndicesWritten() const { return fIndicesWritten; }

 private:
  struct Neural;     // NeuQuant network and its search index
  struct Histogram;  // the 15-bit lookup table of the histogram method

  void BuildGrayRamp(TRGB* palette);
  void BuildFromPalette(TRGB* palette);
  bool TryExact(TRGB* palette, uint8_t* indices);
  void BuildNeural(TRGB* palette);
  void BuildHistogram(TRGB* palette);
  int NearestEntry(TRGB c);
  struct Candidate {
    uint8_t b, g, r, index;
    uint16_t minD;  // smallest distance from the entry to the cell (the list's count in its head)
  };
  const Candidate* CellCandidates(int cell, int& count);

  TIEBitmap* fSrcBmp;
  int fNCol;
  int fFoundColors = 0;
  bool fGrayScale = false;
  bool fIndicesWritten = false;
  TIEQuantizerMethod fMethod = iqmExact;
  std::vector<TRGB> fPalette;  // the entries produced, for nearest-colour lookups

  // Exact lookups (exact and palette methods): open-addressed colour -> index table.
  std::vector<uint32_t> fSQKeys;
  std::vector<uint8_t> fSQValues;
  std::unique_ptr<Neural> fQT;
  std::unique_ptr<Histogram> fHist;
  // Nearest-entry candidates per 5-bit cell (built on first use): fCellStart is the offset of a
  // cell's list in fCellLists (a head holding the count, then the candidates), -1 when not built.
  std::vector<int32_t> fCellStart;
  std::vector<Candidate> fCellLists;
};
