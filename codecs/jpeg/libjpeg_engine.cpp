// The compiled-in JPEG engine over libjpeg-turbo (libjpeg 62 API): source, destination and error
// managers, and one-line forwards to the library.
//
// libjpeg reports fatal errors through error_exit, which must not return. Ours leaves the library
// with longjmp back to the engine method that called it (Guard); only there, in our own frame, does
// the error become an EIEJpegException.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "codecs/jpeg/libjpeg_engine.h"

// The casts between TIEJpegColorSpace and J_COLOR_SPACE in the engine rely on these values
// matching; if either enum changes, the build stops here.
static_assert(int(JCS_EXT_BGR) == int(iejcsExtBGR) && int(JCS_YCCK) == int(iejcsYCCK) &&
              int(JCS_CMYK) == int(iejcsCMYK));
// The same check for the DCT methods, which Decomp_SetDCTMethod and Comp_SetDCTMethod cast
// straight across.
static_assert(int(JDCT_ISLOW) == int(iejdctISLOW) && int(JDCT_IFAST) == int(iejdctIFAST) &&
              int(JDCT_FLOAT) == int(iejdctFLOAT));

namespace {

// The size of each stream read and of the write buffer, in bytes.
constexpr size_t kIOBufferSize = 65536;

// The library's error manager extended by the caller's abort flag and the way back out.
struct TIEJpegErrorMgr {
  // pub must stay the first member: every callback gets only cinfo->err and casts it back to
  // TIEJpegErrorMgr to reach the fields below.
  jpeg_error_mgr pub;
  // The caller's abort flag, set by ErrorExit for every error code; null after DisableAbortings,
  // when errors still throw but no longer raise the flag.
  bool* aborting = nullptr;
  // Armed by Guard's setjmp before each library call; ErrorExit jumps back to it.
  jmp_buf jump;
  // The code of the latest warning; GetErrMsgCode reports it whenever at least one warning was
  // counted.
  int lastWarningCode = 0;
  // The library's own formatter (ours answers nothing, so that nothing is printed).
  void (*libraryFormat)(j_common_ptr, char*) = nullptr;
  char message[JMSG_LENGTH_MAX] = {};       // the fatal error's sentence
  bool unsupported = false;                 // the error names a variant, not damage
  char firstWarning[JMSG_LENGTH_MAX] = {};  // the first warning's sentence
  bool dataEnded = false;                   // the source ran out before the picture did
};

// Errors that name a valid variant the library does not decode, rather than damaged data.
bool IsUnsupportedVariant(int code) {
  // These codes set the unsupported flag that Guard passes into EIEJpegException.
  return code == JERR_SOF_UNSUPPORTED || code == JERR_BAD_PRECISION || code == JERR_NOT_COMPILED ||
         code == JERR_ARITH_NOTIMPL || code == JERR_CONVERSION_NOTIMPL;
}

// out must hold JMSG_LENGTH_MAX characters. When the library formatter is missing or writes
// nothing, the text falls back to the number, e.g. msg_code 42 gives "libjpeg error 42".
void FormatLibraryMessage(TIEJpegErrorMgr* err, j_common_ptr cinfo, char* out) {
  out[0] = 0;
  if (err->libraryFormat) err->libraryFormat(cinfo, out);
  if (!out[0]) std::snprintf(out, JMSG_LENGTH_MAX, "libjpeg error %d", err->pub.msg_code);
}

// The abort flag is raised first, before the code is looked at. Then the message and variant flag
// are stored for Guard, and the jump leaves the library.
void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TIEJpegErrorMgr*>(cinfo->err);
  if (err->aborting) *err->aborting = true;
  int code = err->pub.msg_code;
  // Finishing a partly read (or written) image must not fail: the library goes on by itself.
  if (code == JERR_TOO_LITTLE_DATA) return;
  err->unsupported = IsUnsupportedVariant(code);
  FormatLibraryMessage(err, cinfo, err->message);
  longjmp(err->jump, 1);
}

