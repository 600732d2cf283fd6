#pragma once
// Byte streams with the semantics the codecs expect: Read/Write return the count actually moved,
// ReadBuffer/WriteBuffer raise on a short transfer, Seek clamps nothing and returns the new position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t newSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  // Raise EReadError / EWriteError when fewer bytes than asked could be moved.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source (all remaining bytes when count is 0); returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

enum TFileMode : unsigned {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,
};

// A file on disk. Opening a missing file raises EFOpenError ("Cannot open file ..."), a file that
// cannot be created EFCreateError ("Cannot create file ...").
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& fileName, unsigned mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t newSize) override;
  const std::string& FileName() const { return fFileName; }
  int Handle() const { return fFd; }
  // Forces written data to the disk (used before a save replaces its target).
  bool Sync();

 private:
  std::string fFileName;
  int fFd = -1;
};

// A growable block of memory; also wraps borrowed read-only memory without copying it.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  TMemoryStream(const void* data, int64_t size);  // read-only view of borrowed memory
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t newSize) override;
  const uint8_t* Memory() const { return fBorrowed ? fBorrowed : fData.get(); }
  uint8_t* MutableMemory() { return fData.get(); }
  void Clear();
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);
  // A copy of the contents.
  std::vector<uint8_t> Data() const { return std::vector<uint8_t>(Memory(), Memory() + fSize); }

 private:
  // Capacity for at least `size` bytes; what is stored stays. Throws std::bad_alloc as a vector would.
  void Reserve(size_t size);

  // The written bytes live in a C heap block grown with realloc: a large block is moved by remapping
  // its pages rather than copied into fresh ones, and no byte is cleared only to be overwritten.
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, FreeDeleter> fData;
  size_t fSize = 0, fCapacity = 0;
  const uint8_t* fBorrowed = nullptr;
  int64_t fBorrowedSize = 0;
  int64_t fPos = 0;
};

// Read-ahead over another stream, for readers that pull a few bytes at a time. Seeks inside the
// buffered window are free; the source's position is restored to the logical one on destruction.
class TIEBufferedReadStream : public TStream {
 public:
  explicit TIEBufferedReadStream(TStream& source, int bufferSize = 1 << 16);
  ~TIEBufferedReadStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;

 private:
  TStream& fSource;
  std::vector<uint8_t> fBuf;
  int64_t fBufStart = 0;  // source position of fBuf[0]
  int64_t fBufLen = 0;
  int64_t fPos = 0;  // logical position
  int64_t fSize = -1;
};

// Write-behind over another stream; Flush (or destruction) hands the pending bytes on.
class TIEBufferedWriteStream : public TStream {
 public:
  explicit TIEBufferedWriteStream(TStream& dest, int bufferSize = 1 << 16);
  ~TIEBufferedWriteStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void Flush();

 private:
  TStream& fDest;
  std::vector<uint8_t> fBuf;
  int64_t fLen = 0;
};
