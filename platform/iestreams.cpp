/*
 * Implements the stream classes: a base whose Size, ReadBuffer, WriteBuffer and CopyFrom rest only
 * on the virtual Read, Write and Seek, a file stream over a POSIX descriptor, a growable or
 * borrowed memory stream, and read-ahead and write-behind wrappers over another stream held by
 * reference. The wrappers keep their own position and move the wrapped stream only when they
 * refill, flush or are destroyed, so the wrapped stream must outlive them.
 */
#include "iestreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ieexception.h"

// The end is found by seeking there, and the saved position is then restored, so the caller's
// position is unchanged.
int64_t TStream::Size() {
  int64_t pos = Seek(0, soCurrent);
  int64_t end = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream cannot change its size"); }

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A zero count rewinds the source and copies it whole from its first byte, not from where it
  // stood.
  if (count == 0) {
    source.Seek(0, soBeginning);
    count = source.Size();
  }
  // The buffer is at most 1 MiB plus one byte, however large count is; any short transfer throws.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)) + 1);
  int64_t done = 0;
  while (done < count) {
    int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(buf.size()));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    done += n;
  }
  return done;
}

// ---------------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& fileName, unsigned mode) : fFileName(fileName) {
  // Only the exact fmCreate value creates and truncates; every other mode opens an existing file.
  if (mode == fmCreate) {
    fFd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fFd < 0) throw EFCreateError("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
    return;
  }
  int flags = O_CLOEXEC;
  switch (mode & 3) {
    case fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      flags |= O_RDWR;
      break;
    default:
      flags |= O_RDONLY;
      break;
  }
  fFd = ::open(fileName.c_str(), flags);
  if (fFd >= 0) {
    struct stat st;
    // A folder opens fine on Linux but reads fail later; refuse it here with the usual message.
    if (::fstat(fFd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fFd);
      fFd = -1;
      errno = EISDIR;
    }
  }
  if (fFd < 0) throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
}