// Level -1 is a warning; higher levels are trace messages and are ignored. Only the first
// warning's text is kept, because it is formatted only while num_warnings is still 0.
void EmitMessage(j_common_ptr cinfo, int msgLevel) {
  auto* err = reinterpret_cast<TIEJpegErrorMgr*>(cinfo->err);
  if (msgLevel == -1) {
    if (err->pub.num_warnings == 0) FormatLibraryMessage(err, cinfo, err->firstWarning);
    // JWRN_JPEG_EOF is the warning that FillInputBuffer issues when the stream has ended;
    // DataEndedEarly reports this flag.
    if (err->pub.msg_code == JWRN_JPEG_EOF) err->dataEnded = true;
    err->pub.num_warnings++;
    // Trace messages overwrite msg_code all the time; the warning code is what callers want.
    err->lastWarningCode = err->pub.msg_code;
  }
}

// Both silence the library: nothing is printed, and the formatter the library would call answers
// empty text, while the real formatter stays in libraryFormat.
void OutputMessage(j_common_ptr) {}
void FormatMessage(j_common_ptr, char* buffer) { buffer[0] = 0; }

// The library resets the error manager between images, so the warning count, first warning and
// end-of-data flag describe only the current image. The fatal message, the variant flag and the
// abort pointer are left as they are.
void ResetErrorMgr(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TIEJpegErrorMgr*>(cinfo->err);
  err->pub.num_warnings = 0;
  err->pub.msg_code = 0;
  err->lastWarningCode = 0;
  err->firstWarning[0] = 0;
  err->dataEnded = false;
}

// ---- source manager: 64 KiB reads from a TStream; an ended stream yields an EOI marker.
struct TIEJpegSource {
  // pub is first for the same reason as in the error manager: the callbacks cast cinfo->src back.
  jpeg_source_mgr pub;
  TStream* stream = nullptr;
  // True until the first fill. An empty read at that point means the stream held no data at all,
  // and only then is the abort flag raised.
  bool startOfFile = true;
  bool* aborting = nullptr;
  // Allocated with the source and reused for every fill of the same source.
  std::vector<JOCTET> buffer = std::vector<JOCTET>(kIOBufferSize);
};

void InitSource(j_decompress_ptr cinfo) { reinterpret_cast<TIEJpegSource*>(cinfo->src)->startOfFile = true; }

// Always answers TRUE, so the library never suspends. A read of zero or fewer bytes becomes a
// warning plus a two-byte buffer holding 0xFF and EOI, so the library ends the image instead of
// waiting for more.
boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TIEJpegSource*>(cinfo->src);
  int64_t n = 0;
  try {
    n = src->stream->Read(src->buffer.data(), static_cast<int64_t>(src->buffer.size()));
  } catch (...) {
    // A stream that fails counts as one that ended: nothing may be thrown through the library.
    n = 0;
  }
  if (n <= 0) {
    if (src->startOfFile && src->aborting) *src->aborting = true;
    // Counted as a warning, so that a caller can tell a truncated file from a whole one even when
    // the image data happened to end at a row boundary.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer.data();
  src->pub.bytes_in_buffer = static_cast<size_t>(n);
  src->startOfFile = false;
  return TRUE;
}

// A skip larger than the buffered bytes refills until the rest fits. Example: skipping 10 with 4
// buffered drops those 4, refills, and then advances 6 into the new buffer. A refill past the end
// supplies the two EOI bytes, which count toward the skip.
void SkipInputData(j_decompress_ptr cinfo, long numBytes) {
  auto* src = reinterpret_cast<TIEJpegSource*>(cinfo->src);
  if (numBytes <= 0) return;
  while (numBytes > static_cast<long>(src->pub.bytes_in_buffer)) {
    numBytes -= static_cast<long>(src->pub.bytes_in_buffer);
    FillInputBuffer(cinfo);
  }
  src->pub.next_input_byte += numBytes;
  src->pub.bytes_in_buffer -= static_cast<size_t>(numBytes);
}

// Nothing to release; the stream is left where the reading stopped.
void TermSource(j_decompress_ptr) {}

