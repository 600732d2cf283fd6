#pragma once
// A TIEIO whose files arrive and leave slowly, as over a slow network share: every read and write of
// its streams waits `delay` first. For tests of progress and cancelling, which need work that lasts.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "io/ieio.h"
#include "io/ieioformats.h"
#include "platform/iestreams.h"

namespace testutil {

// Forwards to inner, waiting before every read and write.
class SlowStream : public TStream {
 public:
  SlowStream(std::unique_ptr<TStream> inner, std::chrono::microseconds delay)
      : fInner(std::move(inner)), fDelay(delay) {}
  int64_t Read(void* buffer, int64_t count) override {
    std::this_thread::sleep_for(fDelay);
    return fInner->Read(buffer, count);
  }
  int64_t Write(const void* buffer, int64_t count) override {
    std::this_thread::sleep_for(fDelay);
    return fInner->Write(buffer, count);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return fInner->Seek(offset, origin); }
  int64_t Size() override { return fInner->Size(); }
  void SetSize(int64_t n) override { fInner->SetSize(n); }

 private:
  std::unique_ptr<TStream> fInner;
  std::chrono::microseconds fDelay;
};

class SlowIO : public TIEIO {
 public:
  std::chrono::microseconds delay{2000};

  // Loads through a slow stream; the format is found from the content as LoadFromFile(name, true) would.
  bool LoadFromFile(const std::string& fileName, bool) override {
    SlowStream s(std::make_unique<TFileStream>(fileName, fmOpenRead), delay);
    return LoadFromStream(s, DetectFileFormat(fileName, dmContentElseExtension));
  }
  using TIEIO::LoadFromFile;

 protected:
  std::unique_ptr<TStream> CreateSaveStream(const std::string& fileName) override {
    // The save still goes through TIEIO's temporary file; only the writing is slowed down.
    struct SlowFile : TFileStream {
      std::chrono::microseconds delay;
      SlowFile(const std::string& f, std::chrono::microseconds d) : TFileStream(f, fmCreate), delay(d) {}
      int64_t Write(const void* p, int64_t n) override {
        std::this_thread::sleep_for(delay);
        return TFileStream::Write(p, n);
      }
    };
    return std::make_unique<SlowFile>(fileName, delay);
  }
};

}  // namespace testutil
