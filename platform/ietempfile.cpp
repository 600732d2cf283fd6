/*
 * Backs a store with an unnamed temporary file: AllocateFile creates it under a random name,
 * removes the name at once and reserves its size, and Map hands out heap copies of byte ranges
 * that UnMap writes back when mapped for writing. After allocation, I/O failures do not throw; the
 * first is kept as a message in fError.
 */
#include "ietempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "ieexception.h"

std::string IEGetTempFolder(const std::string& tempPath) {
  std::string dir = tempPath;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    // An empty or unset TMPDIR falls back to /tmp, and a slash is added so names can be appended
    // directly.
    dir = (env && *env) ? env : "/tmp";
  }
  if (dir.back() != '/') dir += '/';
  return dir;
}

int IECreateUniqueTempFile(const std::string& folder, const std::string& prefix, const std::string& ext,
                           std::string& name) {
  static thread_local std::mt19937 rng(std::random_device{}());
  // Each attempt draws a 31-bit value printed as eight hex digits; after 1000 name clashes it
  // gives up with -1.
  std::uniform_int_distribution<uint32_t> dist(0, 0x7FFFFFFE);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", dist(rng));
    std::string candidate = folder + prefix + "-" + hex + ext;
    // O_EXCL with O_NOFOLLOW: never reuse a name, never follow a planted link.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      name = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;  // a name clash draws again; anything else is final
  }
  return -1;
}

TIEFileBuffer::~TIEFileBuffer() { DeAllocate(); }

void TIEFileBuffer::AllocateFile(const std::string& tempPath, int64_t size) {
  DeAllocate();
  std::string folder = IEGetTempFolder(tempPath);
  std::string name;
  int fd = IECreateUniqueTempFile(folder, "IMG", ".tmp", name);
  // name is set only on success, so here it is still empty and the message shows the name pattern.
  if (fd < 0)
    throw EIEException("Unable to create " + (name.empty() ? folder + "IMG-XXXXXXXX.tmp" : name) + ": " +
                       std::strerror(errno));
  // The name goes at once: only the descriptor keeps the file, so the system frees it whatever
  // happens to the process.
  ::unlink(name.c_str());
  // The blocks are reserved now, so that a full disk refuses the store here rather than failing a
  // row written later; a file system that cannot reserve gets a sparse file.
  int rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) rc = ::ftruncate(fd, static_cast<off_t>(size));
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    throw EIEException("Unable to create " + name + ": " + std::strerror(err));
  }
  fFd = fd;
  fFileName = name;
  fSize = size;
  fError.clear();
}

void TIEFileBuffer::NoteError(const char* what) {
  // Only the first failure is recorded, so the message names the first cause.
  if (fError.empty())
    fError = std::string("the temporary store ") + fFileName + " could not be " + what + ": " +
             std::strerror(errno);
}

void* TIEFileBuffer::Map(int64_t pos, int64_t len, TIEDataAccess access) {
  if (fFd < 0 || len <= 0) return nullptr;
  // A heap copy, not a view of the file: changes reach the file only through UnMap, and only with
  // iedWrite.
  auto* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
  if (!buf) return nullptr;
  if (access & iedRead) {
    // A failed read still hands out the buffer, zero-filled, with the error noted.
    if (!ReadAt(pos, buf, len)) {
      NoteError("read");
      std::memset(buf, 0, static_cast<size_t>(len));
    }
  }
  fMaps.push_back({pos, len, buf, access});
  return buf;
}

void TIEFileBuffer::UnMap(void* ptr) {
  // A pointer that did not come from Map is ignored.
  for (size_t i = 0; i < fMaps.size(); ++i) {
    if (fMaps[i].buf == ptr) {
      Mapping m = fMaps[i];
      fMaps.erase(fMaps.begin() + static_cast<std::ptrdiff_t>(i));
      if ((m.access & iedWrite) && !WriteAt(m.pos, m.buf, m.len)) NoteError("written");
      std::free(m.buf);
      return;
    }
  }
}

// The newest mapping is written back first, so where ranges overlap, the oldest mapping's bytes
// end up in the file.
void TIEFileBuffer::UnMapAll() {
  while (!fMaps.empty()) UnMap(fMaps.back().buf);
}

void TIEFileBuffer::DeAllocate() {
  UnMapAll();
  // The file has no name left to remove: closing its descriptor frees it.
  if (fFd >= 0) {
    ::close(fFd);
    fFd = -1;
  }
  fFileName.clear();
  fSize = 0;
  fError.clear();
}

bool TIEFileBuffer::ReadAt(int64_t pos, void* buf, int64_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fFd, p, static_cast<size_t>(len), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    pos += n;
    len -= n;
  }
  return true;
}

bool TIEFileBuffer::WriteAt(int64_t pos, const void* buf, int64_t len) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::pwrite(fFd, p, static_cast<size_t>(len), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    pos += n;
    len -= n;
  }
  return true;
}

bool TIEFileBuffer::CopyFrom(TIEFileBuffer& source) {
  // Both sides are unmapped first, so pending writes reach the files before the copy reads them.
  source.UnMapAll();
  UnMapAll();
  constexpr int64_t kBlock = 1 << 20;
  std::vector<uint8_t> buf(static_cast<size_t>(kBlock));
  // Only the overlap of the two sizes is copied; the rest of a larger target keeps its contents.
  int64_t total = std::min(fSize, source.fSize);
  for (int64_t pos = 0; pos < total; pos += kBlock) {
    int64_t n = std::min(kBlock, total - pos);
    if (!source.ReadAt(pos, buf.data(), n)) {
      source.NoteError("read");
      NoteError("filled");
      return false;
    }
    if (!WriteAt(pos, buf.data(), n)) {
      NoteError("written");
      return false;
    }
  }
  return true;
}