// ---- destination manager: 64 KiB writes to a TStream; a short write sets the abort flag.
struct TIEJpegDest {
  // pub is first so the callbacks can cast cinfo->dest back.
  jpeg_destination_mgr pub;
  TStream* stream = nullptr;
  bool* aborting = nullptr;
  bool writeFailed = false;  // the stream took fewer bytes than given
  // Empty until InitDestination sizes it.
  std::vector<JOCTET> buffer;
};

// A short write or a throwing stream only records the failure and raises the abort flag. The
// library keeps compressing, so callers must check WriteFailed afterwards.
void WriteOut(TIEJpegDest* dest, size_t count) {
  int64_t written = 0;
  try {
    written = dest->stream->Write(dest->buffer.data(), static_cast<int64_t>(count));
  } catch (...) {
    written = -1;
  }
  if (written != static_cast<int64_t>(count)) {
    dest->writeFailed = true;
    if (dest->aborting) *dest->aborting = true;
  }
}

// The library calls this when compression starts; the buffer is sized and zeroed for every image.
void InitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TIEJpegDest*>(cinfo->dest);
  dest->buffer.assign(kIOBufferSize, 0);
  dest->pub.next_output_byte = dest->buffer.data();
  dest->pub.free_in_buffer = dest->buffer.size();
}

// The library calls this only when the buffer is full, so the whole buffer is written whatever
// free_in_buffer says. Answers TRUE, so it never suspends.
boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TIEJpegDest*>(cinfo->dest);
  WriteOut(dest, dest->buffer.size());
  dest->pub.next_output_byte = dest->buffer.data();
  dest->pub.free_in_buffer = dest->buffer.size();
  return TRUE;
}

// Flushes only the filled part. Example: 1000 bytes still free in 65536 writes 64536.
void TermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<TIEJpegDest*>(cinfo->dest);
  size_t used = dest->buffer.size() - dest->pub.free_in_buffer;
  if (used > 0) WriteOut(dest, used);
}

// Each engine holds one decompressor and one compressor, both using one error manager.
// CreateErrorManager must come before the Set*ErrorManager calls and before any guarded call,
// because Guard dereferences fErr. The Alloc call, then the error manager, then the Create call,
// is the order for each side.
class TIENativeJPEG final : public TIEGenericJPEG {
 public:
  ~TIENativeJPEG() override {
    // An engine dropped half-way (a kept engine, or an error path) still frees everything.
    if (fDecompCreated) jpeg_destroy_decompress(fDinfo.get());
    if (fCompCreated) jpeg_destroy_compress(fCinfo.get());
  }