TFileStream::~TFileStream() {
  if (fFd >= 0) ::close(fFd);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    // Each call asks for at most 1 GiB; a signal interruption is retried, and end of file or an
    // error stops the loop with the bytes moved so far.
    ssize_t n = ::read(fFd, p + done, static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    ssize_t n = ::write(fFd, p + done, static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fFd, static_cast<off_t>(offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t TFileStream::Size() {
  struct stat st;
  // fstat leaves the file position alone, unlike the base Size; a failed status call gives 0.
  if (::fstat(fFd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t newSize) {
  if (::ftruncate(fFd, static_cast<off_t>(newSize)) != 0)
    throw EWriteError("Cannot set the size of \"" + fFileName + "\". " + std::strerror(errno));
  // After shrinking, a position past the new end is pulled back to it.
  if (Position() > newSize) Seek(newSize, soBeginning);
}

bool TFileStream::Sync() { return ::fsync(fFd) == 0; }

// ---------------------------------------------------------------------------------------------
// TMemoryStream

TMemoryStream::TMemoryStream(const void* data, int64_t size)
    : fBorrowed(static_cast<const uint8_t*>(data)), fBorrowedSize(size) {}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  int64_t size = Size();
  if (count <= 0 || fPos >= size) return 0;
  int64_t n = std::min(count, size - fPos);
  std::memcpy(buffer, Memory() + fPos, static_cast<size_t>(n));
  fPos += n;
  return n;
}

void TMemoryStream::Reserve(size_t size) {
  if (size <= fCapacity) return;
  // Growing by half again keeps the number of moves logarithmic without doubling the memory a large
  // picture's stream holds on to.
  const size_t capacity = std::max(size, fCapacity + fCapacity / 2);
  // When realloc moves the data it frees the old block itself, so the smart pointer must drop the
  // old pointer without freeing it; on failure the old block stays owned. Growing from 1000 to
  // 1001 bytes reserves 1500.
  void* p = std::realloc(fData.get(), capacity);
  if (!p) throw std::bad_alloc();
  (void)fData.release();
  fData.reset(static_cast<uint8_t*>(p));
  fCapacity = capacity;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (fBorrowed) return 0;  // borrowed memory is read-only
  if (count <= 0) return 0;
  // With 10 bytes stored, position 20 and 5 bytes to write: 25 are reserved, bytes 10 to 19
  // zeroed, data lands at 20 to 24, and size and position become 25.
  const size_t pos = static_cast<size_t>(fPos), end = pos + static_cast<size_t>(count);
  Reserve(end);
  // A write after a seek past the end leaves zeros in the gap, as SetSize would.
  if (pos > fSize) std::memset(fData.get() + fSize, 0, pos - fSize);
  std::memcpy(fData.get() + pos, buffer, static_cast<size_t>(count));
  fSize = std::max(fSize, end);
  fPos = static_cast<int64_t>(end);
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? fPos : Size();
  int64_t p = base + offset;
  if (p < 0) return -1;
  fPos = p;
  return fPos;
}

int64_t TMemoryStream::Size() { return fBorrowed ? fBorrowedSize : static_cast<int64_t>(fSize); }

void TMemoryStream::SetSize(int64_t newSize) {
  if (fBorrowed) throw EStreamError("Stream cannot change its size");
  // A negative size empties the stream; growing zero-fills the new bytes, and shrinking keeps the
  // capacity.
  const size_t size = static_cast<size_t>(std::max<int64_t>(newSize, 0));
  if (size > fSize) {
    Reserve(size);
    std::memset(fData.get() + fSize, 0, size - fSize);
  }
  fSize = size;
  if (fPos > newSize) fPos = newSize;
}

void TMemoryStream::Clear() {
  fSize = 0;
  fBorrowed = nullptr;
  fBorrowedSize = 0;
  fPos = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  // The file is opened before Clear, so a file that cannot be opened leaves the stream as it was.
  TFileStream f(fileName, fmOpenRead);
  Clear();
  const size_t size = static_cast<size_t>(f.Size());
  Reserve(size);
  f.ReadBuffer(fData.get(), static_cast<int64_t>(size));
  fSize = size;
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  TFileStream f(fileName, fmCreate);
  f.WriteBuffer(Memory(), Size());
}

// ---------------------------------------------------------------------------------------------
// Buffered streams

TIEBufferedReadStream::TIEBufferedReadStream(TStream& source, int bufferSize)
    : fSource(source), fBuf(static_cast<size_t>(bufferSize)) {
  fPos = fSource.Position();
  fBufStart = fPos;
}

TIEBufferedReadStream::~TIEBufferedReadStream() {
  try {
    // The source is left at the logical position, so bytes read ahead but not consumed stay there
    // for the next reader; a throwing seek is swallowed.
    fSource.Seek(fPos, soBeginning);
  } catch (...) {
  }
}

int64_t TIEBufferedReadStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    if (fPos >= fBufStart && fPos < fBufStart + fBufLen) {
      int64_t off = fPos - fBufStart;
      int64_t n = std::min(count - done, fBufLen - off);
      std::memcpy(out + done, fBuf.data() + off, static_cast<size_t>(n));
      done += n;
      fPos += n;
      continue;
    }
    // Large reads bypass the buffer.
    if (count - done >= static_cast<int64_t>(fBuf.size())) {
      // A remainder of at least the buffer's size is read straight into the caller's memory, and
      // the window is dropped.
      fSource.Seek(fPos, soBeginning);
      int64_t n = fSource.Read(out + done, count - done);
      if (n <= 0) break;
      done += n;
      fPos += n;
      fBufLen = 0;
      continue;
    }
    // Otherwise the window is refilled from the logical position; a source with nothing left ends
    // the read short.
    fSource.Seek(fPos, soBeginning);
    fBufStart = fPos;
    fBufLen = fSource.Read(fBuf.data(), static_cast<int64_t>(fBuf.size()));
    if (fBufLen <= 0) {
      fBufLen = 0;
      break;
    }
  }
  return done;
}

int64_t TIEBufferedReadStream::Write(const void*, int64_t) { return 0; }

int64_t TIEBufferedReadStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Seeking never touches the source; it is repositioned at the next refill or on destruction.
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? fPos : Size();
  int64_t p = base + offset;
  if (p < 0) return -1;
  fPos = p;
  return fPos;
}

int64_t TIEBufferedReadStream::Size() {
  // The size is asked once and cached, so later growth of the source goes unseen.
  if (fSize < 0) fSize = fSource.Size();
  return fSize;
}

TIEBufferedWriteStream::TIEBufferedWriteStream(TStream& dest, int bufferSize)
    : fDest(dest), fBuf(static_cast<size_t>(bufferSize)) {}

TIEBufferedWriteStream::~TIEBufferedWriteStream() {
  try {
    Flush();
  } catch (...) {
  }
}

int64_t TIEBufferedWriteStream::Read(void*, int64_t) { return 0; }

int64_t TIEBufferedWriteStream::Write(const void* buffer, int64_t count) {
  auto* in = static_cast<const uint8_t*>(buffer);
  if (count <= 0) return 0;
  // With a 65536-byte buffer holding 60000, a 10000-byte write flushes the 60000 and buffers the
  // 10000; a 70000-byte write flushes and goes straight through.
  if (fLen + count > static_cast<int64_t>(fBuf.size())) {
    Flush();
    if (count >= static_cast<int64_t>(fBuf.size())) return fDest.Write(in, count);
  }
  std::memcpy(fBuf.data() + fLen, in, static_cast<size_t>(count));
  fLen += count;
  return count;
}

void TIEBufferedWriteStream::Flush() {
  if (fLen > 0) {
    int64_t n = fLen;
    // The count is cleared first, so that if WriteBuffer throws, the destructor's Flush does not
    // send the same bytes again.
    fLen = 0;
    fDest.WriteBuffer(fBuf.data(), n);
  }
}

int64_t TIEBufferedWriteStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Pending bytes are flushed first so they land at the position they were written for.
  Flush();
  return fDest.Seek(offset, origin);
}

int64_t TIEBufferedWriteStream::Size() {
  Flush();
  return fDest.Size();
}
