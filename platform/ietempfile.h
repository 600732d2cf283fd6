#pragma once
// The temporary-file store of large bitmaps. The file "IMG-XXXXXXXX.tmp" is created exclusively
// (never reusing an existing name or following a link), readable and writable by its owner only,
// its blocks reserved, and its name removed at once: only the descriptor keeps it, so the system
// frees it when the store is released or the process ends, however it ends. Rows are handed out
// as buffers that are read from and written back to the file according to the access the caller
// asks for; a read or write the system refuses is kept as the store's error.
#include <cstdint>
#include <string>
#include <vector>

enum TIEDataAccessFlag : uint8_t { iedRead = 1, iedWrite = 2 };
using TIEDataAccess = uint8_t;  // set of TIEDataAccessFlag

// The temporary folder: the given path, else $TMPDIR, else /tmp; always ends with '/'.
std::string IEGetTempFolder(const std::string& tempPath);
// Creates a new, empty, owner-only file "<folder><prefix>-XXXXXXXX<ext>" exclusively; returns its
// descriptor and sets name, or returns -1.
int IECreateUniqueTempFile(const std::string& folder, const std::string& prefix, const std::string& ext,
                           std::string& name);

class TIEFileBuffer {
 public:
  TIEFileBuffer() = default;
  ~TIEFileBuffer();
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

  // Creates the file in tempPath (see IEGetTempFolder) with the given size. Raises EIEException
  // "Unable to create <name>: <reason>" when the file cannot be made or its space reserved.
  void AllocateFile(const std::string& tempPath, int64_t size);
  bool IsAllocated() const { return fFd >= 0; }
  // The name the file was created under (removed from its folder at once).
  const std::string& FileName() const { return fFileName; }
  // The first read or write of the store that the system refused ("" when none): the rows it held
  // are not what was written, and whatever used them has failed.
  const std::string& Error() const { return fError; }
  int64_t Size() const { return fSize; }

  // Hands out a buffer of len bytes for the file range at pos; read from the file when access
  // holds iedRead. UnMap writes it back when the access held iedWrite.
  void* Map(int64_t pos, int64_t len, TIEDataAccess access);
  void UnMap(void* ptr);
  void UnMapAll();
  // Unmaps everything, closes and deletes the file.
  void DeAllocate();
  // Copies the whole content of another store of the same size, 1 MiB at a time.
  bool CopyFrom(TIEFileBuffer& source);

  // Direct access for block copies.
  bool ReadAt(int64_t pos, void* buf, int64_t len);
  bool WriteAt(int64_t pos, const void* buf, int64_t len);

 private:
  struct Mapping {
    int64_t pos;
    int64_t len;
    uint8_t* buf;
    TIEDataAccess access;
  };
  void NoteError(const char* what);

  std::string fFileName;
  std::string fError;
  int fFd = -1;
  int64_t fSize = 0;
  std::vector<Mapping> fMaps;
};