  // ---- decompression
  void Decomp_AllocDecompStruct() override { fDinfo = std::make_unique<jpeg_decompress_struct>(); }
  // Frees only the struct; the library state inside it must first be released with
  // Decomp_DestroyDecompress.
  void Decomp_FreeDecompStruct() override { fDinfo.reset(); }
  // jpeg_std_error fills in the defaults. The library formatter is saved before FormatMessage
  // replaces it, so real messages can still be produced.
  void CreateErrorManager(bool* aborting) override {
    fErr = std::make_unique<TIEJpegErrorMgr>();
    jpeg_std_error(&fErr->pub);
    fErr->libraryFormat = fErr->pub.format_message;
    fErr->pub.error_exit = ErrorExit;
    fErr->pub.emit_message = EmitMessage;
    fErr->pub.output_message = OutputMessage;
    fErr->pub.format_message = FormatMessage;
    fErr->pub.reset_error_mgr = ResetErrorMgr;
    fErr->aborting = aborting;
  }
  // After this, guarded calls and the err pointers in both structs have nothing behind them, so it
  // must come after both sides are destroyed.
  void FreeErrorManager() override { fErr.reset(); }
  void Decomp_SetErrorManager() override { fDinfo->err = &fErr->pub; }
  // Clears only the error manager's flag pointer; the source and destination keep their own.
  void DisableAbortings() override {
    if (fErr) fErr->aborting = nullptr;
  }
  int GetNumWarnings() override { return fErr ? static_cast<int>(fErr->pub.num_warnings) : 0; }
  std::string FirstWarningText() override { return fErr ? fErr->firstWarning : ""; }
  bool DataEndedEarly() override { return fErr && fErr->dataEnded; }
  bool WriteFailed() override { return fDest && fDest->writeFailed; }
  // Without warnings this is msg_code, which trace messages may have overwritten since the last
  // error.
  int GetErrMsgCode() override {
    if (!fErr) return 0;
    return fErr->pub.num_warnings > 0 ? fErr->lastWarningCode : fErr->pub.msg_code;
  }
  // The flag is set only after the call returns, so a throwing create is never destroyed.
  void Decomp_CreateDecompress() override {
    Guard([&] { jpeg_create_decompress(fDinfo.get()); });
    fDecompCreated = true;
  }
  void Decomp_DestroyDecompress() override {
    if (fDecompCreated) jpeg_destroy_decompress(fDinfo.get());
    fDecompCreated = false;
  }
  // The source and its buffer are kept between calls. bytes_in_buffer is reset to 0, so the first
  // read fills from the new stream.
  void Decomp_SetupReadStream(TStream& stream, bool* aborting) override {
    if (!fSrc) fSrc = std::make_unique<TIEJpegSource>();
    fSrc->pub.init_source = InitSource;
    fSrc->pub.fill_input_buffer = FillInputBuffer;
    fSrc->pub.skip_input_data = SkipInputData;
    fSrc->pub.resync_to_restart = jpeg_resync_to_restart;
    fSrc->pub.term_source = TermSource;
    fSrc->pub.bytes_in_buffer = 0;
    fSrc->pub.next_input_byte = nullptr;
    fSrc->stream = &stream;
    fSrc->aborting = aborting;
    fDinfo->src = &fSrc->pub;
  }
  void Decomp_CleanupReadStream() override {
    if (fDinfo && fSrc && fDinfo->src == &fSrc->pub) fDinfo->src = nullptr;
    fSrc.reset();
  }
  // With requireImage false, a stream holding only tables is accepted rather than treated as an
  // error.
  int Decomp_ReadHeader(bool requireImage) override {
    return Guard([&] { return jpeg_read_header(fDinfo.get(), requireImage ? TRUE : FALSE); });
  }
  // Takes effect only when called before Decomp_ReadHeader, which is when the library saves
  // markers.
  void Decomp_SaveMarkers(int markerCode, unsigned lengthLimit) override {
    Guard([&] { jpeg_save_markers(fDinfo.get(), markerCode, lengthLimit); });
  }
  bool Decomp_StartDecompress() override {
    return Guard([&] { return jpeg_start_decompress(fDinfo.get()); });
  }
  // These output values are valid only after Decomp_StartDecompress.
  int Decomp_GetOutputWidth() override { return static_cast<int>(fDinfo->output_width); }
  int Decomp_GetOutputHeight() override { return static_cast<int>(fDinfo->output_height); }
  int Decomp_GetOutputComponents() override { return fDinfo->output_components; }
  int Decomp_GetOutputScanline() override { return static_cast<int>(fDinfo->output_scanline); }
  int Decomp_ReadScanlines(uint8_t** scanlines, int maxLines) override {
    return Guard([&] {
      return static_cast<int>(
          jpeg_read_scanlines(fDinfo.get(), scanlines, static_cast<JDIMENSION>(maxLines)));
    });
  }
  bool Decomp_FinishDecompress() override {
    return Guard([&] { return jpeg_finish_decompress(fDinfo.get()); });
  }
  void Decomp_SetOutColorSpace(TIEJpegColorSpace cs) override {
    fDinfo->out_color_space = static_cast<J_COLOR_SPACE>(cs);
  }
  TIEJpegColorSpace Decomp_GetOutColorSpace() override {
    return static_cast<TIEJpegColorSpace>(fDinfo->out_color_space);
  }
  TIEJpegColorSpace Decomp_GetJpegColorSpace() override {
    return static_cast<TIEJpegColorSpace>(fDinfo->jpeg_color_space);
  }
  void Decomp_SetJpegColorSpace(TIEJpegColorSpace cs) override {
    fDinfo->jpeg_color_space = static_cast<J_COLOR_SPACE>(cs);
  }
  void Decomp_SetDCTMethod(TIEJpegDctMethod method) override {
    fDinfo->dct_method = static_cast<J_DCT_METHOD>(method);
  }
  // The density and image size are filled in by Decomp_ReadHeader.
  int Decomp_GetDensityUnit() override { return fDinfo->density_unit; }
  int Decomp_GetXDensity() override { return fDinfo->X_density; }
  int Decomp_GetYDensity() override { return fDinfo->Y_density; }
  bool Decomp_GetProgressiveMode() override { return fDinfo->progressive_mode != FALSE; }
  int Decomp_GetImageWidth() override { return static_cast<int>(fDinfo->image_width); }
  int Decomp_GetImageHeight() override { return static_cast<int>(fDinfo->image_height); }
  // The scale is applied by Decomp_StartDecompress and shows in the output width and height.
  void Decomp_SetScale(int num, int den) override {
    fDinfo->scale_num = static_cast<unsigned>(num);
    fDinfo->scale_denom = static_cast<unsigned>(den);
  }
  // Starts a cursor at the first saved marker. HasMarkers must be true before the GetMarker calls,
  // and the data belongs to the decompressor's memory.
  void Decomp_GetMarkerList() override { fMarker = fDinfo->marker_list; }
  int GetMarkerID() override { return fMarker->marker; }
  const uint8_t* GetMarkerData() override { return fMarker->data; }
  int GetMarkerLength() override { return static_cast<int>(fMarker->data_length); }
  void GetMarkerNext() override { fMarker = fMarker->next; }
  bool HasMarkers() override { return fMarker != nullptr; }
  // Stops the current image but keeps the decompressor for reuse.
  void Decomp_Abort() override {
    if (fDecompCreated) jpeg_abort_decompress(fDinfo.get());
  }

