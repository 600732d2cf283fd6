#pragma once
// The engine interface the JPEG codec drives. The codec never talks to a JPEG library directly: it
// asks an engine, so that another library (a plug-in) could serve instead of the compiled-in one.
// The compiled-in engine registers its factory in TIENativeJPEGAccess at start-up; when nothing is
// registered, the compiled-in engine counts as unavailable.
//
// Engines report fatal library errors as EIEJpegException, raised in our own frames after the
// library has been left (never through the library's C frames).
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ieexception.h"
#include "platform/iestreams.h"

// The message is the library's own sentence; unsupported marks a valid variant the library does not
// decode (as opposed to damaged data).
class EIEJpegException : public EIEException {
 public:
  explicit EIEJpegException(const std::string& message, bool unsupported = false)
      : EIEException(message), fUnsupported(unsupported) {}
  bool Unsupported() const { return fUnsupported; }

 private:
  bool fUnsupported = false;
};

// Colour spaces with the numbering of libjpeg's J_COLOR_SPACE (the extended B,G,R order included).
enum TIEJpegColorSpace : int {
  iejcsUnknown = 0,
  iejcsGrayscale = 1,
  iejcsRGB = 2,
  iejcsYCbCr = 3,
  iejcsCMYK = 4,
  iejcsYCCK = 5,
  iejcsExtBGR = 8,
};

// DCT methods with libjpeg's numbering (J_DCT_METHOD).
enum TIEJpegDctMethod : int { iejdctISLOW = 0, iejdctIFAST = 1, iejdctFLOAT = 2 };

class TIEGenericJPEG {
 public:
  virtual ~TIEGenericJPEG() = default;

  // ---- decompression
  virtual void Decomp_AllocDecompStruct() = 0;
  virtual void Decomp_FreeDecompStruct() = 0;
  virtual void CreateErrorManager(bool* aborting) = 0;
  virtual void FreeErrorManager() = 0;
  virtual void Decomp_SetErrorManager() = 0;
  virtual void DisableAbortings() = 0;
  virtual int GetNumWarnings() = 0;
  virtual int GetErrMsgCode() = 0;
  // The library's sentence for its first warning ("" when none), and whether the data ended before
  // the picture did (the warnings of a file cut short).
  virtual std::string FirstWarningText() { return ""; }
  virtual bool DataEndedEarly() { return false; }
  // Whether the output stream refused bytes while compressing.
  virtual bool WriteFailed() { return false; }
  virtual void Decomp_CreateDecompress() = 0;
  virtual void Decomp_DestroyDecompress() = 0;
  virtual void Decomp_SetupReadStream(TStream& stream, bool* aborting) = 0;
  virtual void Decomp_CleanupReadStream() = 0;
  virtual int Decomp_ReadHeader(bool requireImage) = 0;
  virtual void Decomp_SaveMarkers(int markerCode, unsigned lengthLimit) = 0;
  virtual bool Decomp_StartDecompress() = 0;
  virtual int Decomp_GetOutputWidth() = 0;
  virtual int Decomp_GetOutputHeight() = 0;
  virtual int Decomp_GetOutputComponents() = 0;
  virtual int Decomp_GetOutputScanline() = 0;
  virtual int Decomp_ReadScanlines(uint8_t** scanlines, int maxLines) = 0;
  virtual bool Decomp_FinishDecompress() = 0;
  virtual void Decomp_SetOutColorSpace(TIEJpegColorSpace cs) = 0;
  virtual TIEJpegColorSpace Decomp_GetOutColorSpace() = 0;
  virtual TIEJpegColorSpace Decomp_GetJpegColorSpace() = 0;
  // Overrides the colour space the library guessed from the stream's markers and component count
  // (iejcsUnknown with the same out colour space: the components as stored).
  virtual void Decomp_SetJpegColorSpace(TIEJpegColorSpace cs) = 0;
  virtual void Decomp_SetDCTMethod(TIEJpegDctMethod method) = 0;
  virtual int Decomp_GetDensityUnit() = 0;
  virtual int Decomp_GetXDensity() = 0;
  virtual int Decomp_GetYDensity() = 0;
  virtual bool Decomp_GetProgressiveMode() = 0;
  virtual int Decomp_GetImageWidth() = 0;
  virtual int Decomp_GetImageHeight() = 0;
  virtual void Decomp_SetScale(int num, int den) = 0;
  virtual void Decomp_GetMarkerList() = 0;
  virtual int GetMarkerID() = 0;
  virtual const uint8_t* GetMarkerData() = 0;
  virtual int GetMarkerLength() = 0;
  virtual void GetMarkerNext() = 0;
  virtual bool HasMarkers() = 0;

