#include "io/ieiotypes.h"

#include <map>

namespace {
struct CodecPair {
  TIEReadImageStream reader = nullptr;
  TIEWriteImageStream writer = nullptr;
};
std::map<TIOFileType, CodecPair>& Codecs() {
  static std::map<TIOFileType, CodecPair> codecs;
  return codecs;
}
}  // namespace

void IEInstallCodec(TIOFileType fileType, TIEReadImageStream reader, TIEWriteImageStream writer) {
  Codecs()[fileType] = CodecPair{reader, writer};
}

TIEReadImageStream IEInstalledReader(TIOFileType fileType) {
  auto it = Codecs().find(fileType);
  return it == Codecs().end() ? nullptr : it->second.reader;
}

TIEWriteImageStream IEInstalledWriter(TIOFileType fileType) {
  auto it = Codecs().find(fileType);
  return it == Codecs().end() ? nullptr : it->second.writer;
}