  // ---- compression
  void Comp_AllocCompStruct() override { fCinfo = std::make_unique<jpeg_compress_struct>(); }
  void Comp_FreeCompStruct() override { fCinfo.reset(); }
  void Comp_SetErrorManager() override { fCinfo->err = &fErr->pub; }
  void Comp_CreateCompress() override {
    Guard([&] { jpeg_create_compress(fCinfo.get()); });
    fCompCreated = true;
  }
  void Comp_DestroyCompress() override {
    if (fCompCreated) jpeg_destroy_compress(fCinfo.get());
    fCompCreated = false;
  }
  // Unlike the read side, each call builds a new destination.
  void Comp_SetupWriteStream(TStream& stream, bool* aborting) override {
    fDest = std::make_unique<TIEJpegDest>();
    fDest->pub.init_destination = InitDestination;
    fDest->pub.empty_output_buffer = EmptyOutputBuffer;
    fDest->pub.term_destination = TermDestination;
    fDest->stream = &stream;
    fDest->aborting = aborting;
    fCinfo->dest = &fDest->pub;
  }
  void Comp_CleanupWriteStream() override {
    if (fCinfo && fDest && fCinfo->dest == &fDest->pub) fCinfo->dest = nullptr;
    fDest.reset();
  }
  void Comp_SetImageWidth(int w) override { fCinfo->image_width = static_cast<JDIMENSION>(w); }
  void Comp_SetImageHeight(int h) override { fCinfo->image_height = static_cast<JDIMENSION>(h); }
  void Comp_SetInputComponents(int n) override { fCinfo->input_components = n; }
  void Comp_SetInColorSpace(TIEJpegColorSpace cs) override {
    fCinfo->in_color_space = static_cast<J_COLOR_SPACE>(cs);
  }
  void Comp_SetColorSpace(TIEJpegColorSpace cs) override {
    Guard([&] { jpeg_set_colorspace(fCinfo.get(), static_cast<J_COLOR_SPACE>(cs)); });
  }
  // jpeg_set_defaults bases its choices on in_color_space, so Comp_SetInColorSpace comes first.
  void Comp_SetDefaults() override {
    Guard([&] { jpeg_set_defaults(fCinfo.get()); });
  }
  void Comp_SetDensityUnit(int unit) override { fCinfo->density_unit = static_cast<UINT8>(unit); }
  void Comp_SetXDensity(int d) override { fCinfo->X_density = static_cast<UINT16>(d); }
  void Comp_SetYDensity(int d) override { fCinfo->Y_density = static_cast<UINT16>(d); }
  void Comp_SetDCTMethod(TIEJpegDctMethod method) override {
    fCinfo->dct_method = static_cast<J_DCT_METHOD>(method);
  }
  void Comp_SetOptimizeCoding(bool v) override { fCinfo->optimize_coding = v ? TRUE : FALSE; }
  void Comp_SetSmoothingFactor(int v) override { fCinfo->smoothing_factor = v; }
  // baseline limits the quantization tables to 8-bit values.
  void Comp_SetQuality(int quality, bool baseline) override {
    Guard([&] { jpeg_set_quality(fCinfo.get(), quality, baseline ? TRUE : FALSE); });
  }
  // componentIndex is not checked against the component count.
  void Comp_SetSampleFactor(int componentIndex, int h, int v) override {
    fCinfo->comp_info[componentIndex].h_samp_factor = h;
    fCinfo->comp_info[componentIndex].v_samp_factor = v;
  }
  void Comp_SetWriteJFIFHeader(bool v) override { fCinfo->write_JFIF_header = v ? TRUE : FALSE; }
  void Comp_SimpleProgression() override {
    Guard([&] { jpeg_simple_progression(fCinfo.get()); });
  }
  void Comp_StartCompress(bool writeAllTables) override {
    Guard([&] { jpeg_start_compress(fCinfo.get(), writeAllTables ? TRUE : FALSE); });
  }
  // The library accepts markers only after Comp_StartCompress and before the first scanline.
  void Comp_WriteMarker(int markerID, const uint8_t* data, int length) override {
    Guard([&] { jpeg_write_marker(fCinfo.get(), markerID, data, static_cast<unsigned>(length)); });
  }
  int Comp_GetNextScanlineIndex() override { return static_cast<int>(fCinfo->next_scanline); }
  int Comp_WriteScanlines(uint8_t** scanlines, int maxLines) override {
    return Guard([&] {
      return static_cast<int>(
          jpeg_write_scanlines(fCinfo.get(), scanlines, static_cast<JDIMENSION>(maxLines)));
    });
  }
  void Comp_FinishCompress() override {
    Guard([&] { jpeg_finish_compress(fCinfo.get()); });
  }