  // ---- compression
  virtual void Comp_AllocCompStruct() = 0;
  virtual void Comp_FreeCompStruct() = 0;
  virtual void Comp_SetErrorManager() = 0;
  virtual void Comp_CreateCompress() = 0;
  virtual void Comp_DestroyCompress() = 0;
  virtual void Comp_SetupWriteStream(TStream& stream, bool* aborting) = 0;
  virtual void Comp_CleanupWriteStream() = 0;
  virtual void Comp_SetImageWidth(int w) = 0;
  virtual void Comp_SetImageHeight(int h) = 0;
  virtual void Comp_SetInputComponents(int n) = 0;
  virtual void Comp_SetInColorSpace(TIEJpegColorSpace cs) = 0;
  virtual void Comp_SetColorSpace(TIEJpegColorSpace cs) = 0;
  virtual void Comp_SetDefaults() = 0;
  virtual void Comp_SetDensityUnit(int unit) = 0;
  virtual void Comp_SetXDensity(int d) = 0;
  virtual void Comp_SetYDensity(int d) = 0;
  virtual void Comp_SetDCTMethod(TIEJpegDctMethod method) = 0;
  virtual void Comp_SetOptimizeCoding(bool v) = 0;
  virtual void Comp_SetSmoothingFactor(int v) = 0;
  virtual void Comp_SetQuality(int quality, bool baseline) = 0;
  virtual void Comp_SetSampleFactor(int componentIndex, int h, int v) = 0;
  virtual void Comp_SetWriteJFIFHeader(bool v) = 0;
  virtual void Comp_SimpleProgression() = 0;
  virtual void Comp_StartCompress(bool writeAllTables) = 0;
  virtual void Comp_WriteMarker(int markerID, const uint8_t* data, int length) = 0;
  virtual int Comp_GetNextScanlineIndex() = 0;
  virtual int Comp_WriteScanlines(uint8_t** scanlines, int maxLines) = 0;
  virtual void Comp_FinishCompress() = 0;

  // ---- lossless transformation (coefficient copy); no path of this program uses it, and an
  // engine that cannot do it answers false.
  virtual bool JCopyMarkersSetup(int /*option*/) { return false; }
  virtual bool CreateTransformOption() { return false; }
  virtual void FreeTransformOption() {}
  virtual bool JTransformRequestWorkspace() { return false; }
  virtual bool ReadCoefficients() { return false; }
  virtual bool CopyCritialParameters() { return false; }
  virtual bool JTransformAdjustParameters() { return false; }
  virtual bool WriteCoefficients() { return false; }
  virtual bool JCopyMarkersExecute() { return false; }
  virtual bool JTransformExecuteTransformation() { return false; }

  // Returns a decompressor that failed half-way to its start state, keeping the tables it read, so
  // that a kept engine (JPEG strips of a TIFF page) can decode the next strip.
  virtual void Decomp_Abort() = 0;
};

// Registration record of the compiled-in engine.
struct TIENativeJPEGAccess {
  std::unique_ptr<TIEGenericJPEG> (*CreateObj)() = nullptr;
};
// The one record; CreateObj makes the compiled-in engine (libjpeg-turbo).
TIENativeJPEGAccess& IENativeJPEGAccess();
