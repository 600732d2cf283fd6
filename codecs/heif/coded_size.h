#pragma once
// The picture size the coded streams of a HEIF or AVIF file announce, read from the file's own
// boxes before anything is decoded. libheif trusts the item's declared size (its 'ispe' property)
// for its checks, but the HEVC and AV1 decoders allocate for the size in the stream's parameter
// sets (the HEVC SPS, the AV1 sequence header): a file declaring 7 x 5 pixels whose stream says
// 30000 x 30000 makes the decoder allocate gigabytes before any size check after decoding can run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/ieiotypes.h"

// Checks every coded image the primary image is decoded from: the primary itself, the tiles of a
// grid (and the inputs of any other derived image), and the auxiliary images (alpha, depth) of
// those. For each, the picture size of every HEVC SPS (in the configuration box and in the item's
// own data) and of every AV1 sequence header must agree with the declared size and stay within the
// decode budget (IEDecodeSizeAllowed over the file's bytes). Returns a failure of kind None when
// all agree, else the reason to refuse the file; boxes that cannot be walked where the check needs
// them are a reason too, as the decoder would meet whatever they hide.
TIEFailure IEHeifCodedSizeProblem(const uint8_t* data, size_t size);