 private:
  // Runs one library call with the way back out armed. The lambda and the library frames between
  // here and error_exit hold nothing that needs destroying, so the longjmp skips no destructor.
  template <typename F>
  auto Guard(F&& call) -> decltype(call()) {
    // setjmp answers 0 when it is armed and non-zero when ErrorExit jumps back. The throw is made
    // here, in this frame, not through the library's frames.
    if (setjmp(fErr->jump) != 0) throw EIEJpegException(fErr->message, fErr->unsupported);
    return call();
  }

  std::unique_ptr<jpeg_decompress_struct> fDinfo;
  std::unique_ptr<jpeg_compress_struct> fCinfo;
  std::unique_ptr<TIEJpegErrorMgr> fErr;
  std::unique_ptr<TIEJpegSource> fSrc;
  std::unique_ptr<TIEJpegDest> fDest;
  // The marker cursor, valid until the decompressor's memory is released.
  jpeg_saved_marker_ptr fMarker = nullptr;
  bool fDecompCreated = false;
  bool fCompCreated = false;
};

// The factory the access table hands out; each call makes an independent engine.
std::unique_ptr<TIEGenericJPEG> CreateNativeJPEG() { return std::make_unique<TIENativeJPEG>(); }

}  // namespace

TIENativeJPEGAccess& IENativeJPEGAccess() {
  // A function-local static, so the table is built once on first use, thread-safely.
  static TIENativeJPEGAccess access{CreateNativeJPEG};
  return access;
}
