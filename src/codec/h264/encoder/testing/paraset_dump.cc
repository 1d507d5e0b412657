// Writes random SPS, subset SPS and PPS records as JSON lines, each with the
// RBSP bytes the encoder writes for it, for an independent writer to redo.
//
//   h264_paraset_dump <seed> <count>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/encoder/parameter_sets.h"

namespace {

using namespace WelsEnc;

// Draws every random choice from this one generator, so a seed and a count give the same output
// again with the same standard library. For each record main picks a kind, fills the fields, has
// the encoder's writer put them into a shared buffer, and prints the fields followed by the bytes.
// Adding, removing or moving a draw changes all the values drawn after it.
std::mt19937 rng;

int Pick(int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Takes the bytes from the start of the buffer up to the writer's pCurBuf, so the record must be
// completely written before this is called.
std::string Hex(const std::vector<uint8_t>& buf, const BitStreamWriter& bs) {
  std::string s;
  char b[3];
  for (const uint8_t* p = buf.data(); p < bs.pCurBuf; ++p) {
    std::snprintf(b, sizeof b, "%02x", *p);
    s += b;
  }
  return s;
}

SpsRecord RandomSps() {
  // The Pick(0, 12) below covers exactly these 13 entries; its upper bound has to change with the
  // table.
  static const int kProfiles[] = {66,  77,  88,  100, 83,  86, 44,
                                  110, 122, 144, 244, 118, 128};
  SpsRecord s{};
  // Half of the draws stay within 0..31 and the others go up to 100000, which brings in long codes
  // as well as short ones: in Exp-Golomb form 31 takes 11 bits and 100000 takes 33.
  s.uiSpsId = Pick(0, 1) ? Pick(0, 31) : Pick(0, 100000);
  s.iMbWidth = static_cast<int16_t>(Pick(1, 600));
  s.iMbHeight = static_cast<int16_t>(Pick(1, 600));
  // These two lengths are the same in every record and are not printed, so whoever rebuilds the
  // bytes from the JSON has to know them.
  s.uiLog2MaxFrameNum = 15;
  s.uiLog2MaxPocLsb = 16;
  s.iNumRefFrames = static_cast<int16_t>(Pick(0, 16));
  s.uiProfileIdc = static_cast<uint8_t>(kProfiles[Pick(0, 12)]);
  s.uiLevelIdc = static_cast<uint8_t>(Pick(0, 255));
  s.bGapsInFrameNumAllowed = Pick(0, 1);
  s.bFrameCropping = Pick(0, 1);
  s.iCropLeft = static_cast<int16_t>(Pick(0, 300));
  s.iCropRight = static_cast<int16_t>(Pick(0, 300));
  s.iCropTop = static_cast<int16_t>(Pick(0, 300));
  s.iCropBottom = static_cast<int16_t>(Pick(0, 300));
  s.bConstraintSet0 = Pick(0, 1);
  s.bConstraintSet1 = Pick(0, 1);
  s.bConstraintSet2 = Pick(0, 1);
  s.bConstraintSet3 = Pick(0, 1);
  s.bAspectRatioPresent = Pick(0, 1);
  // 255 is Extended_SAR in H.264, the value that makes the explicit width and height part of the
  // syntax. An even draw over 0..255 would hit it only once in 256 times, so half of the draws are
  // set to it.
  s.uiAspectRatioIdc = Pick(0, 1) ? 255 : Pick(0, 254);
  s.uiSarWidth = static_cast<uint16_t>(Pick(0, 65535));
  s.uiSarHeight = static_cast<uint16_t>(Pick(0, 65535));
  s.bVideoSignalTypePresent = Pick(0, 1);
  s.uiVideoFormat = static_cast<uint8_t>(Pick(0, 7));
  s.bFullRange = Pick(0, 1);
  s.bColorDescriptionPresent = Pick(0, 1);
  s.uiColorPrimaries = static_cast<uint8_t>(Pick(0, 255));
  s.uiTransferCharacteristics = static_cast<uint8_t>(Pick(0, 255));
  s.uiColorMatrix = static_cast<uint8_t>(Pick(0, 255));
  return s;
}

// Prints the members without the braces, because the caller opens the object and may add fields of
// its own. Values are printed even when the flag that governs them is 0, so the reader of the line
// has to apply the flags itself.
void PrintSpsFields(const SpsRecord& s) {
  std::printf(
      "\"id\": %u, \"mb_w\": %d, \"mb_h\": %d, \"refs\": %d, \"profile\": %u, "
      "\"level\": %u, \"gaps\": %u, \"crop\": %u, \"crop_lrtb\": [%d, %d, %d, "
      "%d], \"cs\": [%u, %u, %u, %u], \"ar\": %u, \"ar_idc\": %u, \"sar\": "
      "[%u, %u], \"vst\": %u, \"format\": %u, \"full\": %u, \"cd\": %u, "
      "\"colour\": [%u, %u, %u]",
      s.uiSpsId, s.iMbWidth, s.iMbHeight, s.iNumRefFrames, s.uiProfileIdc,
      s.uiLevelIdc, s.bGapsInFrameNumAllowed, s.bFrameCropping, s.iCropLeft,
      s.iCropRight, s.iCropTop, s.iCropBottom, s.bConstraintSet0,
      s.bConstraintSet1, s.bConstraintSet2, s.bConstraintSet3,
      s.bAspectRatioPresent, s.uiAspectRatioIdc, s.uiSarWidth, s.uiSarHeight,
      s.bVideoSignalTypePresent, s.uiVideoFormat, s.bFullRange,
      s.bColorDescriptionPresent, s.uiColorPrimaries,
      s.uiTransferCharacteristics, s.uiColorMatrix);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <seed> <count>\n", argv[0]);
    return 2;
  }
  rng.seed(static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)));
  // Text that is not a number reads as 0. A count of zero or less prints nothing and still exits
  // with 0.
  const long count = std::strtol(argv[2], nullptr, 10);
  // One buffer serves all records and is not cleared between them. The fresh writer set up in each
  // round starts again at its first byte, and Hex stops at the writer's position, so bytes of a
  // longer earlier record do not show up.
  std::vector<uint8_t> buf(1024);
  for (long i = 0; i < count; ++i) {
    BitStreamWriter bs;
    InitBits(&bs, buf.data(), static_cast<int32_t>(buf.size()));
    const int kind = Pick(0, 2);
    if (kind == 0) {
      const SpsRecord s = RandomSps();
      // A failed write ends the run before anything of this record is printed, so the output holds
      // only whole lines. The other two kinds do the same.
      if (WriteSpsRbsp(&s, &bs, nullptr) != 0)
        return 1;
      std::printf("{\"kind\": \"sps\", ");
      PrintSpsFields(s);
    } else if (kind == 1) {
      SubsetSpsRecord sub{};
      sub.sSps = RandomSps();
      // Profiles 83 and 86 are the ones whose subset SPS carries the SVC extension. They are only
      // 2 of the 13 table entries, so half of the records are forced to one of them, which brings
      // their share to 15 in 26.
      if (Pick(0, 1))
        sub.sSps.uiProfileIdc = static_cast<uint8_t>(Pick(0, 1) ? 83 : 86);
      sub.uiExtendedSpatialScalability = static_cast<uint8_t>(Pick(0, 2));
      sub.bSeqTcoeffLevelPrediction = Pick(0, 1);
      sub.bAdaptiveTcoeffLevelPrediction = Pick(0, 1);
      sub.bSliceHeaderRestriction = Pick(0, 1);
      if (WriteSubsetSpsRbsp(&sub, &bs, nullptr) != 0)
        return 1;
      std::printf("{\"kind\": \"subset\", ");
      PrintSpsFields(sub.sSps);
      std::printf(
          ", \"ess\": %u, \"tcoeff\": %u, \"adaptive\": %u, \"shr\": %u",
          sub.uiExtendedSpatialScalability, sub.bSeqTcoeffLevelPrediction,
          sub.bAdaptiveTcoeffLevelPrediction, sub.bSliceHeaderRestriction);
    } else {
      PpsRecord p{};
      p.uiPpsId = Pick(0, 1) ? Pick(0, 56) : Pick(0, 100000);
      p.uiSpsId = Pick(0, 1) ? Pick(0, 31) : Pick(0, 100000);
      p.bPictureSizePresent = Pick(0, 1);
      p.iMbWidth = static_cast<int16_t>(Pick(1, 600));
      p.iMbHeight = static_cast<int16_t>(Pick(1, 600));
      p.bFrameCropping = Pick(0, 1);
      p.iCropLeft = static_cast<int16_t>(Pick(0, 300));
      p.iCropRight = static_cast<int16_t>(Pick(0, 300));
      p.iCropTop = static_cast<int16_t>(Pick(0, 300));
      p.iCropBottom = static_cast<int16_t>(Pick(0, 300));
      p.uiPicInitQp = static_cast<uint8_t>(Pick(0, 51));
      p.uiPicInitQs = static_cast<uint8_t>(Pick(0, 51));
      p.iChromaQpIndexOffset = static_cast<int8_t>(Pick(-12, 12));
      p.bEntropyCodingMode = Pick(0, 1);
      p.bDeblockingFilterControlPresent = Pick(0, 1);
      p.bTransform8x8Mode = Pick(0, 1);
      if (WritePpsRbsp(&p, &bs, nullptr) != 0)
        return 1;
      std::printf(
          "{\"kind\": \"pps\", \"id\": %u, \"sps_id\": %u, \"size\": %u, "
          "\"mb_w\": %d, \"mb_h\": %d, \"crop\": %u, \"crop_lrtb\": [%d, %d, "
          "%d, %d], \"qp\": %u, \"qs\": %u, \"chroma\": %d, \"cabac\": %u, "
          "\"deblock\": %u, \"t8x8\": %u",
          p.uiPpsId, p.uiSpsId, p.bPictureSizePresent, p.iMbWidth, p.iMbHeight,
          p.bFrameCropping, p.iCropLeft, p.iCropRight, p.iCropTop,
          p.iCropBottom, p.uiPicInitQp, p.uiPicInitQs, p.iChromaQpIndexOffset,
          p.bEntropyCodingMode, p.bDeblockingFilterControlPresent,
          p.bTransform8x8Mode);
    }
    // Closes the object that each of the three branches left open after its last field.
    std::printf(", \"hex\": \"%s\"}\n", Hex(buf, bs).c_str());
  }
  return 0;
}
