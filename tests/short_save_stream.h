#pragma once
// A TIEIO whose save streams take only `room` bytes and then write nothing more, as a full disk or
// a dropped network share would: for tests that a failed save costs the user nothing.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "io/ieio.h"
#include "platform/iestreams.h"

namespace testutil {

class ShortSaveStreamIO : public TIEIO {
 public:
  int64_t room = 0;

 protected:
  std::unique_ptr<TStream> CreateSaveStream(const std::string& fileName) override {
    struct Short : TFileStream {
      int64_t room;
      Short(const std::string& f, int64_t r) : TFileStream(f, fmCreate), room(r) {}
      int64_t Write(const void* p, int64_t n) override {
        return TFileStream::Write(p, std::max<int64_t>(0, std::min(n, room - Position())));
      }
    };
    return std::make_unique<Short>(fileName, room);
  }
};

}  // namespace testutil
