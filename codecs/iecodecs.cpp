#include "codecs/iecodecs.h"

#include "codecs/heif/heif_codec.h"
#include "codecs/pnm/pnm_codec.h"
#include "codecs/tga/tga_codec.h"
#include "codecs/webp/webp_codec.h"
#include "io/ieioformats.h"

namespace {

// Content tests of the formats whose signature lives with their codec; detection runs them after
// its built-in chain.
bool TryWebP(TStream& s, TIOFileType) { return IEIsWebPStream(s); }
bool TryPnm(TStream& s, TIOFileType) { return IEIsPnmStream(s); }
bool TryHeif(TStream& s, TIOFileType) { return IEHeifStreamKind(s) == ftHEIF; }
bool TryAvif(TStream& s, TIOFileType) { return IEHeifStreamKind(s) == ftAVIF; }

void SetContentTest(TIOFileType id, TIETryImageStream test) {
  if (TIEFileFormatInfo* e = FindFormatById(id)) e->TryFunction = test;
}

// A HEIF flavour is offered for reading and writing only as far as libheif has its coders; the
// row says what is missing.
void InstallHeifFlavour(TIOFileType id, bool avif) {
  IEInstallCodec(id, IEHeifCanDecode(avif) ? IEReadHeifStream : nullptr,
                 IEHeifCanEncode(avif) ? (avif ? IEWriteAvifStream : IEWriteHeicStream) : nullptr);
  SetContentTest(id, avif ? TryAvif : TryHeif);
  if (TIEFileFormatInfo* e = FindFormatById(id)) {
    if (!IEHeifCanDecode(avif)) e->ReadFunction = nullptr;
    if (!IEHeifCanEncode(avif)) e->WriteFunction = nullptr;
    const std::string note = IEHeifCapabilityNote(avif);
    if (!note.empty()) e->FullName += " (" + note + ")";
  }
}

}  // namespace

void IEInstallPNMCodec() {
  IEInstallCodec(ftPXM, IEReadPnmStream, IEWritePnmStream);
  SetContentTest(ftPXM, TryPnm);
}
void IEInstallTGACodec() { IEInstallCodec(ftTGA, IEReadTgaStream, IEWriteTgaStream); }
void IEInstallWebPCodec() {
  IEInstallCodec(ftWEBP, IEReadWebPStream, IEWriteWebPStream);
  SetContentTest(ftWEBP, TryWebP);
}
void IEInstallHEIFCodec() {
  InstallHeifFlavour(ftHEIF, false);
  InstallHeifFlavour(ftAVIF, true);
}

void IERegisterCodecs() {
  static bool done = false;
  if (done) return;
  done = true;
  IEInstallJPEGCodec();
  IEInstallPNGCodec();
  IEInstallGIFCodec();
  IEInstallTIFFCodec();
  IEInstallPNMCodec();
  IEInstallTGACodec();
  IEInstallWebPCodec();
  IEInstallHEIFCodec();
}
