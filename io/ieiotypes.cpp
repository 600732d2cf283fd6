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

const char* IEFailureKindName(TIEFailureKind kind) {
  switch (kind) {
    case TIEFailureKind::None:
      return "no failure";
    case TIEFailureKind::CutShort:
      return "the file is cut short";
    case TIEFailureKind::Corrupt:
      return "corrupt data";
    case TIEFailureKind::Unsupported:
      return "unsupported variant";
    case TIEFailureKind::OverBudget:
      return "over the decode budget";
    case TIEFailureKind::SystemError:
      return "system error";
    case TIEFailureKind::NoCodec:
      return "no reader or writer for this format";
    case TIEFailureKind::Cancelled:
      return "cancelled";
  }
  return "unknown failure";
}

std::string IEFailureText(const TIEFailure& failure) {
  if (!failure.Message.empty()) return failure.Message;
  return IEFailureKindName(failure.Kind);
}
