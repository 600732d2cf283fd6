#pragma once
// The table of functions the HEIF/AVIF module (librgbchan-heif.so, heif_module.cpp) gives the
// engine. The module is the only part of the program that links libheif and its coder libraries
// (libde265, x265, dav1d, aom ...), which cost milliseconds of dynamic loading at every start; the
// engine loads it with dlopen when a HEIF or AVIF file is first read or written
// (heif_module_loader.h). Plain C types only, so both sides agree without sharing any C++ state:
// the module knows nothing of bitmaps or parameters, the engine nothing of libheif.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever a function's signature or a struct's layout changes; the loader refuses a module
// built with another version.
#define RGBCHAN_HEIF_ABI_VERSION 1
// The symbol the module exports: returns its table (never null).
#define RGBCHAN_HEIF_ENTRY "rgbchan_heif_module"

// What went wrong, in the engine's terms (the loader turns it into a failure kind).
enum rgbchan_heif_problem {
  RGBCHAN_HEIF_OK = 0,
  RGBCHAN_HEIF_CORRUPT,
  RGBCHAN_HEIF_CUT_SHORT,
  RGBCHAN_HEIF_UNSUPPORTED,
  RGBCHAN_HEIF_NO_MEMORY,
  RGBCHAN_HEIF_NO_CODER,  // libheif has no decoder or encoder for the coding
};

struct rgbchan_heif_status {
  int problem;  // rgbchan_heif_problem
  char message[256];
};

// An opened file: libheif's context and primary image handle, and the decoded image once decoded.
typedef struct rgbchan_heif_file rgbchan_heif_file;

// What the primary image declares, and its metadata (pointers into memory the file owns, valid
// until it is closed).
struct rgbchan_heif_info {
  int width, height;
  int has_alpha;
  int luma_bits;    // 8, 10, 12 ...
  int image_count;  // top-level images in the file
  int exif_count;   // EXIF blocks as stored (4-byte offset to the TIFF header first)
  const uint8_t* exif[8];
  size_t exif_size[8];
  const uint8_t* xmp;  // the first XMP block, or null
  size_t xmp_size;
  const uint8_t* icc;  // the raw ICC profile, or null
  size_t icc_size;
};

// The decoded picture: interleaved R, G, B (and A) samples, 8 bits, or 16-bit little-endian words
// holding the file's depth. Owned by the file.
struct rgbchan_heif_plane {
  const uint8_t* pixels;
  int stride;
  int width, height;
};

// A picture to encode. The module asks for each row in turn (fill_row writes width pixels of
// R, G, B and, with has_alpha, A, 8 bits each), so the engine never makes a second copy.
struct rgbchan_heif_encode_request {
  int avif;  // AV1 (AVIF) or HEVC (HEIC)
  int width, height;
  int has_alpha;
  int quality;   // 0..100
  int lossless;  // 4:4:4 with the identity matrix: RGB comes back exactly
  void (*fill_row)(void* user, int y, uint8_t* row);
  const uint8_t* icc;  // optional, written for lossy files only
  size_t icc_size;
  const uint8_t* exif;  // optional, a TIFF structure (libheif adds the offset word)
  size_t exif_size;
  const char* xmp;  // optional
  size_t xmp_size;
  // Receives the whole file; returns 0 when it could not be written.
  int (*write)(void* user, const void* data, size_t size);
  void* user;
};

struct rgbchan_heif_api {
  int abi_version;  // RGBCHAN_HEIF_ABI_VERSION
  const char* (*libheif_version)(void);
  int (*can_decode)(int avif);
  int (*can_encode)(int avif);
  // Parses the file's structure (the bytes must outlive the file) and describes its primary image.
  rgbchan_heif_file* (*open)(const uint8_t* data, size_t size, rgbchan_heif_info* info,
                             rgbchan_heif_status* status);
  // Decodes the primary image with its transformations applied; deep asks for 16-bit samples.
  int (*decode)(rgbchan_heif_file* file, int deep, rgbchan_heif_plane* plane, rgbchan_heif_status* status);
  void (*close)(rgbchan_heif_file* file);
  int (*encode)(const rgbchan_heif_encode_request* request, rgbchan_heif_status* status);
};

typedef const struct rgbchan_heif_api* (*rgbchan_heif_entry_fn)(void);

#ifdef __cplusplus
}
#endif
